#pragma once
// Encryptor and decryptor over one EVP cipher context each, for any EVP cipher; AES-128 in CFB
// mode with 8-bit feedback through VrAes128Cfb8Encryptor and VrAes128Cfb8Decryptor.
#include <memory>
#include "LibraryMgr.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wexcrypto {
namespace openssl {

// The shared work of both directions; each call of transform is one whole message.
class VrOpensslCipherBase : private VrNoncopyable {
protected:
    explicit VrOpensslCipherBase(bool encrypting);
    ~VrOpensslCipherBase();

    // A new object of one direction, started, into out; out keeps what it held on failure.
    template <typename Cipher, typename Interface>
    static VrResult _create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                            bool padding, std::shared_ptr<Interface>& out);
    VrResult _init(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher, bool padding);
    VrResultCode _transform(VrMemReader& in, VrMemWriter& out);
    VrResult _reset(VrMemReader& iv);
    VrResult _checkIv(const VrMemReader& iv, const char* file, vrint32 line) const;
    // Key, IV and the padding choice into the context.
    VrResult _start(const vruint8* iv);

    size_t _keyLength;
    size_t _blockSize;
    size_t _ivSizeBytes;
    std::shared_ptr<LibraryMgr> _libraryMgr;
    EVP_CIPHER_CTX* _context;
    const EVP_CIPHER* _cipher;
    bool _padding;
    std::shared_ptr<IKey> _key;
    bool _encrypting;
};

class VrOpensslEncryptor : public IEncryptor, private VrOpensslCipherBase {
public:
    static VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                           bool padding, std::shared_ptr<IEncryptor>& out);
    ~VrOpensslEncryptor() override;
    VrResultCode encrypt(VrMemReader& in, VrMemWriter& out) override { return _transform(in, out); }
    VrResult reset(VrMemReader& iv) override { return _reset(iv); }
    size_t keyLengthBytes() override { return _keyLength; }
    size_t blockSizeBytes() override { return _blockSize; }
    size_t ivSizeBytes() override { return _ivSizeBytes; }

private:
    friend class VrOpensslCipherBase;  // _create builds it
    VrOpensslEncryptor();
};

class VrOpensslDecryptor : public IDecryptor, private VrOpensslCipherBase {
public:
    static VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                           bool padding, std::shared_ptr<IDecryptor>& out);
    ~VrOpensslDecryptor() override;
    VrResultCode decrypt(VrMemReader& in, VrMemWriter& out) override { return _transform(in, out); }
    VrResult reset(VrMemReader& iv) override { return _reset(iv); }
    size_t keyLengthBytes() override { return _keyLength; }
    size_t blockSizeBytes() override { return _blockSize; }
    size_t ivSizeBytes() override { return _ivSizeBytes; }

private:
    friend class VrOpensslCipherBase;  // _create builds it
    VrOpensslDecryptor();
};

class VrAes128Cfb8Encryptor {
public:
    // 2021 when OpenSSL is not set up; key 16 bytes, IV 16 bytes; padding has no effect.
    static VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, std::shared_ptr<IEncryptor>& out,
                           bool padding);
    static size_t ivSizeBytes();
};

class VrAes128Cfb8Decryptor {
public:
    static VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, std::shared_ptr<IDecryptor>& out,
                           bool padding);
    static size_t ivSizeBytes();
};

}  // namespace openssl
}  // namespace wexcrypto
