#pragma once
// The link monitor of this platform: a thread named "LinkConnectMonitorDispatcher" waits for
// routing and link changes (rtnetlink) and tells the listeners the new link type whenever it
// differs from the last one told, type 0 (no usable default route) included. What that thread
// reads is also the monitor's answer: a question costs an atomic load, not a netlink dump.
#include <atomic>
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

    // The type the dispatcher thread read last; while that thread does not run, or its last read
    // failed, the source is read on the caller's thread. Switched off, or when the source cannot
    // tell: a link of type 1.
    bool isLinkConnected(vrint32* linkType) override;

    // Starts the thread; the monitor must be owned by a shared pointer. Does nothing while
    // switched off or when already started.
    void start();
    bool isStarted() const { return _thread != NULL; }

private:
    class DispatchThread;
    // No answer kept: the source is read on the caller's thread.
    static constexpr int32_t kReadAfresh = -1;

    std::shared_ptr<vrplatform::ILinkStateSource> _source;
    DispatchThread* _thread;
    // Shared with the dispatcher thread, which may outlive the monitor for a moment.
    std::shared_ptr<std::atomic<int32_t> > _current;
};

typedef std::shared_ptr<JLinkConnectMonitorApple> JLinkConnectMonitorApplePtr;

// Creates the monitor, installs it into the host and starts it when the host took it.
class JLinkConnectMonitorAppleInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
