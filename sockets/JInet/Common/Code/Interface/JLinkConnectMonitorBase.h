#pragma once
// What every link monitor shares: the listener set, the switch "DisableLinkMonitor" read from
// the "/LinkMonitor" node, and the notification of a link type.
#include <atomic>
#include <memory>
#include <set>
#include "IJInetLinkConnectMonitor.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JInetConfig;

class JLinkConnectMonitorBase : public IJInetLinkConnectMonitor, private VrNoncopyable {
public:
    JLinkConnectMonitorBase();
    ~JLinkConnectMonitorBase() override;

    vrint32 getServiceId() override { return JInetServiceId::eLinkMonitor; }
    void addListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) override;
    void removeListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) override;

    // Keeps the configuration and reads the switch; the configuration calls it when it takes the
    // monitor.
    virtual void setConfig(JInetConfig* config);
    bool isMonitoringEnabled() const { return _enabled.load(); }

    // Tells every live listener (nothing while switched off). The listeners are called on a copy
    // of the set, outside _mutex: a listener may add or remove listeners, or drop the monitor.
    void notifyLinkConnectionEstablished(vrint32 linkType);

    // The link type's name in the log: "Not connected", "Ethernet", ..., "Unknown".
    static const char* linkTypeName(vrint32 linkType);
    // How many entries the set holds, live or not.
    size_t listenerCount();

protected:
    void readEnabled();

    JInetConfig* _config;
    std::atomic<bool> _enabled;
    VrThreadMutex _mutex;
    std::set<std::weak_ptr<IJInetLinkConnectListener>, std::owner_less<std::weak_ptr<IJInetLinkConnectListener> > >
        _listeners;
};

typedef std::shared_ptr<JLinkConnectMonitorBase> JLinkConnectMonitorBasePtr;

}  // namespace jinet
}  // namespace sockets
