#pragma once
// Puts an NTLM client together with the crypto objects it needs (DES-56, MD4, MD5, HMAC-MD5
// and OpenSSL's random generator).
#include <memory>

#include "VrNtlmClient.h"
#include "VrResult.h"
#include "VrString.h"

namespace wexcrypto {
namespace openssl {

class VrNtlmClientFactory {
public:
    // 2021 when OpenSSL is not set up; on any failure out is left as it was.
    static VrResult createClient(const VrString& user, const VrString& password, const VrString& domain,
                                 std::shared_ptr<VrNtlmClient>& out);
};

}  // namespace openssl
}  // namespace wexcrypto
