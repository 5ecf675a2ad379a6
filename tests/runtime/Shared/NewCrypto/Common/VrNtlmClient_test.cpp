// The NTLM client's token exchange, and the DES steps of its responses.
#include <gtest/gtest.h>

#include <string>

#include "VrNtlmClient.h"
#include "VrNtlmCrypto.h"
#include "VrNtlmTestUtil.h"

namespace {

using vrtest::fromHex;
using vrtest::toHex;
using wexcrypto::VrNtlmClient;
using wexcrypto::VrNtlmCrypto;

// The copy into std::string gives the checks find and rfind; rfind(text, 0) == 0 then means
// "starts with text".
std::string messageOf(const VrResult& r) { return r.getMessage(); }

// GoogleTest builds a new fixture for each test, so the crypto set and its random source start
// afresh every time.
class VrNtlmClientTest : public ::testing::Test {
protected:
    // Hands back the result instead of asserting on it, because one test calls it twice and
    // expects the second call to fail.
    VrResult init(VrNtlmClient& client) {
        return client.init(VrString(vrtest::kNlmpUser), VrString(vrtest::kNlmpPassword), VrString(vrtest::kNlmpDomain),
                           crypto.des, crypto.md4, crypto.md5, crypto.hmacMd5, crypto.rng);
    }
    vrtest::NtlmCryptoSet crypto;
};

TEST_F(VrNtlmClientTest, UninitialisedAndDoubleInit) {
    VrNtlmClient client;
    VrMemBlock in, out;
    bool ready = true;
    // Before init the call is refused by a state check. Only the start of the message is compared,
    // since the text goes on after "failed at".
    VrResult r = client.nextToken(in, out, ready);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_EQ(messageOf(r).rfind("Parameter check \"_initialized == true\" failed at", 0), 0u);
    EXPECT_EQ(client.setProtoFlag(false).getCode(), VrError::eBadState);
    ASSERT_EQ(init(client).getCode(), VrError::eNoError);
    // The second init is refused, yet the client stays usable: setProtoFlag below still succeeds.
    r = init(client);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_EQ(messageOf(r).rfind("Parameter check \"_initialized == false\" failed at", 0), 0u);
    EXPECT_EQ(client.setProtoFlag(true).getCode(), VrError::eNoError);
}

TEST_F(VrNtlmClientTest, NegotiateThenAuthenticate) {
    VrNtlmClient client;
    ASSERT_EQ(init(client).getCode(), VrError::eNoError);
    // The NTLMv2 response contains a time stamp and is keyed over it, so the expected bytes hold
    // only with the clock pinned to zero.
    ASSERT_EQ(client.setTimeSource([] { return vruint64(0); }).getCode(), VrError::eNoError);
    VrMemBlock empty, out;
    bool ready = false;
    for (int i = 0; i < 2; ++i) {  // repeatable, always the same
        ready = false;
        // An empty input block asks for the negotiate message. The code is eInProgress and not
        // eNoError although a token was produced, so a caller must not take it for a failure.
        EXPECT_EQ(client.nextToken(empty, out, ready).getCode(), VrStatus::eInProgress);
        EXPECT_TRUE(ready);
        EXPECT_EQ(toHex(out), "4e544c4d53535000010000000586880000000000200000000000000020000000");
    }

    ready = false;
    // A non-empty block is taken as the server's challenge; the answer to it ends the exchange
    // with eNoError.
    VrResult r = client.nextToken(vrtest::nlmpChallenge("33828ae2", true), out, ready);
    ASSERT_EQ(r.getCode(), VrError::eNoError) << r.getMessage();
    EXPECT_TRUE(ready);
    const std::string msg = toHex(out);
    // LMv2 and NTv2 of [MS-NLMP] 4.2.4 at their packed offsets (64 and 88).
    EXPECT_EQ(msg.substr(2 * 64, 48), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(msg.substr(2 * 88, 32), "68cd0ab851e51c96aabc927bebef6a1c");
    // Header 64, LM response 24, NT response 84, "Domain" 12 and "User" 8 bytes in UTF-16: 192 in
    // total.
    EXPECT_EQ(out.getSize(), 64u + 24 + 84 + 12 + 8);

    // The same block may carry the challenge in and the token out.
    VrMemBlock inOut = vrtest::nlmpChallenge("33828ae2", true);
    // With one block on both sides, the challenge has to be read before the output overwrites it.
    // Getting msg again also shows that a client can answer a second challenge.
    ASSERT_EQ(client.nextToken(inOut, inOut, ready).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(inOut), msg);
}

TEST_F(VrNtlmClientTest, NtlmV1WhenSwitchedOff) {
    VrNtlmClient client;
    ASSERT_EQ(init(client).getCode(), VrError::eNoError);
    ASSERT_EQ(client.setProtoFlag(false).getCode(), VrError::eNoError);
    VrMemBlock out;
    bool ready = false;
    // With the flag off and no extended session security in the challenge, the LM response is
    // empty, so the NT response moves up to offset 64 and the message has 108 bytes.
    ASSERT_EQ(client.nextToken(vrtest::nlmpChallenge("338202e2", false), out, ready).getCode(), VrError::eNoError);
    EXPECT_TRUE(ready);
    ASSERT_EQ(out.getSize(), 64u + 0 + 24 + 12 + 8);
    EXPECT_EQ(toHex(out).substr(2 * 64, 48), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST_F(VrNtlmClientTest, RefusedChallengeLeavesTokenReadyAlone) {
    VrNtlmClient client;
    ASSERT_EQ(init(client).getCode(), VrError::eNoError);
    VrMemBlock out;
    // Both starting values are needed: with one alone, a call that set ready to that value would
    // look like one that left it untouched.
    for (bool preset : {true, false}) {
        bool ready = preset;
        // These eight bytes are just the signature, too short for a challenge header.
        VrResult r = client.nextToken(fromHex("4e544c4d53535000"), out, ready);
        EXPECT_EQ(r.getCode(), VrError::eBadParameter);
        EXPECT_NE(messageOf(r).find("\n\tError returned at "), std::string::npos);
        EXPECT_EQ(ready, preset);
    }
}

TEST_F(VrNtlmClientTest, FailedAuthenticateClearsTokenReady) {
    VrNtlmClient client;
    // The challenge is good here and the failure comes later, from the random source. Unlike a
    // refused challenge, this turns ready from true to false.
    auto failing = std::make_shared<vrtest::FixedRng>(0, VrError::eNotInitialized);
    ASSERT_EQ(client.init(VrString("u"), VrString("p"), VrString("d"), crypto.des, crypto.md4, crypto.md5,
                          crypto.hmacMd5, failing).getCode(), VrError::eNoError);
    VrMemBlock out;
    bool ready = true;
    EXPECT_EQ(client.nextToken(vrtest::nlmpChallenge("33828ae2", true), out, ready).getCode(),
              VrError::eNotInitialized);
    EXPECT_FALSE(ready);
}

// Seven key bytes are spread over eight, seven bits in the upper part of each, with the low bit
// left zero. For 01 02 ..., the first seven bits are 0000000 and give 00; the last bit of 01 and
// the top six of 02 are 1000000 and give 80. The final bit of the input lands in bit 1 of the last
// byte, hence 02 in the fourth case.
TEST(VrNtlmCrypto, ExpandDesKey) {
    vrtest::NtlmCryptoSet set;
    VrNtlmCrypto crypto(set.des, set.hmacMd5);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ffffffffffffff", "fefefefefefefefe"},
        {"01020304050607", "008080604028180e"},
        {"80000000000000", "8000000000000000"},
        {"00000000000001", "0000000000000002"},
    };
    for (const Case& c : cases) {
        VrMemBlock key8;
        ASSERT_EQ(crypto.expandDesKey(fromHex(c.in), key8).getCode(), VrError::eNoError);
        EXPECT_EQ(toHex(key8), c.out) << c.in;
        // The expanded key is as secret as its source, so the output block has to carry the mark.
        EXPECT_TRUE(key8.isSensitive());
    }
    VrMemBlock key8;
    VrResult r = crypto.expandDesKey(fromHex("01020304050607ff"), key8);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_NE(messageOf(r).find("\"keyMatl.getSize() == 7\""), std::string::npos);
}

TEST(VrNtlmCrypto, Desl) {
    vrtest::NtlmCryptoSet set;
    VrNtlmCrypto crypto(set.des, set.hmacMd5);
    VrMemBlock out;
    // [MS-NLMP] 4.2.2.2.1: DESL(NT hash of "Password", server challenge).
    ASSERT_EQ(crypto.desl(fromHex(vrtest::kNlmpNtHash), fromHex(vrtest::kNlmpServerChallenge), out).getCode(),
              VrError::eNoError);
    // The same 24 bytes are the NT response of NtlmV1WhenSwitchedOff; a failure here as well as
    // there points to the DES steps and not to the message code.
    EXPECT_EQ(toHex(out), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    VrResult r = crypto.desl(fromHex("00"), fromHex(vrtest::kNlmpServerChallenge), out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_NE(messageOf(r).find("\"keyMatl.getSize() == 16\""), std::string::npos);
    // The key is valid this time, so the check on the plaintext is the one that answers.
    r = crypto.desl(fromHex(vrtest::kNlmpNtHash), fromHex("0123"), out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_NE(messageOf(r).find("\"plaintext.getSize() == 8\""), std::string::npos);
}

TEST(VrNtlmCrypto, HmacMd5) {
    vrtest::NtlmCryptoSet set;
    VrNtlmCrypto crypto(set.des, set.hmacMd5);
    // RFC 2202 test case 1 has a 16-byte key: 0x0b repeated, "Hi There".
    VrMemBlock out(fromHex("ffffffffffffffffffffffffffffffffffffffff"));
    // The block holds 20 old bytes on entry; the 16-byte digest must replace them, not just
    // overwrite the front.
    ASSERT_EQ(crypto.hmacMd5(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), vrtest::bytesOf("Hi There"), out).getCode(),
              VrError::eNoError);
    EXPECT_EQ(toHex(out), "9294727a3638bb1c13f48ef8158bfc9d");
}

}  // namespace
