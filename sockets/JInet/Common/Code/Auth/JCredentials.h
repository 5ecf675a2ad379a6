#pragma once
// The vocabulary of proxy credentials: the key credentials are kept under, the credentials
// themselves, the sources that hand them out, the listener that receives them and the dialog an
// embedding application supplies to ask the user.
#include <memory>
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {
class IScheduler;
}

namespace jinet {

class JInetConfig;

// {scheme's credentials name, realm or proxy text}. The proxy key {name, "host : port"} is the
// one credentials are bound to; the realm key only names the dialog.
struct CredentialsKey {
    CredentialsKey() {}
    CredentialsKey(const VrString& name_, const VrString& scope_) : name(name_), scope(scope_) {}

    // Name first, then scope, each in byte order.
    bool operator<(const CredentialsKey& other) const;
    bool operator==(const CredentialsKey& other) const { return name == other.name && scope == other.scope; }
    bool operator!=(const CredentialsKey& other) const { return !(*this == other); }
    bool isValid() const { return name.length() != 0; }

    // The key the dialog shows: the realm key when it names a realm; otherwise the proxy key when
    // both name one scheme; otherwise the realm key.
    static const CredentialsKey& dialogKey(const CredentialsKey& realmKey, const CredentialsKey& proxyKey);

    VrString name;
    VrString scope;
};

// Every field stays marked sensitive, whatever is assigned to it, so its bytes are wiped when
// released.
struct UserCredentials {
    UserCredentials() { markSensitive(); }
    UserCredentials(const VrString& domain_, const VrString& userName_, const VrString& password_)
        : domain(domain_), userName(userName_), password(password_) {
        markSensitive();
    }
    UserCredentials(const UserCredentials& other)
        : domain(other.domain), userName(other.userName), password(other.password) {
        markSensitive();
    }
    UserCredentials& operator=(const UserCredentials& other) {
        domain = other.domain;
        userName = other.userName;
        password = other.password;
        markSensitive();
        return *this;
    }
    bool operator==(const UserCredentials& other) const {
        return domain == other.domain && userName == other.userName && password == other.password;
    }
    void markSensitive() {
        domain.setSensitive(true);
        userName.setSensitive(true);
        password.setSensitive(true);
    }

    VrString domain;
    VrString userName;
    VrString password;
};

// Receives the answer of a credentials source.
class IAcquireCredentialsListener {
public:
    virtual ~IAcquireCredentialsListener() {}
    virtual void onLogonCredentialsAcquired() = 0;
    virtual void onUserCredentialsAcquired(const UserCredentials& credentials) = 0;
    virtual void onCredentialsCancelled() = 0;
    virtual void onCredentialsFailed(const VrResult& result) = 0;
    virtual void handleCredentialsTimeout() = 0;
};

typedef std::shared_ptr<IAcquireCredentialsListener> IAcquireCredentialsListenerPtr;

class ICredentialsSource {
public:
    virtual ~ICredentialsSource() {}
    virtual bool hasCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) = 0;
    // Answers through the listener before it returns.
    virtual void getCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                IAcquireCredentialsListener* listener) = 0;
    // Answers at once when it can, else later on the scheduler (whose thread this is), asking
    // the user when needed; the listener hears exactly one answer unless it is withdrawn.
    virtual void acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                    jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                    const std::weak_ptr<IAcquireCredentialsListener>& listener) = 0;
    // Withdraws the listener's waiting request; nobody is told.
    virtual void cancelAcquisition(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                   jscheduler::IScheduler* scheduler, IAcquireCredentialsListener* listener) = 0;
    virtual void forgetCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) = 0;
};

typedef std::shared_ptr<ICredentialsSource> ICredentialsSourcePtr;

// The credentials dialog of the embedding application.
class ICredentialsUI {
public:
    virtual ~ICredentialsUI() {}
    // Shows the dialog for key and blocks until the user answers: 2000 accepted (credentials and
    // remember filled in), 2028 cancelled, anything else a failure.
    virtual VrResult acquireCredentials(const CredentialsKey& key, UserCredentials& credentials, bool& remember) = 0;
    // Any thread: closes a dialog being shown.
    virtual void cancelAcquisition() = 0;
};

typedef std::shared_ptr<ICredentialsUI> ICredentialsUIPtr;

// The store of the credentials users typed.
class IUserCredentialsStore : public ICredentialsSource {
public:
    virtual void setCredentialsUI(const ICredentialsUIPtr& ui) = 0;
    virtual void setConfig(JInetConfig* config) = 0;
    virtual void load() = 0;
    virtual void reload() = 0;
    virtual void shutdown() = 0;
};

typedef std::shared_ptr<IUserCredentialsStore> IUserCredentialsStorePtr;

}  // namespace jinet
}  // namespace sockets
