/*
 * Answers credential requests inside the call itself, on the caller's thread, so a listener hears
 * its result before the request returns. Both request methods end in getCredentials, which counts
 * the request and picks success or failure from failWith. The function template points an
 * authenticator at a proxy and its challenge and hands it such a source. The counters are plain
 * integers without a lock, so requests and checks from several threads need outside
 * synchronisation.
 */
#pragma once
// Proxy authentication in connection tests: a credentials source that always answers with the
// same user credentials (or always fails), and Basic and NTLM authenticators over it, as the
// plan builder would set them up for a proxy that answers 407.
#include <memory>
#include <string>
#include <vector>

#include "JBasicAuth.h"
#include "JCredentials.h"
#include "JVrNtlmAuth.h"

namespace vrtest {

class FixedCredentialsSource : public sockets::jinet::ICredentialsSource {
public:
    FixedCredentialsSource(const std::string& domain, const std::string& user, const std::string& password)
        : _credentials(domain.c_str(), user.c_str(), password.c_str()) {}

    bool hasCredentials(const sockets::jinet::CredentialsKey&, const sockets::jinet::CredentialsKey&) override {
        return true;
    }
    // The listener is used unchecked, so it must not be null. failWith is read anew on each call:
    // 0 delivers the stored credentials, and another value is passed on as the failure code.
    void getCredentials(const sockets::jinet::CredentialsKey&, const sockets::jinet::CredentialsKey&,
                        sockets::jinet::IAcquireCredentialsListener* listener) override {
        ++asked;
        if (failWith != 0)
            listener->onCredentialsFailed(VrResult(failWith, "No credentials here"));
        else
            listener->onUserCredentialsAcquired(_credentials);
    }
    // Locking the weak pointer keeps the listener alive through the callback; an expired one gets
    // no answer and leaves asked unchanged.
    void acquireCredentials(const sockets::jinet::CredentialsKey& realm, const sockets::jinet::CredentialsKey& proxy,
                            sockets::jscheduler::IScheduler*, vruint32,
                            const std::weak_ptr<sockets::jinet::IAcquireCredentialsListener>& listener) override {
        auto held = listener.lock();
        if (held) getCredentials(realm, proxy, held.get());
    }
    void cancelAcquisition(const sockets::jinet::CredentialsKey&, const sockets::jinet::CredentialsKey&,
                           sockets::jscheduler::IScheduler*, sockets::jinet::IAcquireCredentialsListener*) override {
        ++cancelled;
    }
    void forgetCredentials(const sockets::jinet::CredentialsKey&, const sockets::jinet::CredentialsKey&) override {
        ++forgotten;
    }

    int asked = 0, cancelled = 0, forgotten = 0;
    VrResultCode failWith = 0;

private:
    sockets::jinet::UserCredentials _credentials;
};

template <class Authenticator>
std::shared_ptr<Authenticator> proxyAuthenticator(const std::string& proxy, const std::string& challenge,
                                                  const std::shared_ptr<sockets::jinet::ICredentialsSource>& source) {
    auto factory = std::make_shared<Authenticator>();
    factory->setTarget(proxy.c_str(), challenge.c_str());
    // 407 is a proxy's demand for credentials; an origin server sends 401.
    factory->setAuthStatus(407);
    factory->setCredentialsSource(source);
    return factory;
}

}  // namespace vrtest
