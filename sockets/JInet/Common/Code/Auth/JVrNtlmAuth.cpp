#include "JVrNtlmAuth.h"

#include <cctype>

#include "VrBase64.h"
#include "VrLog.h"
#include "VrNtlmClient.h"
#include "VrNtlmClientFactory.h"

namespace sockets {
namespace jinet {

namespace {
const char* const kScheme = JVrNtlmAuthenticator::kSchemeName;
const size_t kSchemeLength = 4;
}  // namespace

IAuthSessionPtr JVrNtlmAuthenticator::createSession() { return createSessionOf<JVrNtlmAuthSession>(); }

VrResult JVrNtlmAuthSession::createClient(const VrString& user, const VrString& password, const VrString& domain,
                                          std::shared_ptr<wexcrypto::VrNtlmClient>& out) {
    return wexcrypto::openssl::VrNtlmClientFactory::createClient(user, password, domain, out);
}

void JVrNtlmAuthSession::onLogonCredentialsAcquired() {
    if (_listener != NULL) _listener->onAuthAborted();
}

void JVrNtlmAuthSession::onUserCredentialsAcquired(const UserCredentials& credentials) {
    VrResult r = createClient(credentials.userName, credentials.password, credentials.domain, _vrNtlmSession);
    if (r.isError()) {
        if (_listener != NULL) _listener->onAuthFailed(r);
        return;
    }
    (void)_vrNtlmSession->setProtoFlag(true);
    respond(VrMemBlock());
}

void JVrNtlmAuthSession::handleChallenge(const VrString& challenge) {
    const size_t n = kSchemeLength;
    const size_t length = challenge.length();
    const unsigned char next = static_cast<unsigned char>(challenge.charAt(n));
    if (!authChallengeHasScheme(challenge, kScheme) || (next != 0 && !isspace(next))) {
        VrString received = challenge.left(n);
        vrLog(3, NULL, NULL, "Mismatch between auth factory and auth session schemes: expected=\"%s\" received=\"%s\"",
              kScheme, received.c_str());
        if (_listener != NULL) _listener->onAuthAborted();
        return;
    }
    if (n + 1 >= length) {
        rejectCredentials();
        return;
    }
    if (_authenticateSent) {
        // A proxy that challenges every authenticate afresh would be asked until the deadline.
        if (_listener != NULL)
            _listener->onAuthFailed(VrResult(VrNetworkError::eAuthError,
                                             "NTLM authentication failed: the proxy challenged the authenticate message again"));
        return;
    }
    VrMemBlock input;
    const char* text = challenge.c_str();
    VrResult r = VrBase64::decode(input, text + n + 1, text + length);
    if (r.isError()) {
        r.appendFormat("Failed to base64-decode the authentication challenge");
        r.setCode(VrNetworkError::eAuthError);
        if (_listener != NULL) _listener->onAuthFailed(r);
        return;
    }
    respond(input);
}

void JVrNtlmAuthSession::respond(const VrMemBlock& input) {
    if (!_vrNtlmSession) {
        // A challenge before the credentials: no message can answer it.
        vrLog(0, NULL, NULL, "_vrNtlmSession is a null pointer !");
        if (_listener != NULL) _listener->onAuthFailed(VrResult(VrNetworkError::eAuthError, "NTLM session error"));
        return;
    }
    VrMemBlock output;
    output.setSensitive(true);
    bool produced = false;
    VrResult r = _vrNtlmSession->nextToken(input, output, produced);
    if (r.isError()) {
        if (_listener != NULL) _listener->onAuthFailed(r);
        return;
    }
    if (!produced) {
        if (_listener != NULL) _listener->onAuthFailed(VrResult(VrNetworkError::eAuthError, "NTLM session error"));
        return;
    }
    VrString encoded;
    encoded.setSensitive(true);
    r = VrBase64::encode(encoded, output.getData(), output.getSize(), 0);
    if (r.isError()) {
        r.appendFormat("Failed to base64-encode authentication response");
        r.setCode(VrNetworkError::eAuthError);
        if (_listener != NULL) _listener->onAuthFailed(r);
        return;
    }
    VrString token;
    token.setSensitive(true);
    token += kScheme;
    token += " ";
    token += encoded;
    if (input.getSize() != 0) _authenticateSent = true;
    if (_listener != NULL) _listener->onAuthToken(token);
}

}  // namespace jinet
}  // namespace sockets
