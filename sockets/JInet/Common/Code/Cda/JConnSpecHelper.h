#pragma once
// The proxy credentials stored for a connection spec: those the user gave for its proxy and
// authentication scheme, looked up in the credentials store. Kept in sensitive strings.
#include "JAuthProvider.h"
#include "JConnectionSpec.h"
#include "JCredentials.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JConnSpecHelper : private VrNoncopyable {
public:
    explicit JConnSpecHelper(const JConnectionSpecPtr& spec);

    // True when credentials are held: at once when they are already; false for a spec whose
    // credential kind is not "user" or without a store; else the store's entry for the scheme's
    // name and the proxy's "host : port" text (the realm of a Basic challenge names the dialog).
    bool acquireCredentials(const JAuthProviderPtr& provider);
    const UserCredentials& credentials() const { return _credentials; }

private:
    JConnectionSpecPtr _spec;
    UserCredentials _credentials;
    bool _hasCredentials;
};

}  // namespace jinet
}  // namespace sockets
