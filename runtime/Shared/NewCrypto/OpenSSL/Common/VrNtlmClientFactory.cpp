/*
 * Builds an NTLM client from its credentials and the crypto objects it works with, and hands it
 * out only when every step succeeded. The library is checked first because the objects made
 * afterwards depend on it.
 */
#include "VrNtlmClientFactory.h"

#include <new>

#include "LibraryMgr.h"
#include "VrCryptoFactories.h"
#include "VrDes56EcbLocalEncryptor.h"
#include "VrHmacLocal.h"
#include "VrMd4Local.h"
#include "VrMd5Local.h"
#include "VrRng.h"

namespace wexcrypto {
namespace openssl {

VrResult VrNtlmClientFactory::createClient(const VrString& user, const VrString& password, const VrString& domain,
                                           std::shared_ptr<VrNtlmClient>& out) {
    std::shared_ptr<LibraryMgr> library = LibraryMgr::getInstance();
    if (!library || !library->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);

    std::shared_ptr<VrNtlmClient> client(new (std::nothrow) VrNtlmClient());
    if (!client) return VR_RESULT_NEW(VrError::eNoMemory);
    // DES and HMAC-MD5 go in as factories because their objects need a key at creation; the hashes
    // and the random generator need none and are created here.
    std::shared_ptr<IEncryptorFactory> des;
    std::shared_ptr<IHash> md4, md5;
    std::shared_ptr<ISignerFactory> hmacMd5;
    std::shared_ptr<IRng> rng;
    VR_RETURN_IF_FAILED(VrEncryptorFactory<VrDes56EcbLocalEncryptor>::createFactory(des));
    VR_RETURN_IF_FAILED(VrMd4Local::create(md4));
    VR_RETURN_IF_FAILED(VrMd5Local::create(md5));
    VR_RETURN_IF_FAILED(VrSignerFactory<VrHmacMd5Local>::createFactory(hmacMd5));
    VR_RETURN_IF_FAILED(VrRng::create(rng));
    // The client is still local at this point, so a failed init drops it and leaves out alone.
    VR_RETURN_IF_FAILED(client->init(user, password, domain, des, md4, md5, hmacMd5, rng));
    out = client;
    return VrResult(VrError::eNoError);
}

}  // namespace openssl
}  // namespace wexcrypto
