#pragma once
// IRng over OpenSSL's random generator; safe to share between threads.
#include <memory>
#include "LibraryMgr.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {
namespace openssl {

class VrRng : public IRng, private VrNoncopyable {
public:
    // 2021 when OpenSSL is not set up.
    static VrResult create(std::shared_ptr<IRng>& out);

    // 1 to 268,435,455 bytes at the writer's position (the block is not trimmed).
    VrResult randomBytes(size_t count, VrMemWriter& out) override;
    VrResult randomBigInt(size_t numBytes, std::shared_ptr<IBigInt>& out) override;
    VrResult randomUInt8(uint8_t& out) override;
    VrResult randomUInt16(uint16_t& out) override;
    VrResult randomUInt32(uint32_t& out) override;
    VrResult randomUInt64(uint64_t& out) override;

private:
    explicit VrRng(const std::shared_ptr<LibraryMgr>& libraryMgr);
    VrResult _fill(void* data, size_t size);

    std::shared_ptr<LibraryMgr> _libraryMgr;
};

}  // namespace openssl
}  // namespace wexcrypto
