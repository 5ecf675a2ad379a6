/*
 * Turns a proxy's Basic challenge into a realm, and a user name with its password into one token
 * for the listener. The realm is kept in the session when the challenge is parsed, while the token
 * is built only once credentials arrive. Logon credentials come without a name or password to
 * encode, so they abort the attempt instead.
 */
#include "JBasicAuth.h"

#include "VrBase64.h"

namespace sockets {
namespace jinet {

IAuthSessionPtr JBasicAuthenticator::createSession() { return createSessionOf<JBasicAuthSession>(); }

VrResult JBasicAuthSession::parseChallenge(const VrString& challenge) {
    if (!authChallengeHasScheme(challenge, JBasicAuthenticator::kSchemeName))
        return VrResult(VrError::eBadProtocol, "Basic auth not supported");
    _realm = "unspecified realm";
    const size_t length = challenge.length();
    const size_t at = length > 6 ? challenge.find("realm", 6) : VrString::npos;
    if (at != VrString::npos && at + 5 < length) {
        const size_t open = challenge.find("\"", at + 5);
        if (open != VrString::npos && open + 1 < length) {
            const size_t close = challenge.find("\"", open + 1);
            // For Basic realm="abc" the word is found at 6, open is 12 and close 16, so the realm
            // is the 3 characters from 13.
            if (close != VrString::npos && close > open + 1) _realm = challenge.substr(open + 1, close - open - 1);
        }
    }
    return VrResult(VrError::eNoError);
}

void JBasicAuthSession::onLogonCredentialsAcquired() {
    if (_listener != NULL) _listener->onAuthAborted();
}

void JBasicAuthSession::onUserCredentialsAcquired(const UserCredentials& credentials) {
    // The bytes of the texts as they are (UTF-8 for anything beyond ASCII).
    VrString pair;
    pair.setSensitive(true);
    pair += credentials.userName;
    pair += ":";
    pair += credentials.password;
    VrString encoded;
    encoded.setSensitive(true);
    (void)VrBase64::encode(encoded, pair.c_str(), pair.length(), 0);
    VrString token;
    token.setSensitive(true);
    token += "Basic ";
    token += encoded;
    if (_listener != NULL) _listener->onAuthToken(token);
}

void JBasicAuthSession::handleChallenge(const VrString&) { rejectCredentials(); }

}  // namespace jinet
}  // namespace sockets
