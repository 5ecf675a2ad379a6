// Serialisable connection spec: the byte layout, a round trip, every cut and an oversized string
// length, unbound readers and writers, and the factory's protocol check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SerializableConnectionSpecFactory.h"

using namespace InetAPI;
using namespace sockets::jinet;

namespace {

// Checks the byte form of SerializableConnectionSpec in both directions, and the factory that
// builds one from a connection spec and credentials. serialized turns a spec into a string, which
// the tests compare with bytes put together by hand, cut short, or feed back through a
// VrMemReader. sample supplies a filled spec for most of these checks. The result codes tell the
// failures apart: an unbound reader, an unbound writer and too few bytes each have their own.
std::string bytesOf(const VrMemBlock& block, size_t size) {
    return std::string(reinterpret_cast<const char*>(block.getData()), size);
}

std::string serialized(SerializableConnectionSpec& spec) {
    VrMemBlock block;
    VrMemWriter writer(block);
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // string.
    EXPECT_EQ(2000, spec.serialize(writer));
    // The length comes from the writer's position, so the result does not depend on the size of
    // the block.
    return bytesOf(block, writer.getPosition());
}

SerializableConnectionSpec sample() {
    SerializableConnectionSpec s;
    s.type = 0x10002;  // only the low 16 bits travel
    s.targetPort = 443;
    s.proxyPort = 8080;
    s.proxyHost = "px";
    s.proxyIpv4 = 0x0A000001;
    // Bytes 0 to 15, so that a change in their order would show.
    for (int i = 0; i < 16; ++i) s.proxyIpv6[i] = static_cast<vruint8>(i);
    s.flags = 3;
    s.authStatus = 407;
    s.authType = 3;
    s.credentialKind = 2;
    s.domain = "D";
    s.userName = "us";
    s.password = "pwd";
    return s;
}

}  // namespace

TEST(SerializableConnectionSpec, EmptyRecordIs52BytesAndReadsBack) {
    SerializableConnectionSpec empty;
    EXPECT_TRUE(empty.domain.isSensitive());
    EXPECT_TRUE(empty.userName.isSensitive());
    EXPECT_TRUE(empty.password.isSensitive());
    std::string bytes = serialized(empty);
    // Three 16-bit fields (6), the host's length (4), IPv4 (4), IPv6 (16), flags (4), three 16-bit
    // fields (6) and three string lengths (12) make 52.
    ASSERT_EQ(52u, bytes.size());
    EXPECT_EQ(std::string(52, '\0'), bytes);

    VrMemBlock block(bytes.data(), bytes.size());
    VrMemReader reader(block);
    // Starts filled, so the zeros and empty strings below must come from the bytes and not from
    // the defaults.
    SerializableConnectionSpec back = sample();
    EXPECT_EQ(2000, back.deserialize(reader));
    EXPECT_EQ(0u, reader.getRemaining());
    EXPECT_EQ(0u, back.type);
    EXPECT_EQ(0u, back.proxyPort);
    EXPECT_STREQ("", back.proxyHost.c_str());
    EXPECT_STREQ("", back.password.c_str());
    EXPECT_TRUE(back.password.isSensitive());
}

TEST(SerializableConnectionSpec, LayoutIsBigEndianWithLengthPrefixedStrings) {
    SerializableConnectionSpec s = sample();
    // The lengths are given explicitly because the literals hold zero bytes, at which a plain
    // conversion would stop. 443 is 0x01BB and 8080 is 0x1F90.
    std::string expected = std::string("\x00\x02", 2) + std::string("\x01\xBB", 2) + std::string("\x1F\x90", 2) +
                           std::string("\x00\x00\x00\x02px", 6) + std::string("\x0A\x00\x00\x01", 4);
    for (int i = 0; i < 16; ++i) expected += static_cast<char>(i);
    // 407 is 0x0197. The literal before "D" is split because D is a hex digit and would otherwise
    // be taken into the \x01 escape.
    expected += std::string("\x00\x00\x00\x03", 4) + std::string("\x01\x97", 2) + std::string("\x00\x03", 2) +
                std::string("\x00\x02", 2) + std::string("\x00\x00\x00\x01" "D", 5) +
                std::string("\x00\x00\x00\x02us", 6) + std::string("\x00\x00\x00\x03pwd", 7);
    EXPECT_EQ(expected, serialized(s));

    VrMemBlock block(expected.data(), expected.size());
    VrMemReader reader(block);
    SerializableConnectionSpec back;
    ASSERT_EQ(2000, back.deserialize(reader));
    EXPECT_EQ(2u, back.type);
    EXPECT_EQ(443, back.targetPort);
    EXPECT_EQ(8080, back.proxyPort);
    EXPECT_STREQ("px", back.proxyHost.c_str());
    EXPECT_EQ(0x0A000001u, back.proxyIpv4);
    EXPECT_EQ(0, memcmp(s.proxyIpv6, back.proxyIpv6, 16));
    EXPECT_EQ(3u, back.flags);
    EXPECT_EQ(407u, back.authStatus);
    EXPECT_EQ(3u, back.authType);
    EXPECT_EQ(2u, back.credentialKind);
    EXPECT_STREQ("D", back.domain.c_str());
    EXPECT_STREQ("us", back.userName.c_str());
    EXPECT_STREQ("pwd", back.password.c_str());
    EXPECT_TRUE(back.password.isSensitive());
}

