#pragma once
// Factories that hand out one algorithm's objects through the factory interfaces.
#include <memory>
#include "WexCryptoInterfaces.h"

namespace wexcrypto {
namespace openssl {

// T offers create(key, iv, out, padding), keyLengthBytesStatic() and ivSizeBytesStatic().
template <typename T>
class VrEncryptorFactory : public IEncryptorFactory {
public:
    static VrResult createFactory(std::shared_ptr<IEncryptorFactory>& out) {
        out = std::make_shared<VrEncryptorFactory<T>>();
        return VrResult(VrError::eNoError);
    }
    VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, std::shared_ptr<IEncryptor>& out,
                    bool padding) override {
        VrResult result = T::create(key, iv, out, padding);
        if (result.isError()) return VR_RESULT_WRAP(result);
        return result;
    }
    size_t keyLengthBytes() override { return T::keyLengthBytesStatic(); }
    size_t ivSizeBytes() override { return T::ivSizeBytesStatic(); }
};

// T offers create(key, out).
template <typename T>
class VrSignerFactory : public ISignerFactory {
public:
    static VrResult createFactory(std::shared_ptr<ISignerFactory>& out) {
        out = std::make_shared<VrSignerFactory<T>>();
        return VrResult(VrError::eNoError);
    }
    VrResult create(const std::shared_ptr<IKey>& key, std::shared_ptr<ISigner>& out) override {
        VrResult result = T::create(key, out);
        if (result.isError()) return VR_RESULT_WRAP(result);
        return result;
    }
};

}  // namespace openssl
}  // namespace wexcrypto
