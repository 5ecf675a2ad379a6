// Feeds arbitrary bytes to the NTLM client as a proxy's challenge message. A challenge that is
// taken must yield an authenticate message whose descriptors stay inside it, with NTLMv2 on
// and off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include "VrCryptoFactories.h"
#include "VrDes56EcbLocalEncryptor.h"
#include "VrHmacLocal.h"
#include "VrMd4Local.h"
#include "VrMd5Local.h"
#include "VrNtlmProto.h"

namespace {

// Hands out a counting sequence instead of random bytes, so the same inputs in the same order draw
// the same values. The counter lives in the static Crypto and is not reset between inputs: a first
// draw of 8 bytes gives 0 to 7, the next one 8 to 15.
class CountingRng : public wexcrypto::IRng {
public:
    VrResult randomBytes(size_t count, VrMemWriter& out) override {
        uint8_t bytes[8] = {0};
        // The bytes pass through an 8-byte local buffer, so a larger request is refused before the
        // loop could write past it.
        if (count > sizeof bytes) return VrResult(VrError::eBadParameter);
        for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(_next++);
        return VrResult(out.write(bytes, count));
    }
    VrResult randomBigInt(size_t, std::shared_ptr<wexcrypto::IBigInt>&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt8(uint8_t& out) override { out = 0; return VrResult(VrError::eNoError); }
    VrResult randomUInt16(uint16_t& out) override { out = 0; return VrResult(VrError::eNoError); }
    VrResult randomUInt32(uint32_t& out) override { out = 0; return VrResult(VrError::eNoError); }
    VrResult randomUInt64(uint64_t& out) override { out = 0; return VrResult(VrError::eNoError); }

private:
    unsigned _next = 0;
};

struct Crypto {
    std::shared_ptr<wexcrypto::IEncryptorFactory> des;
    std::shared_ptr<wexcrypto::IHash> md4, md5;
    std::shared_ptr<wexcrypto::ISignerFactory> hmacMd5;
    std::shared_ptr<wexcrypto::IRng> rng = std::make_shared<CountingRng>();
    Crypto() {
        using namespace wexcrypto;
        if (openssl::VrEncryptorFactory<openssl::VrDes56EcbLocalEncryptor>::createFactory(des).isError() ||
            VrMd4Local::create(md4).isError() || VrMd5Local::create(md5).isError() ||
            openssl::VrSignerFactory<VrHmacMd5Local>::createFactory(hmacMd5).isError())
            abort();
    }
};

// Little-endian read, so 72 0 0 0 gives 72. The top byte is widened to unsigned before the shift,
// since a value of 128 or more shifted by 24 does not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void checkAuthenticate(const VrMemBlock& out) {
    if (out.getSize() < 64) abort();
    const uint8_t* p = out.getData();
    // Six 8-byte descriptors start at 12, 20 and so on to 52: a 16-bit length, two bytes not
    // looked at here, then a 32-bit offset. The last byte read is 59, which the 64-byte minimum
    // above covers.
    for (size_t at = 12; at <= 52; at += 8) {
        const size_t length = p[at] | (p[at + 1] << 8);
        const size_t offset = le32(p + at + 4);
        if (offset + length > out.getSize()) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Crypto crypto;
    VrMemBlock challenge(data, size);
    for (bool useV2 : {true, false}) {
        std::shared_ptr<wexcrypto::VrNtlmProto> proto;
        if (wexcrypto::VrNtlmProto::create(VrString("User"), VrString("Password"), VrString(""), crypto.des,
                                           crypto.md4, crypto.md5, crypto.hmacMd5, crypto.rng, proto).isError())
            abort();
        proto->setUseNtlmV2(useV2);
        // A refused challenge ends the input here; as NTLMv2 goes first, the pass without it runs
        // only after the first one took the challenge.
        if (proto->processChallengeMessage(challenge).isError()) return 0;
        VrMemBlock out;
        if (proto->buildAuthenticateMessage(out).getCode() == VrError::eNoError) checkAuthenticate(out);
    }
    return 0;
}
