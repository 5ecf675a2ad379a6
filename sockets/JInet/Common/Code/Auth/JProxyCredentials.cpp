#include "JProxyCredentials.h"

#include <cctype>
#include <cstdlib>
#include <new>
#include <string>

#include "JDnsUtil.h"
#include "VrLog.h"
#include "VrMutex.h"

namespace sockets {
namespace jinet {

namespace {

// The host as the proxy's display text names it: a literal printed back, a name in lower case.
VrString canonicalHost(const std::string& host) {
    jscheduler::IPV4 v4 = 0;
    if (jscheduler::JDnsUtil::parseIpv4Address(host.c_str(), v4).getCode() == VrError::eNoError)
        return jscheduler::JDnsUtil::ipv4ToString(v4);
    jscheduler::IPV6 v6;
    if (jscheduler::JDnsUtil::parseIpv6Address(host.c_str(), v6).getCode() == VrError::eNoError)
        return jscheduler::JDnsUtil::ipv6ToString(v6);
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return VrString(lower.c_str());
}

// "host : port" back into host and port; false when it does not read so.
bool splitProxyText(const VrString& text, std::string& host, vruint16& port) {
    std::string value(text.c_str());
    size_t mark = value.rfind(" : ");
    if (mark == std::string::npos) return false;
    host = value.substr(0, mark);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string portText = value.substr(mark + 3);
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long number = strtol(portText.c_str(), NULL, 10);
    if (number < 1 || number > 65535) return false;
    port = static_cast<vruint16>(number);
    return true;
}

}  // namespace

JEnvironmentProxyCredentials::JEnvironmentProxyCredentials() : _loaded(false) {}

JEnvironmentProxyCredentials& JEnvironmentProxyCredentials::instance() {
    static JEnvironmentProxyCredentials* holder = new JEnvironmentProxyCredentials();
    return *holder;
}

void JEnvironmentProxyCredentials::_loadLocked(const vrplatform::EnvironmentReader& reader) {
    _loaded = true;
    vrplatform::SystemProxySettings settings;
    std::vector<vrplatform::ProxyCredentials> found;
    vrplatform::readEnvironmentProxySettings(reader, settings, &found);
    for (const vrplatform::ProxyCredentials& entry : found) _addLocked(entry);
}

void JEnvironmentProxyCredentials::_addLocked(const vrplatform::ProxyCredentials& entry) {
    if (entry.user.empty() || entry.port == 0) return;
    VrString host = canonicalHost(entry.host);
    for (const Entry& held : _entries)
        if (held.port == entry.port && held.host == host) return;
    try {
        Entry added;
        added.host = host;
        added.port = entry.port;
        added.credentials = UserCredentials(VrString(""), VrString(entry.user.c_str()), VrString(entry.password.c_str()));
        added.refused = false;
        _entries.push_back(added);
    } catch (const std::bad_alloc&) {
    }
}

void JEnvironmentProxyCredentials::add(const vrplatform::ProxyCredentials& entry) {
    VrScopedLock hold(_mutex);
    if (!_loaded) _loadLocked([](const char* name) -> const char* { return getenv(name); });
    _addLocked(entry);
}

// The entry held for "host:port", loading the environment first; NULL when none. Under _mutex.
JEnvironmentProxyCredentials::Entry* JEnvironmentProxyCredentials::_entryLocked(const VrString& proxyText) {
    std::string host;
    vruint16 port = 0;
    if (!splitProxyText(proxyText, host, port)) return NULL;
    VrString wanted = canonicalHost(host);
    if (!_loaded) _loadLocked([](const char* name) -> const char* { return getenv(name); });
    for (Entry& held : _entries)
        if (held.port == port && held.host == wanted) return &held;
    return NULL;
}

bool JEnvironmentProxyCredentials::find(const VrString& proxyText, UserCredentials& out) {
    VrScopedLock hold(_mutex);
    Entry* held = _entryLocked(proxyText);
    if (held == NULL || held->refused) return false;
    out = held->credentials;
    return true;
}

bool JEnvironmentProxyCredentials::refuse(const VrString& proxyText, VrString& proxyForLog) {
    VrScopedLock hold(_mutex);
    Entry* held = _entryLocked(proxyText);
    if (held == NULL || held->refused) return false;
    held->refused = true;
    const bool v6 = held->host.find(":") != VrString::npos;
    proxyForLog.format(v6 ? "[%s]:%hu" : "%s:%hu", held->host.c_str(), held->port);
    return true;
}

void JEnvironmentProxyCredentials::reload(const vrplatform::EnvironmentReader& reader) {
    VrScopedLock hold(_mutex);
    _entries.clear();
    _loadLocked(reader);
}

size_t JEnvironmentProxyCredentials::size() {
    VrScopedLock hold(_mutex);
    if (!_loaded) _loadLocked([](const char* name) -> const char* { return getenv(name); });
    return _entries.size();
}

bool JEnvironmentCredentialsStore::hasCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) {
    UserCredentials found;
    if (JEnvironmentProxyCredentials::instance().find(proxyKey.scope, found)) return true;
    return _inner->hasCredentials(realmKey, proxyKey);
}

void JEnvironmentCredentialsStore::getCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                                  IAcquireCredentialsListener* listener) {
    UserCredentials found;
    if (JEnvironmentProxyCredentials::instance().find(proxyKey.scope, found)) {
        if (listener != NULL) listener->onUserCredentialsAcquired(found);
        return;
    }
    _inner->getCredentials(realmKey, proxyKey, listener);
}

void JEnvironmentCredentialsStore::acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                                      jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                                      const std::weak_ptr<IAcquireCredentialsListener>& listener) {
    UserCredentials found;
    if (JEnvironmentProxyCredentials::instance().find(proxyKey.scope, found)) {
        std::shared_ptr<IAcquireCredentialsListener> strong = listener.lock();
        if (strong) strong->onUserCredentialsAcquired(found);
        return;
    }
    _inner->acquireCredentials(realmKey, proxyKey, scheduler, timeoutMs, listener);
}

void JEnvironmentCredentialsStore::cancelAcquisition(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                                     jscheduler::IScheduler* scheduler,
                                                     IAcquireCredentialsListener* listener) {
    _inner->cancelAcquisition(realmKey, proxyKey, scheduler, listener);
}

void JEnvironmentCredentialsStore::forgetCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) {
    VrString proxy;
    if (JEnvironmentProxyCredentials::instance().refuse(proxyKey.scope, proxy)) {
        vrLog(1, NULL, NULL, "Proxy %s refused the credentials from the environment", proxy.c_str());
        return;
    }
    // Theirs refused, the proxy is asked with the store's own, forgotten when refused so that the
    // user is asked again.
    _inner->forgetCredentials(realmKey, proxyKey);
}

}  // namespace jinet
}  // namespace sockets
