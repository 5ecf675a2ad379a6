/*
 * Drives one NTLM exchange as tokens in and tokens out, leaving the message formats to a
 * VrNtlmProto. init must succeed before any other call; then empty input yields the negotiate
 * message, and any other input is taken as the challenge and answered with the authenticate
 * message.
 */
#include "VrNtlmClient.h"

#include "VrAssert.h"

namespace wexcrypto {

VrResult VrNtlmClient::init(const VrString& user, const VrString& password, const VrString& domain,
                            const std::shared_ptr<IEncryptorFactory>& des, const std::shared_ptr<IHash>& md4,
                            const std::shared_ptr<IHash>& md5, const std::shared_ptr<ISignerFactory>& hmacMd5,
                            const std::shared_ptr<IRng>& rng) {
    VR_CHECK_STATE(_initialized == false);
    VR_RETURN_IF_FAILED(VrNtlmProto::create(user, password, domain, des, md4, md5, hmacMd5, rng, _proto));
    // Set only after _proto exists, so a failed init may be tried again.
    _initialized = true;
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmClient::nextToken(const VrMemBlock& input, VrMemBlock& output, bool& tokenReady) {
    VR_CHECK_STATE(_initialized == true);
    if (input.getSize() == 0) {
        VrResult r = _proto->buildNegotiateMessage(output);
        if (r.isError()) {
            tokenReady = false;
            return r;
        }
        tokenReady = true;
        return VrResult(VrStatus::eInProgress);
    }
    // A copy, so that output may be the very block the challenge came in.
    VrMemBlock challenge(input);
    // A copy constructor cannot return an error, so a short copy is how failed allocation shows.
    if (challenge.getSize() != input.getSize()) return VR_RESULT_NEW(VrError::eNoMemory);
    // Returns before output or tokenReady is touched when the challenge is refused.
    VR_RETURN_IF_FAILED(_proto->processChallengeMessage(challenge));
    VrResult r = _proto->buildAuthenticateMessage(output);
    tokenReady = r.getCode() == VrError::eNoError;
    return r;
}

VrResult VrNtlmClient::setProtoFlag(bool useNtlmV2) {
    VR_CHECK_STATE(_initialized == true);
    _proto->setUseNtlmV2(useNtlmV2);
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmClient::setTimeSource(const VrNtlmProto::TimeSource& source) {
    VR_CHECK_STATE(_initialized == true);
    _proto->setTimeSource(source);
    return VrResult(VrError::eNoError);
}

}  // namespace wexcrypto
