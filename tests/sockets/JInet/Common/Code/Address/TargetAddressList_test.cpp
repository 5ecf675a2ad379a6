// The target address list: registration with use counts, matching without regard to case, the
// cursor walk, removal under the cursor, and the key blocks (checked against a SHA-1 computed
// here from the host texts as string records).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "TargetAddressList.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV6;

namespace {

JAddressPtr host(const char* name) {
    IPV6 none;
    memset(none.bytes, 0, 16);
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString(name), 0, none);
}

JAddressList hosts(std::initializer_list<const char*> names) {
    JAddressList list;
    for (const char* n : names) list.push_back(host(n));
    return list;
}

std::pair<size_t, size_t> cursor(TargetAddressList& list) {
    size_t e = 99, a = 99;
    list.getCursor(e, a);
    return {e, a};
}

// Marks the addresses used by taking each one.
void take(TargetAddressList& list, std::initializer_list<std::pair<size_t, size_t>> at) {
    for (auto p : at) {
        list.setCursor(p.first, p.second);
        JAddressPtr a;
        std::shared_ptr<VrMemBlock> key;
        ASSERT_TRUE(list.takeCurrentAddress(a, key));
    }
}

// SHA-1 over each text as 4-byte big-endian (length + 1), the bytes and a NUL.
std::string digestOf(const std::vector<std::string>& texts) {
    std::string records;
    for (const std::string& t : texts) {
        uint32_t n = static_cast<uint32_t>(t.size() + 1);
        char be[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
        records.append(be, 4);
        records += t;
        records.push_back('\0');
    }
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(records.data()), records.size(), md);
    return std::string(reinterpret_cast<char*>(md), SHA_DIGEST_LENGTH);
}

std::string bytes(const std::shared_ptr<VrMemBlock>& block) {
    return std::string(reinterpret_cast<const char*>(block->getData()), block->getSize());
}

}  // namespace

TEST(TargetAddressList, CursorWalkCarriesTheAddressIndexAcrossEntries) {
    TargetAddressList list;
    list.addAddresses(hosts({"a", "b", "c"}));
    list.addAddresses(hosts({"d"}));
    EXPECT_EQ(4u, list.getAddressCount());
    take(list, {{0, 0}, {0, 2}, {1, 0}});
    list.setCursor(0, 2);
    // Entry 1 at index 0 (2 is not below 1), then entry 0 from index 1: stops at (0, 1).
    EXPECT_TRUE(list.selectNextAddress(false));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(1)), cursor(list));
    JAddressPtr a;
    std::shared_ptr<VrMemBlock> key;
    ASSERT_TRUE(list.takeCurrentAddress(a, key));
    EXPECT_STREQ("b", a->getHostName().c_str());
    EXPECT_EQ(list.getKey(0), key);

    // Everything used: false without restart, the walk ending on the entry it began with.
    EXPECT_FALSE(list.selectNextAddress(false));
    EXPECT_EQ(size_t(0), cursor(list).first);
    EXPECT_TRUE(list.isUsed(1, 0));
    // With restart: marks cleared, cursor (0, 0).
    EXPECT_TRUE(list.selectNextAddress(true));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), cursor(list));
    for (size_t e = 0; e < 2; ++e)
        for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(list.isUsed(e, i));
}

TEST(TargetAddressList, FreeAddressUnderTheCursorStays) {
    TargetAddressList list;
    EXPECT_FALSE(list.selectNextAddress(true));  // no entries
    list.addAddresses(hosts({"a", "b"}));
    EXPECT_TRUE(list.selectNextAddress(false));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), cursor(list));
    take(list, {{0, 0}});
    list.setCursor(0, 0);
    EXPECT_TRUE(list.selectNextAddress(false));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(1)), cursor(list));
}

TEST(TargetAddressList, DoubleRegistrationAndCaseOnlyDifferences) {
    TargetAddressList list;
    list.addAddresses(hosts({"Server.Example", "backup.example"}));
    list.addAddresses(hosts({"server.example", "BACKUP.example"}));
    EXPECT_EQ(1u, list.getEntryCount());
    EXPECT_EQ(2u, list.getUseCount(0));
    EXPECT_EQ(0u, list.findEntry(hosts({"SERVER.EXAMPLE", "backup.example"})));
    EXPECT_EQ(1u, list.findEntry(hosts({"backup.example", "server.example"})));  // order matters
    EXPECT_EQ(1u, list.findEntry(hosts({"server.example"})));

    list.removeAddresses(hosts({"server.example", "backup.example"}));
    EXPECT_EQ(1u, list.getEntryCount());
    EXPECT_EQ(1u, list.getUseCount(0));
    list.removeAddresses(hosts({"other.example"}));  // unknown: ignored
    EXPECT_EQ(1u, list.getEntryCount());
    list.removeAddresses(hosts({"server.example", "backup.example"}));
    EXPECT_EQ(0u, list.getEntryCount());
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), cursor(list));
}

