/*
 * Keeps a set of weakly held listeners and tells them when a link of some type comes up.
 * Monitoring starts switched on; setConfig stores the configuration and reads the switch from
 * storage, and the value then stays until readEnabled runs again. The mutex guards the listener
 * set, while the switch is atomic and is read without it.
 */
#include "JLinkConnectMonitorBase.h"

#include <vector>
#include "JInetConfig.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

JLinkConnectMonitorBase::JLinkConnectMonitorBase() : _config(NULL), _enabled(true) {}

JLinkConnectMonitorBase::~JLinkConnectMonitorBase() {
    std::set<std::weak_ptr<IJInetLinkConnectListener>, std::owner_less<std::weak_ptr<IJInetLinkConnectListener> > >
        listeners;
    {
        // The set is swapped into a local one declared outside this block, so the entries are
        // released after the lock is.
        VrScopedLock hold(_mutex);
        listeners.swap(_listeners);
    }
}

void JLinkConnectMonitorBase::addListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) {
    VrScopedLock hold(_mutex);
    _listeners.insert(listener);
}

void JLinkConnectMonitorBase::removeListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) {
    VrScopedLock hold(_mutex);
    // The set orders entries by owner and not by address, so a listener that has already expired
    // can still be found and removed.
    _listeners.erase(listener);
}

size_t JLinkConnectMonitorBase::listenerCount() {
    VrScopedLock hold(_mutex);
    return _listeners.size();
}

void JLinkConnectMonitorBase::setConfig(JInetConfig* config) {
    _config = config;
    readEnabled();
}

void JLinkConnectMonitorBase::readEnabled() {
    bool enabled = true;
    std::shared_ptr<VrClearEntry> node;
    if (_config != NULL) node = _config->getStorageNodes().openLinkMonitorNode();
    if (node) {
        vrint32 disable = 0;
        node->getInt32("DisableLinkMonitor", disable, 0);
        // Any value other than 0 switches monitoring off; without a configuration or a node it
        // stays on.
        enabled = disable == 0;
    }
    _enabled = enabled;
    vrLog(1, NULL, NULL, "Link Connect Monitoring is %s", enabled ? "Enabled" : "Disabled");
}

const char* JLinkConnectMonitorBase::linkTypeName(vrint32 linkType) {
    switch (linkType) {
    case JLinkType::eNotConnected:
        return "Not connected";
    case JLinkType::eEthernet:
        return "Ethernet";
    case JLinkType::eWireless:
        return "Wireless";
    case JLinkType::eCellular:
        return "Cellular";
    case JLinkType::eVpn:
        return "VPN";
    default:
        return "Unknown";
    }
}

void JLinkConnectMonitorBase::notifyLinkConnectionEstablished(vrint32 linkType) {
    if (!_enabled) return;
    std::vector<std::weak_ptr<IJInetLinkConnectListener> > listeners;
    {
        VrScopedLock hold(_mutex);
        vrLog(1, NULL, NULL, "LinkConnectNotify: connection established [%s]", linkTypeName(linkType));
        listeners.assign(_listeners.begin(), _listeners.end());
    }
    for (const auto& weak : listeners) {
        // The locked pointer keeps the listener alive during its call. Expired entries are passed
        // over but stay in the set.
        IJInetLinkConnectListenerPtr listener = weak.lock();
        if (listener) listener->linkConnectionEstablished(linkType);
    }
}

}  // namespace jinet
}  // namespace sockets
