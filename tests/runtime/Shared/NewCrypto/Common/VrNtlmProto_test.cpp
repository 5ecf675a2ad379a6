// NTLM messages and responses against the [MS-NLMP] section 4.2 examples, and the checks on
// challenges, which are outside input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VrNtlmProto.h"
#include "VrNtlmTestUtil.h"

namespace {

using vrtest::fromHex;
using vrtest::toHex;
using wexcrypto::VrNtlmProto;

// The flags are written as they lie in the message, low byte first, so kEssFlags is 0x820a8233.
// Extended session security is bit 0x08 of the third byte: clear in 02, set in 0a and 8a.
const char* kV1Flags = "338202e2";   // 4.2.2: no extended session security
const char* kEssFlags = "33820a82";  // 4.2.3: extended session security
const char* kV2Flags = "33828ae2";   // 4.2.4

// The cast on the top byte keeps the shift by 24 out of the sign bit of int. Neither this nor le16
// checks bounds, so the caller must know that the block reaches past the field.
uint32_t le32(const VrMemBlock& b, size_t at) {
    const uint8_t* p = b.getData() + at;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const VrMemBlock& b, size_t at) { return b.getData()[at] | (b.getData()[at + 1] << 8); }

// Objects from make() are separate, but they share the fixture's crypto set. The random source's
// call count therefore runs on across the objects of one test.
class VrNtlmProtoTest : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT needs a function returning void. If create failed and left proto
    // null, the next line would crash on it.
    std::shared_ptr<VrNtlmProto> make(const char* user = vrtest::kNlmpUser, const char* domain = vrtest::kNlmpDomain,
                                      const char* password = vrtest::kNlmpPassword) {
        std::shared_ptr<VrNtlmProto> proto;
        EXPECT_EQ(VrNtlmProto::create(VrString(user), VrString(password), VrString(domain), crypto.des, crypto.md4,
                                      crypto.md5, crypto.hmacMd5, crypto.rng, proto)
                      .getCode(),
                  VrError::eNoError);
        proto->setTimeSource([] { return vruint64(0); });  // the examples' time stamp
        return proto;
    }
    vrtest::NtlmCryptoSet crypto;
};

TEST_F(VrNtlmProtoTest, NegotiateMessageBytes) {
    VrMemBlock out(fromHex("ffff"));
    // No challenge is needed for this message. The two trailing fields are empty: length 0,
    // maximum 0 and offset 0x20, which is the message's own size of 32. The two old bytes in out
    // must be gone.
    ASSERT_EQ(make()->buildNegotiateMessage(out).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(out), "4e544c4d53535000" "01000000" "05868800" "0000000020000000" "0000000020000000");
}

