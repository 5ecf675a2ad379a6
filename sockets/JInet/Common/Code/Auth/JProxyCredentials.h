#pragma once
// Proxy credentials given in the environment ("http_proxy=http://user:password@host:port", as
// curl reads them): held in memory for the run, each bound to its proxy's host and port alone,
// and never stored, logged or put in a record. JEnvironmentCredentialsStore answers for those
// proxies in front of the store of typed credentials and leaves every other proxy to it.
// Nobody can correct them during the run, so they are offered once: once their proxy refused
// them they are no longer found, and an account that locks after a few failures stays open.
#include <list>
#include <memory>

#include "JCredentials.h"
#include "VrMutex.h"
#include "VrSystemProxySettings.h"

namespace sockets {
namespace jinet {

class JEnvironmentProxyCredentials {
public:
    // The process's holder; the environment is read on first use.
    static JEnvironmentProxyCredentials& instance();

    // Adds the entry unless one for the same proxy is held (the first one stays).
    void add(const vrplatform::ProxyCredentials& entry);
    // The credentials bound to the proxy text "host : port" (IPv6 in brackets); false when none
    // or when that proxy refused them.
    bool find(const VrString& proxyText, UserCredentials& out);
    // The proxy refused its credentials: they are not found again for the run. True when it had
    // some not refused before, with the proxy as "host:port" for the log.
    bool refuse(const VrString& proxyText, VrString& proxyForLog);
    // Drops everything and reads the proxy variables through the reader (tests).
    void reload(const vrplatform::EnvironmentReader& reader);
    size_t size();

private:
    struct Entry {
        VrString host;  // a literal in its printed form, a name in lower case
        vruint16 port;
        UserCredentials credentials;
        bool refused;
    };

    JEnvironmentProxyCredentials();
    void _addLocked(const vrplatform::ProxyCredentials& entry);
    Entry* _entryLocked(const VrString& proxyText);
    void _loadLocked(const vrplatform::EnvironmentReader& reader);

    VrThreadMutex _mutex;
    std::list<Entry> _entries;
    bool _loaded;
};

// The environment's credentials for their proxies, everything else from the inner store.
class JEnvironmentCredentialsStore : public IUserCredentialsStore {
public:
    explicit JEnvironmentCredentialsStore(const IUserCredentialsStorePtr& inner) : _inner(inner) {}

    bool hasCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) override;
    void getCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                        IAcquireCredentialsListener* listener) override;
    void acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                            jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                            const std::weak_ptr<IAcquireCredentialsListener>& listener) override;
    void cancelAcquisition(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                           jscheduler::IScheduler* scheduler, IAcquireCredentialsListener* listener) override;
    // Credentials from the environment that their proxy refused are not offered again in the
    // run (logged once, without user or password); any other refusal is the store's to forget.
    void forgetCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) override;
    void setCredentialsUI(const ICredentialsUIPtr& ui) override { _inner->setCredentialsUI(ui); }
    void setConfig(JInetConfig* config) override { _inner->setConfig(config); }
    void load() override { _inner->load(); }
    void reload() override { _inner->reload(); }
    void shutdown() override { _inner->shutdown(); }

    const IUserCredentialsStorePtr& getInner() const { return _inner; }

private:
    IUserCredentialsStorePtr _inner;
};

}  // namespace jinet
}  // namespace sockets
