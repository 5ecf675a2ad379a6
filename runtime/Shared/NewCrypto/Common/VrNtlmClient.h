#pragma once
// The client side of an NTLM exchange: the negotiate token for empty input, then the
// authenticate token for the server's challenge. One client per authentication session.
#include <memory>

#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "VrNtlmProto.h"
#include "VrResult.h"
#include "VrString.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

class VrNtlmClient : private VrNoncopyable {
public:
    VrNtlmClient() : _initialized(false) {}

    // Once only (2035 afterwards). The crypto objects are the client's for its whole life; rng
    // supplies the client challenges.
    VrResult init(const VrString& user, const VrString& password, const VrString& domain,
                  const std::shared_ptr<IEncryptorFactory>& des, const std::shared_ptr<IHash>& md4,
                  const std::shared_ptr<IHash>& md5, const std::shared_ptr<ISignerFactory>& hmacMd5,
                  const std::shared_ptr<IRng>& rng);
    // Empty input: the negotiate message and 1005. Otherwise input is the challenge; output
    // becomes the authenticate message and tokenReady true exactly on 2000. A refused challenge
    // leaves tokenReady as the caller set it.
    VrResult nextToken(const VrMemBlock& input, VrMemBlock& output, bool& tokenReady);
    VrResult setProtoFlag(bool useNtlmV2);
    // Replaces the clock of the NTLMv2 time stamp (100-ns units since 1601).
    VrResult setTimeSource(const VrNtlmProto::TimeSource& source);

private:
    bool _initialized;
    std::shared_ptr<VrNtlmProto> _proto;
};

}  // namespace wexcrypto
