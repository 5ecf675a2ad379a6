#pragma once
// The link monitor (service 407): whether the machine has a usable network link, of what kind,
// and notices to listeners when that changes.
#include <memory>
#include "IJInetService.h"

namespace sockets {
namespace jinet {

// Link types: 0 not connected, 1 Ethernet, 2 wireless, 3 cellular, 4 VPN.
namespace JLinkType {
enum : vrint32 { eNotConnected = 0, eEthernet = 1, eWireless = 2, eCellular = 3, eVpn = 4 };
}

class IJInetLinkConnectListener {
public:
    virtual ~IJInetLinkConnectListener() {}
    // Called on the monitor's thread; hand the work to a thread of your own and return.
    virtual void linkConnectionEstablished(vrint32 linkType) = 0;
    virtual void linkConnectionLost() = 0;
    virtual void defaultRouteChanged() = 0;
};

typedef std::shared_ptr<IJInetLinkConnectListener> IJInetLinkConnectListenerPtr;

class IJInetLinkConnectMonitor : public IJInetService {
public:
    // One entry per owner; adding one already there does nothing.
    virtual void addListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) = 0;
    virtual void removeListener(const std::weak_ptr<IJInetLinkConnectListener>& listener) = 0;
    // Whether a usable link exists; linkType (may be NULL) gets its type.
    virtual bool isLinkConnected(vrint32* linkType) = 0;
};

typedef std::shared_ptr<IJInetLinkConnectMonitor> IJInetLinkConnectMonitorPtr;

}  // namespace jinet
}  // namespace sockets