TEST_F(VrNtlmProtoTest, NtlmV2Vectors) {
    auto proto = make();
    ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    EXPECT_STREQ(proto->getTargetName().c_str(), "Server");
    EXPECT_EQ(toHex(proto->getTargetInfo()), vrtest::kNlmpTargetInfo);
    EXPECT_EQ(toHex(proto->getServerChallenge()), vrtest::kNlmpServerChallenge);
    // Draws the eight client bytes that the LM response and the blob both contain. The compute
    // calls below do not stand alone: they need the challenge processed and this call made first.
    ASSERT_EQ(proto->makeClientChallenge().getCode(), VrError::eNoError);

    VrMemBlock ntHash, v2Hash, lm, nt, blob;
    ASSERT_EQ(proto->computeNtHash(ntHash).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(ntHash), vrtest::kNlmpNtHash);
    // The hash can stand in for the password, so both hashes are marked sensitive.
    EXPECT_TRUE(ntHash.isSensitive());
    ASSERT_EQ(proto->computeNtlmV2Hash(v2Hash).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(v2Hash), "0c868a403bfd7a93a3001ef22ef02e3f");  // 4.2.4.1.1
    EXPECT_TRUE(v2Hash.isSensitive());
    // Sixteen bytes of HMAC, then the client challenge in clear, so that the server can repeat the
    // computation.
    ASSERT_EQ(proto->computeLmResponse(lm).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");  // 4.2.4.2.1
    // The blob: two version bytes and six zeros, eight bytes of time, the client challenge, four
    // zeros, the target information and four more zeros. That is 32 bytes around 36 of target
    // information, 68 in all.
    const std::string temp = std::string("0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000") +
                             vrtest::kNlmpTargetInfo + "00000000";
    ASSERT_EQ(proto->buildNtlmV2Blob(blob).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(blob), temp);
    // The 16-byte proof is followed by the very bytes of the blob. They match temp because the
    // time is fixed and no new client challenge was drawn in between.
    ASSERT_EQ(proto->computeNtResponse(nt).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(nt), "68cd0ab851e51c96aabc927bebef6a1c" + temp);  // NTProofStr, 4.2.4.2.2
}

// With NTLMv2 off, the server's flags choose between two forms. Without extended session security
// the LM response is empty; with it, the LM field carries the client challenge and 16 zero bytes,
// and the NT response depends on that challenge too.
TEST_F(VrNtlmProtoTest, NtlmV1AndSessionResponseVectors) {
    struct Case {
        const char* flags;
        const char* lm;
        const char* nt;
    } cases[] = {
        {kV1Flags, "", "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},  // 4.2.2.2.1
        {kEssFlags, "aaaaaaaaaaaaaaaa00000000000000000000000000000000",     // 4.2.3.2.1
         "7537f803ae367128ca458204bde7caf81e97ed2683267232"},               // 4.2.3.2.2
    };
    for (const Case& c : cases) {
        auto proto = make();
        proto->setUseNtlmV2(false);
        ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(c.flags, false)).getCode(), VrError::eNoError);
        ASSERT_EQ(proto->makeClientChallenge().getCode(), VrError::eNoError);
        VrMemBlock lm, nt;
        ASSERT_EQ(proto->computeLmResponse(lm).getCode(), VrError::eNoError);
        ASSERT_EQ(proto->computeNtResponse(nt).getCode(), VrError::eNoError);
        EXPECT_EQ(toHex(lm), c.lm) << c.flags;
        EXPECT_EQ(toHex(nt), c.nt) << c.flags;
    }
}