TEST(TargetAddressList, RemovingTheLastEntryUnderTheCursorMovesToTheNextFree) {
    TargetAddressList list;
    list.addAddresses(hosts({"a", "b"}));
    list.addAddresses(hosts({"c"}));
    list.addAddresses(hosts({"d", "e", "f"}));
    take(list, {{0, 0}});
    list.setCursor(2, 2);
    list.removeAddresses(hosts({"d", "e", "f"}));
    // Cursor to entry 0; index 2 is past its two addresses, so 0, which is used: the walk goes
    // on from the next entry, to (1, 0).
    EXPECT_EQ(std::make_pair(size_t(1), size_t(0)), cursor(list));

    // An entry before the cursor: the cursor follows its entry down.
    list.setCursor(1, 0);
    list.removeAddresses(hosts({"a", "b"}));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), cursor(list));
    JAddressPtr a;
    std::shared_ptr<VrMemBlock> key;
    ASSERT_TRUE(list.takeCurrentAddress(a, key));
    EXPECT_STREQ("c", a->getHostName().c_str());
}

TEST(TargetAddressList, RemovingAnEntryUnderTheCursorKeepsAFreeAddressThere) {
    TargetAddressList list;
    list.addAddresses(hosts({"a"}));
    list.addAddresses(hosts({"b", "c"}));
    list.addAddresses(hosts({"d"}));
    list.setCursor(1, 1);
    list.removeAddresses(hosts({"b", "c"}));
    // Entry 1 is now "d"; index 1 is past it, so 0, which is free.
    EXPECT_EQ(std::make_pair(size_t(1), size_t(0)), cursor(list));
}

TEST(TargetAddressList, TakeFindAndSelect) {
    TargetAddressList list;
    JAddressPtr a;
    std::shared_ptr<VrMemBlock> key;
    EXPECT_FALSE(list.takeCurrentAddress(a, key));
    list.addAddresses(hosts({"a", "b"}));
    list.addAddresses(hosts({"c", "B"}));
    EXPECT_TRUE(list.findAddress(host("C"), key));
    EXPECT_EQ(list.getKey(1), key);
    EXPECT_TRUE(list.findAddress(host("b"), key));
    EXPECT_EQ(list.getKey(0), key);  // the first entry holding it
    EXPECT_FALSE(list.findAddress(host("z"), key));

    take(list, {{0, 0}, {1, 0}});
    EXPECT_TRUE(list.selectAddress(host("B")));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(1)), cursor(list));
    EXPECT_FALSE(list.isUsed(0, 0));
    EXPECT_FALSE(list.isUsed(1, 0));
    take(list, {{1, 1}});
    list.setCursor(1, 1);
    EXPECT_FALSE(list.selectAddress(host("zz")));
    EXPECT_EQ(std::make_pair(size_t(1), size_t(1)), cursor(list));
    EXPECT_TRUE(list.isUsed(1, 1));
    list.clearUsedMarks();
    EXPECT_FALSE(list.isUsed(1, 1));
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), cursor(list));
}

TEST(TargetAddressList, KeysAreTheDigestOfTheHostTexts) {
    TargetAddressList list;
    list.addAddresses(hosts({"Server.Example"}));
    std::shared_ptr<VrMemBlock> one = list.getKey(0);
    ASSERT_TRUE(one);
    EXPECT_EQ(20u, one->getSize());
    EXPECT_EQ(digestOf({"server.example"}), bytes(one));

    const char* names[] = {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "H8"};
    JAddressList eight;
    std::vector<std::string> texts;
    for (const char* n : names) {
        eight.push_back(host(n));
        std::string t(n);
        for (char& c : t) c = static_cast<char>(tolower(c));
        texts.push_back(t);
    }
    list.addAddresses(eight);
    std::shared_ptr<VrMemBlock> key = list.getKey(1);
    ASSERT_TRUE(key);
    ASSERT_EQ(32u, key->getSize());
    EXPECT_EQ(digestOf(texts) + std::string(12, '\0'), bytes(key));

    // An address without a name is keyed by its IPv4 text.
    IPV6 none;
    memset(none.bytes, 0, 16);
    JAddressList literal{std::make_shared<JAddress>(IAddressResolverPtr(), VrString(), 0x0100007Fu, none)};
    EXPECT_EQ(digestOf({"127.0.0.1"}), bytes(TargetAddressList::makeKey(literal)));
}
