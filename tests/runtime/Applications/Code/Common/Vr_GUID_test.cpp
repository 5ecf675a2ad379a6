/*
 * Draws ten thousand ids from Vr_GUID::create, checks the version and variant bits in each, then
 * that no two have the same bytes.
 */
#include "Vr_GUID.h"
#include <gtest/gtest.h>
#include <set>
#include <string>

TEST(Vr_GUID, VersionFourAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        Vr_GUID guid;
        ASSERT_EQ(VrError::eNoError, Vr_GUID::create(guid).getCode());
        EXPECT_EQ(0x40, guid.bytes[6] & 0xf0);
        EXPECT_EQ(0x80, guid.bytes[8] & 0xc0);
        seen.insert(std::string(reinterpret_cast<const char*>(guid.bytes), sizeof(guid.bytes)));
    }
    EXPECT_EQ(10000u, seen.size());
}