TEST(SerializableConnectionSpec, EveryCutGives2014) {
    SerializableConnectionSpec s = sample();
    std::string bytes = serialized(s);
    // The full record is 52 + 2 + 1 + 2 + 3 = 60 bytes, so the cuts run from 0 to 59. Even the
    // empty block gives 2014, not the code of an unbound reader.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        VrMemBlock block(bytes.data(), cut);
        VrMemReader reader(block);
        SerializableConnectionSpec back;
        EXPECT_EQ(2014, back.deserialize(reader));
    }
}

TEST(SerializableConnectionSpec, StringLengthBeyondTheBytesGives2014) {
    // Two bytes follow the length, so 3 is just one too many. The largest values would wrap in a
    // 32-bit sum: 10 + 0xFFFFFFFF gives 9, which would look as if it fitted.
    for (vruint32 length : {3u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // Six zero bytes stand for the type and the two ports, so the length that follows is the
        // proxy host's.
        std::string bytes(6, '\0');
        for (int i = 3; i >= 0; --i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
        bytes += "ab";
        VrMemBlock block(bytes.data(), bytes.size());
        VrMemReader reader(block);
        SerializableConnectionSpec back;
        EXPECT_EQ(2014, back.deserialize(reader));
    }
}

TEST(SerializableConnectionSpec, UnboundReaderAndWriters) {
    SerializableConnectionSpec s = sample();
    VrMemReader unboundReader;
    EXPECT_EQ(2002, s.deserialize(unboundReader));
    VrMemWriter unboundWriter;
    EXPECT_EQ(2007, s.serialize(unboundWriter));

    // A writer with a limit stops at the first item that does not fit and keeps what it wrote.
    VrMemBlock block;
    // The three 16-bit fields take 6 of the 10 bytes. The host needs 4 + 2 more; its length alone
    // would fit, so a position of 6 shows that a string is written whole or not at all.
    VrMemWriter limited(block, 0, 10);
    EXPECT_EQ(2014, s.serialize(limited));
    EXPECT_EQ(6u, limited.getPosition());
    EXPECT_EQ(std::string("\x00\x02\x01\xBB\x1F\x90", 6), bytesOf(block, 6));
}

TEST(SerializableConnectionSpecFactory, OnlyJediSpecsWithTheirCredentials) {
    JConnectionSpec internal;
    internal.connectionType = JConnectionType::eHttpProxy;
    internal.protocol = JProtocolId::eHttps;
    internal.targetPort = 443;
    internal.byName = 1;
    internal.ipv6 = 1;
    internal.proxy = ProxyAddress(JProxyType::eHttp, "proxy.test", 0x7F000001, sockets::jscheduler::IPV6(), 3128);
    internal.auth.status = 407;
    internal.auth.authType = 1;
    internal.auth.credentialKind = 2;
    UserCredentials credentials("dom", "user", "secret");

    // Not null at the start, so the test can see that a refusal leaves the caller's pointer as it
    // was.
    SerializableConnectionSpecPtr out = std::make_shared<SerializableConnectionSpec>();
    SerializableConnectionSpecPtr before = out;
    VrResult refused = SerializableConnectionSpecFactory::create(ConnectionSpec::fromJConnectionSpec(internal),
                                                                credentials, out);
    EXPECT_EQ(2025, refused.getCode());
    EXPECT_NE(nullptr, strstr(refused.getMessage(), "Error returned"));
    EXPECT_EQ(before, out);

    // Only the protocol changes, so it alone decides between the refusal and the success.
    internal.protocol = JProtocolId::eJedi;
    ASSERT_EQ(2000, SerializableConnectionSpecFactory::create(ConnectionSpec::fromJConnectionSpec(internal),
                                                             credentials, out)
                        .getCode());
    // Success puts a new object in the pointer; the one passed in is not filled.
    ASSERT_NE(before, out);
    EXPECT_EQ(2u, out->type);
    EXPECT_EQ(443, out->targetPort);
    EXPECT_EQ(3128, out->proxyPort);
    EXPECT_STREQ("proxy.test", out->proxyHost.c_str());
    EXPECT_EQ(0x7F000001u, out->proxyIpv4);
    // byName and ipv6 are both set and together give 3; this does not tell which bit belongs to
    // which.
    EXPECT_EQ(3u, out->flags);
    EXPECT_EQ(407u, out->authStatus);
    EXPECT_EQ(1u, out->authType);
    EXPECT_EQ(2u, out->credentialKind);
    EXPECT_STREQ("dom", out->domain.c_str());
    EXPECT_STREQ("user", out->userName.c_str());
    EXPECT_STREQ("secret", out->password.c_str());
    // The marks must hold on the factory's result too, after the credentials have been put in.
    EXPECT_TRUE(out->domain.isSensitive());
    EXPECT_TRUE(out->userName.isSensitive());
    EXPECT_TRUE(out->password.isSensitive());
}
