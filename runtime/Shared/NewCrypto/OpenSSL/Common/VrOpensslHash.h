#pragma once
// IHash over one EVP digest context (SHA-1 through createSha1).
#include <memory>
#include "LibraryMgr.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace wexcrypto {
namespace openssl {

class VrOpensslHash : public IHash, private VrNoncopyable {
public:
    static VrResult create(const EVP_MD* hashMethod, std::shared_ptr<IHash>& out);

    ~VrOpensslHash() override;
    VrResultCode update(VrMemReader& in) override;
    VrResultCode finish(VrMemWriter& out) override;
    VrResultCode computeHash(VrMemReader& in, VrMemWriter& out) override;
    size_t digestSizeBytes() override;
    size_t blockSizeBytes() override;

    VrResult _init(const EVP_MD* hashMethod);

private:
    VrOpensslHash();

    std::shared_ptr<LibraryMgr> _libraryMgr;
    EVP_MD_CTX* _context;
    const EVP_MD* hashMethod;
};

// 2021 when OpenSSL is not set up.
VrResult createSha1(std::shared_ptr<IHash>& out);

}  // namespace openssl
}  // namespace wexcrypto
