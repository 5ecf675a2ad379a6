/*
 * Checks the hardware address parser on two-digit hex groups joined by colons, in either letter
 * case, one group or six, and its refusal of malformed text.
 */
#include "VrPlatformEthernet.h"
#include <gtest/gtest.h>

TEST(VrPlatformEthernet, ParsesHardwareAddresses) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(vrplatform::parseHardwareAddress("00:1B:63:84:45:e6", out));
    EXPECT_EQ(std::vector<uint8_t>({0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6}), out);
    ASSERT_TRUE(vrplatform::parseHardwareAddress("0a", out));
    EXPECT_EQ(std::vector<uint8_t>({0x0a}), out);
    for (const char* bad : {"", "0", "00:", "00:1", "0g:00", "00-11", ":00", "001b"}) {
        EXPECT_FALSE(vrplatform::parseHardwareAddress(bad, out)) << bad;
    }
}
