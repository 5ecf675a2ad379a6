#pragma once
// NTLM test helpers: a random source with fixed bytes, the crypto objects a client is made
// of, and the messages and values of the [MS-NLMP] section 4.2 examples.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VrCryptoFactories.h"
#include "VrCryptoTestUtil.h"
#include "VrDes56EcbLocalEncryptor.h"
#include "VrHmacLocal.h"
#include "VrMd4Local.h"
#include "VrMd5Local.h"
#include "WexCryptoInterfaces.h"

namespace vrtest {

// Hands out the same byte over and over, or fails with a given code.
class FixedRng : public wexcrypto::IRng {
public:
    explicit FixedRng(uint8_t byte, VrResultCode failWith = VrError::eNoError) : _byte(byte), _failWith(failWith) {}
    VrResult randomBytes(size_t count, VrMemWriter& out) override {
        ++calls;
        if (_failWith != VrError::eNoError) return VrResult(_failWith);
        std::string bytes(count, static_cast<char>(_byte));
        return VrResult(out.write(bytes.data(), count));
    }
    VrResult randomBigInt(size_t, std::shared_ptr<wexcrypto::IBigInt>&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt8(uint8_t& out) override { out = _byte; return VrResult(VrError::eNoError); }
    VrResult randomUInt16(uint16_t& out) override { out = _byte; return VrResult(VrError::eNoError); }
    VrResult randomUInt32(uint32_t& out) override { out = _byte; return VrResult(VrError::eNoError); }
    VrResult randomUInt64(uint64_t& out) override { out = _byte; return VrResult(VrError::eNoError); }
    int calls = 0;

private:
    uint8_t _byte;
    VrResultCode _failWith;
};

struct NtlmCryptoSet {
    std::shared_ptr<wexcrypto::IEncryptorFactory> des;
    std::shared_ptr<wexcrypto::IHash> md4, md5;
    std::shared_ptr<wexcrypto::ISignerFactory> hmacMd5;
    std::shared_ptr<FixedRng> rng;

    explicit NtlmCryptoSet(uint8_t clientChallengeByte = 0xaa) : rng(std::make_shared<FixedRng>(clientChallengeByte)) {
        using namespace wexcrypto;
        EXPECT_EQ(openssl::VrEncryptorFactory<openssl::VrDes56EcbLocalEncryptor>::createFactory(des).getCode(), 2000);
        EXPECT_EQ(VrMd4Local::create(md4).getCode(), 2000);
        EXPECT_EQ(VrMd5Local::create(md5).getCode(), 2000);
        EXPECT_EQ(openssl::VrSignerFactory<VrHmacMd5Local>::createFactory(hmacMd5).getCode(), 2000);
    }
};

// [MS-NLMP] 4.2.1 common values.
const char* const kNlmpUser = "User";
const char* const kNlmpDomain = "Domain";
const char* const kNlmpPassword = "Password";
const char* const kNlmpServerChallenge = "0123456789abcdef";
const char* const kNlmpNtHash = "a4f49c406510bdcab6824ee7c30fd852";
// AV pairs: NbDomainName "Domain", NbComputerName "Server", EOL.
const char* const kNlmpTargetInfo =
    "02000c0044006f006d00610069006e00"
    "01000c005300650072007600650072000000" "0000";

// A challenge message: flags (8 hex digits, little-endian bytes), the 4.2.1 server challenge,
// the target name "Server" and, when withTargetInfo, the AV pairs above (the layout of the
// 4.2.4.3 example, version field included).
inline VrMemBlock nlmpChallenge(const std::string& flagsHex, bool withTargetInfo) {
    std::string hex = "4e544c4d53535000" "02000000" "0c000c0038000000";
    hex += flagsHex;
    hex += kNlmpServerChallenge;
    hex += "0000000000000000";
    hex += withTargetInfo ? "2400240044000000" : "0000000000000000";
    hex += "060070170000000f";          // version
    hex += "530065007200760065007200";  // "Server"
    if (withTargetInfo) hex += kNlmpTargetInfo;
    return fromHex(hex);
}

}  // namespace vrtest
