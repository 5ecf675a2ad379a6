/*
 * Holds what the authentication schemes share: matching a challenge to a scheme, and the session's
 * traffic between credentials source and listener. A session is initialised first, because the
 * keys it uses to request, cancel or forget credentials are built from the proxy and the realm.
 * The source's failures and cancellations pass through to the listener, if one is set.
 */
#include "JAuthBase.h"

#include <cstring>

#include "VrLog.h"

namespace sockets {
namespace jinet {

bool authChallengeHasScheme(const VrString& challenge, const char* scheme) {
    return challenge.compareIgnoreCase(scheme, strlen(scheme)).getCode() == VrStatus::eEqualTo;
}


const char* authTypeLogName(vruint32 authType) {
    switch (authType) {
        case JAuthType::eBasic: return "Basic";
        case JAuthType::eDigest: return "Digest";
        case JAuthType::eNtlm: return "NTLM";
        case JAuthType::eKerberos: return "Kerberos";
        case JAuthType::eNegotiate: return "Negotiate";
        default: return "";
    }
}

// Expects a single kind, not a mask: logon and user combined give "unknown".
const char* credentialKindName(vruint32 credentialKind) {
    switch (credentialKind) {
        case JCredentialKind::eLogon: return "logon";
        case JCredentialKind::eUser: return "user";
        default: return "unknown";
    }
}

bool JAuthFactoryBase::supportsScheme(const VrString& challenge) { return authChallengeHasScheme(challenge, getSchemeName()); }

// The proxy is stored before the scheme check, since proxyKey reads it.
VrResult JAuthSessionBase::init(const VrString& proxy, const VrString& challenge) {
    _proxy = proxy;
    if (!authChallengeHasScheme(challenge, getSchemeName()))
        return VrResult(VrError::eBadProtocol, "%s auth not supported", getSchemeName());
    return parseChallenge(challenge);
}

CredentialsKey JAuthSessionBase::realmKey() { return CredentialsKey(getCredentialsName(), getRealm()); }

CredentialsKey JAuthSessionBase::proxyKey() { return CredentialsKey(getCredentialsName(), _proxy); }

// Scheduler and context are stored first because the source may answer inside getCredentials. The
// timeout argument is not used, and a missing source is reported through the listener like any
// other failure.
void JAuthSessionBase::requestCredentials(jscheduler::IScheduler* scheduler, vruint32, void* context) {
    _scheduler = scheduler;
    _context = context;
    if (!_credentialsSource) {
        onCredentialsFailed(VrResult(VrError::eNotInitialized, "No credentials source"));
        return;
    }
    _credentialsSource->getCredentials(realmKey(), proxyKey(), this);
}

// Passes the same keys and listener as the request, with the scheduler stored there.
void JAuthSessionBase::cancelCredentials() {
    if (_credentialsSource) _credentialsSource->cancelAcquisition(realmKey(), proxyKey(), _scheduler, this);
}

void JAuthSessionBase::onCredentialsCancelled() {
    if (_listener != NULL) _listener->onAuthAborted();
}

void JAuthSessionBase::onCredentialsFailed(const VrResult& result) {
    if (_listener != NULL) _listener->onAuthFailed(VrResult(result));
}

void JAuthSessionBase::handleCredentialsTimeout() {
    vrLog(3, NULL, NULL, "%s: unexpected credentials timeout",
          "virtual void sockets::jinet::JAuthSessionBase::handleCredentialsTimeout()");
    if (_listener != NULL) _listener->onAuthTimeout();
}

// Forgetting comes before the report, so a new request made from within the listener's callback
// already runs after it.
void JAuthSessionBase::rejectCredentials() {
    if (_credentialsSource) _credentialsSource->forgetCredentials(realmKey(), proxyKey());
    if (_listener != NULL)
        _listener->onAuthFailed(
            VrResult(VrError::eNoAccess, "Invalid user credentials for %s authentication", getSchemeName()));
}

}  // namespace jinet
}  // namespace sockets
