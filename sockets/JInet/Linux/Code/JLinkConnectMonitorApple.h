#pragma once
// The link monitor of this platform: a thread named "LinkConnectMonitorDispatcher" waits for
// routing and link changes (rtnetlink) and tells the listeners the new link type whenever it
// differs from the last one told, type 0 (no usable default route) included.
#include <memory>
#include "JLinkConnectMonitorBase.h"
#include "VrLinkState.h"

namespace sockets {
namespace jinet {

class JLinkConnectMonitorApple : public JLinkConnectMonitorBase,
                                 public std::enable_shared_from_this<JLinkConnectMonitorApple> {
public:
    // Watches the machine's own routing table and /sys/class/net.
    JLinkConnectMonitorApple();
    // Watches what source tells (tests hand in one of their own).
    explicit JLinkConnectMonitorApple(const std::shared_ptr<vrplatform::ILinkStateSource>& source);
    // Stops the thread and joins it; run on that thread (a listener dropped the last
    // reference), it lets the thread end on its own.
    ~JLinkConnectMonitorApple() override;

    // Reads the source on the caller's thread. Switched off, or when the source cannot tell: a
    // link of type 1.
    bool isLinkConnected(vrint32* linkType) override;

    // Starts the thread; the monitor must be owned by a shared pointer. Does nothing while
    // switched off or when already started.
    void start();
    bool isStarted() const { return _thread != NULL; }

private:
    class DispatchThread;

    std::shared_ptr<vrplatform::ILinkStateSource> _source;
    DispatchThread* _thread;
};

typedef std::shared_ptr<JLinkConnectMonitorApple> JLinkConnectMonitorApplePtr;

// Creates the monitor, installs it into the host and starts it when the host took it.
class JLinkConnectMonitorAppleInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