TEST_F(VrNtlmProtoTest, AuthenticateMessageLayout) {
    // NTLMv1 with extended session security: 24-byte LM and NT responses.
    auto proto = make();
    proto->setUseNtlmV2(false);
    ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kEssFlags, false)).getCode(), VrError::eNoError);
    VrMemBlock out(fromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829"
                           "2a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152"
                           "535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b"
                           "7c7d7e7f808182838485868788898a8b8c8d8e8f90"));  // a stale, longer block
    ASSERT_EQ(proto->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    // 64 + 24 + 24 + 12 + 8. The block had 144 bytes before, so the build must also shrink it.
    ASSERT_EQ(out.getSize(), 132u);
    EXPECT_EQ(toHex(out).substr(0, 24), "4e544c4d5353500003000000");
    // Each descriptor is a 16-bit length, the same length again as maximum, and a 32-bit offset.
    // From 12 on they are LM, NT, domain, user and two empty ones. The data is packed without gaps
    // in that order: 64 + 24 = 88, 88 + 24 = 112, 112 + 12 = 124. The empty fields point at 64,
    // the start of the data.
    struct Field {
        size_t at, length, offset;
    } fields[] = {{12, 24, 64}, {20, 24, 88}, {28, 12, 112}, {36, 8, 124}, {44, 0, 64}, {52, 0, 64}};
    for (const Field& f : fields) {
        EXPECT_EQ(le16(out, f.at), f.length) << f.at;
        EXPECT_EQ(le16(out, f.at + 2), f.length) << f.at;
        EXPECT_EQ(le32(out, f.at + 4), f.offset) << f.at;
    }
    // The bit 0x00080000 is set because the server offered extended session security; the NTLMv2
    // half below expects the same value without it.
    EXPECT_EQ(le32(out, 60), 0x00088601u);
    EXPECT_EQ(toHex(out).substr(2 * 64, 2 * 48),
              "aaaaaaaaaaaaaaaa00000000000000000000000000000000" "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    // Domain first, then user, up to the end of the message.
    EXPECT_EQ(toHex(out).substr(2 * 112), "44006f006d00610069006e00" "5500730065007200");

    // NTLMv2 against the 4.2.4 challenge: NT response of 16 + 32 + 36 bytes; without extended
    // session security from the server the flag stays off.
    auto v2 = make();
    // The third byte is 02, so the server does not offer extended session security, while the
    // target information is still there.
    ASSERT_EQ(v2->processChallengeMessage(vrtest::nlmpChallenge("33820282", true)).getCode(), VrError::eNoError);
    ASSERT_EQ(v2->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    EXPECT_EQ(le16(out, 12), 24u);
    EXPECT_EQ(le16(out, 20), 84u);
    // The NT response starts at 88 and its proof takes 16 bytes, so the blob's two version bytes
    // stand at 104 and 105.
    EXPECT_EQ(out.getData()[88 + 16], 0x01);
    EXPECT_EQ(out.getData()[88 + 17], 0x01);
    EXPECT_EQ(le32(out, 60), 0x00008601u);
    EXPECT_EQ(out.getSize(), 64u + 24 + 84 + 12 + 8);
}

TEST_F(VrNtlmProtoTest, EachAuthenticateMessageHasItsOwnClientChallenge) {
    auto proto = make();
    ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    VrMemBlock out;
    ASSERT_EQ(proto->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    ASSERT_EQ(proto->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    // The build draws the client challenge itself, once per message, with no makeClientChallenge
    // call from outside. Reusing one would repeat the same random input in two responses.
    EXPECT_EQ(crypto.rng->calls, 2);

    // NTLMv1 without extended session security needs none.
    auto v1 = make();
    v1->setUseNtlmV2(false);
    ASSERT_EQ(v1->processChallengeMessage(vrtest::nlmpChallenge(kV1Flags, false)).getCode(), VrError::eNoError);
    ASSERT_EQ(v1->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    // The count stays at 2 although v1 is another object: both use the same random source, and
    // this form drew nothing from it.
    EXPECT_EQ(crypto.rng->calls, 2);
    EXPECT_EQ(le16(out, 12), 0u);
    EXPECT_EQ(le16(out, 20), 24u);
}

TEST_F(VrNtlmProtoTest, UserNamesAreUpperCasedWithUnicodeRules) {
    VrMemBlock lower, upper;
    auto a = make("j\xC3\xBCrgen");  // jürgen
    // This hash depends on user, password and domain, so it can be computed before a challenge
    // arrives, provided the domain is not empty.
    ASSERT_EQ(a->computeNtlmV2Hash(lower).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(lower), "d4d55f749e25c01b90577d4302171d51");  // HMAC-MD5(NT hash, "JÜRGEN" "Domain")
    // The small final sigma and the ordinary one share a capital, and the accented alpha keeps its
    // accent. An ASCII-only conversion would leave both names as they are and the hashes would
    // differ.
    auto b = make("\xCF\x83\xCF\x89\xCE\xBA\xCF\x81\xCE\xAC\xCF\x84\xCE\xB7\xCF\x82");  // σωκράτης
    auto c = make("\xCE\xA3\xCE\xA9\xCE\x9A\xCE\xA1\xCE\x86\xCE\xA4\xCE\x97\xCE\xA3");  // ΣΩΚΡΆΤΗΣ
    ASSERT_EQ(b->computeNtlmV2Hash(lower).getCode(), VrError::eNoError);
    ASSERT_EQ(c->computeNtlmV2Hash(upper).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(lower), toHex(upper));
    EXPECT_EQ(toHex(upper), "82ff1619285e3f7e895f8fc7e24486a0");

    // The name goes on the wire as typed: one UTF-16 unit per character, no zero units.
    ASSERT_EQ(a->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    VrMemBlock out;
    ASSERT_EQ(a->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
    // Six characters at two bytes each. The UTF-8 text has seven bytes, so widening it byte by
    // byte would give 14.
    EXPECT_EQ(le16(out, 36), 12u);
    // The letters are still small: upper-casing is for the hash alone. The user name is the last
    // field, so the substring from its offset needs no length.
    EXPECT_EQ(toHex(out).substr(2 * le32(out, 36 + 4)), "6a00fc007200670065006e00");
}

TEST_F(VrNtlmProtoTest, EmptyDomainTakesTheTargetName) {
    auto withTarget = make(vrtest::kNlmpUser, "");
    // The challenge must come before the hash, because the name that replaces the empty domain is
    // taken from it.
    ASSERT_EQ(withTarget->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    // No challenge here: the domain is given, and the equal hashes show that "Server" was used in
    // both.
    auto named = make(vrtest::kNlmpUser, "Server");
    VrMemBlock a, b;
    ASSERT_EQ(withTarget->computeNtlmV2Hash(a).getCode(), VrError::eNoError);
    ASSERT_EQ(named->computeNtlmV2Hash(b).getCode(), VrError::eNoError);
    EXPECT_EQ(toHex(a), toHex(b));
}

// Each step that depends on the server's data refuses to run before a challenge was accepted. The
// blob's check is worded without "== true", so the text tells which guard answered.
TEST_F(VrNtlmProtoTest, ResponsesNeedAChallenge) {
    auto proto = make();
    VrMemBlock out;
    VrResult r = proto->computeLmResponse(out);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Parameter check \"_challengeMessageProcessed == true\" failed at", 0), 0u);
    EXPECT_EQ(proto->computeNtResponse(out).getCode(), VrError::eBadState);
    r = proto->buildNtlmV2Blob(out);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Parameter check \"_challengeMessageProcessed\" failed at", 0), 0u);
    EXPECT_EQ(proto->buildAuthenticateMessage(out).getCode(), VrError::eBadState);
}

TEST_F(VrNtlmProtoTest, ChallengeChecks) {
    const std::string good = toHex(vrtest::nlmpChallenge(kV2Flags, true));
    // Overwrites bytes of the good message from byte offset at; a byte is two hex digits, hence 2
    // * at. The length stays the same, so each case differs from the good one in a single field.
    auto patched = [&](size_t at, const std::string& hex) {
        std::string h = good;
        h.replace(2 * at, hex.size(), hex);
        return h;
    };
    // The name descriptor is at 12 with its offset at 16, the information descriptor at 40 with
    // its offset at 44. The wrapping cases guard the addition: 0xfffffffe + 12 is 10 in 32 bits
    // and 0xffffffff + 36 is 35, both of which would pass as inside the message. The length 0x26
    // is 38, two bytes more than there are.
    struct Case {
        const char* what;
        std::string hex;
        const char* check;
    } cases[] = {
        {"47 bytes", good.substr(0, 94), "challengeMessage.getSize() >= sizeof(ChallengeHeader)"},
        {"empty", "", "challengeMessage.getSize() >= sizeof(ChallengeHeader)"},
        {"signature", patched(7, "01"), "::memcmp(kNtlmSignature, pHeader->signature, 8) == 0"},
        {"type 3", patched(8, "03"), "pHeader->messageType == 0x00000002"},
        {"odd name length", patched(12, "0b00"), "cbInput % 2 == 0"},
        {"name past the end", patched(16, "60"), "targetNameEnd <= messageSize"},
        {"name offset wraps", patched(16, "feffffff"), "targetNameEnd <= messageSize"},
        {"info past the end", patched(40, "2600"), "targetInfoEnd <= messageSize"},
        {"info offset wraps", patched(44, "ffffffff"), "targetInfoEnd <= messageSize"},
        {"info cut short", good.substr(0, good.size() - 2), "targetInfoEnd <= messageSize"},
    };
    for (const Case& c : cases) {
        auto proto = make();
        // A good challenge first: a refused one must leave its state alone.
        ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kEssFlags, false)).getCode(), VrError::eNoError);
        VrResult r = proto->processChallengeMessage(fromHex(c.hex));
        EXPECT_EQ(r.getCode(), VrError::eBadParameter) << c.what;
        // The code is the same for every case, so the quoted expression has to show that the
        // intended check refused it and not an earlier one.
        EXPECT_NE(std::string(r.getMessage()).find(std::string("\"") + c.check + "\""), std::string::npos)
            << c.what << ": " << r.getMessage();
        // This is kEssFlags read as a number, from the first challenge. The refused messages carry
        // kV2Flags with target information, so either value would change if fields were stored
        // before the checks were done.
        EXPECT_EQ(proto->getServerFlags(), 0x820a8233u) << c.what;
        EXPECT_EQ(proto->getTargetInfo().getSize(), 0u) << c.what;

        // The other starting point: a refused message must not count as a processed challenge.
        auto fresh = make();
        EXPECT_EQ(fresh->processChallengeMessage(fromHex(c.hex)).getCode(), VrError::eBadParameter) << c.what;
        EXPECT_FALSE(fresh->isChallengeProcessed()) << c.what;
    }
}

TEST_F(VrNtlmProtoTest, ChallengeFieldsAnywhereInTheMessage) {
    // The smallest challenge: no target name, no target information.
    auto proto = make();
    // 96 digits are the 48 header bytes, the least that is accepted. Digit 24 is byte 12, where
    // the eight bytes of the name descriptor are set to zero.
    std::string bare = toHex(vrtest::nlmpChallenge(kEssFlags, false)).substr(0, 96);
    bare.replace(24, 16, "0000000000000000");
    ASSERT_EQ(proto->processChallengeMessage(fromHex(bare)).getCode(), VrError::eNoError);
    EXPECT_TRUE(proto->isChallengeProcessed());
    EXPECT_STREQ(proto->getTargetName().c_str(), "");
    EXPECT_EQ(proto->getTargetInfo().getSize(), 0u);

    // Target name at an odd offset, with a character outside the BMP and one that is not ASCII.
    std::string odd = bare;
    // Length and maximum are 10 and the offset is 0x31. The pad byte at 48 pushes the name to an
    // odd address, so its units cannot be assumed to be aligned.
    odd.replace(24, 16, "0a000a0031000000");  // 10 bytes at 49
    odd += "ee" "5300" "3dd800de" "e900" "0000";   // pad, S, U+1F600, é, zero unit
    auto second = make();
    ASSERT_EQ(second->processChallengeMessage(fromHex(odd)).getCode(), VrError::eNoError);
    // The ten bytes are 2 for S, 4 for the surrogate pair, 2 for the accented letter and 2 for a
    // zero unit, which does not reach the result.
    EXPECT_STREQ(second->getTargetName().c_str(), "S\xF0\x9F\x98\x80\xC3\xA9");

    // A later challenge without target fields keeps the earlier ones.
    ASSERT_EQ(second->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    // Absent fields do not clear what is stored, but the flags are taken from the new message, as
    // the last check shows. Whoever reuses an object for another server keeps the old target until
    // a new one is sent.
    ASSERT_EQ(second->processChallengeMessage(fromHex(bare)).getCode(), VrError::eNoError);
    EXPECT_STREQ(second->getTargetName().c_str(), "Server");
    EXPECT_EQ(toHex(second->getTargetInfo()), vrtest::kNlmpTargetInfo);
    EXPECT_EQ(second->getServerFlags(), 0x820a8233u);
}

TEST_F(VrNtlmProtoTest, FieldsTooLongForTheirLengthsAreRefused) {
    // Target information of 65535 bytes makes an NTLMv2 response longer than 16 bits can say.
    std::string hex = toHex(vrtest::nlmpChallenge(kV2Flags, false)).substr(0, 96);
    // Byte 40 is the information descriptor: length and maximum 0xFFFF, offset 48, directly behind
    // the header.
    hex.replace(80, 16, "ffffffff30000000");
    VrMemBlock challenge = fromHex(hex);
    // The block is made as long as the descriptor claims, so the challenge itself passes. The
    // trouble starts in the answer: 16 + 32 + 65535 = 65583 bytes do not fit a 16-bit length.
    ASSERT_EQ(challenge.resize(48 + 0xFFFF), VrError::eNoError);
    auto proto = make();
    ASSERT_EQ(proto->processChallengeMessage(challenge).getCode(), VrError::eNoError);
    VrMemBlock out;
    VrResult r = proto->buildAuthenticateMessage(out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_NE(std::string(r.getMessage()).find("ntResponse.getSize() <= kMaxFieldBytes"), std::string::npos);

    // 40000 characters become 80000 bytes. The limit counts UTF-16 bytes, not characters.
    auto longName = make(std::string(40000, 'u').c_str());
    ASSERT_EQ(longName->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    r = longName->buildAuthenticateMessage(out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_NE(std::string(r.getMessage()).find("userName.getSize() <= kMaxFieldBytes"), std::string::npos);

    // The longest name that fits, as its size in bytes is even and one more character would make
    // 65536.
    auto fits = make(std::string(32767, 'u').c_str());  // 65534 bytes
    ASSERT_EQ(fits->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    EXPECT_EQ(fits->buildAuthenticateMessage(out).getCode(), VrError::eNoError);
}

TEST_F(VrNtlmProtoTest, RandomSourceFailureEndsTheBuild) {
    std::shared_ptr<VrNtlmProto> proto;
    auto failing = std::make_shared<vrtest::FixedRng>(0, VrError::eNotInitialized);
    ASSERT_EQ(VrNtlmProto::create(VrString("u"), VrString("p"), VrString("d"), crypto.des, crypto.md4, crypto.md5,
                                  crypto.hmacMd5, failing, proto).getCode(), VrError::eNoError);
    ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    VrMemBlock out;
    // The random source's own code comes through unchanged, and no message goes out with a missing
    // client challenge.
    EXPECT_EQ(proto->buildAuthenticateMessage(out).getCode(), VrError::eNotInitialized);
}

TEST_F(VrNtlmProtoTest, WallClockTimeStamp) {
    auto proto = make();
    // An empty function takes the fixed clock away again, so the blob gets the system time.
    proto->setTimeSource(VrNtlmProto::TimeSource());
    ASSERT_EQ(proto->processChallengeMessage(vrtest::nlmpChallenge(kV2Flags, true)).getCode(), VrError::eNoError);
    ASSERT_EQ(proto->makeClientChallenge().getCode(), VrError::eNoError);
    // Taken before the blob is built, so it is a lower bound for the stamp.
    const vruint64 before = VrNtlmProto::currentFileTime();
    VrMemBlock blob;
    ASSERT_EQ(proto->buildNtlmV2Blob(blob).getCode(), VrError::eNoError);
    vruint64 stamp = 0;
    // The time is at bytes 8 to 15, low byte first, so the loop starts at the highest.
    for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | blob.getData()[8 + i];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 20000000ULL);  // the same or the next couple of seconds
    // A second has 10000000 units and the right side is 0: the stamp moves in whole seconds.
    EXPECT_EQ(stamp % 10000000ULL, 116444736000000000ULL % 10000000ULL);
}

}  // namespace
