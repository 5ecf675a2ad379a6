#include "JLinkConnectMonitorApple.h"

#include <new>
#include <string>
#include "VrLog.h"
#include "VrThread.h"

namespace sockets {
namespace jinet {

// The thread keeps what it uses on its own stack: a listener may drop the last reference to the
// monitor, whose destructor then deletes this object on this very thread.
class JLinkConnectMonitorApple::DispatchThread : public VrThread {
public:
    // known, last: the link as read once the notifications were open, before the thread starts;
    // current: where every read of this thread is kept for the monitor's questions.
    DispatchThread(const std::shared_ptr<vrplatform::ILinkStateSource>& source,
                   const std::weak_ptr<JLinkConnectMonitorApple>& monitor, bool known, int32_t last,
                   const std::shared_ptr<std::atomic<int32_t> >& current)
        : VrThread("LinkConnectMonitorDispatcher"),
          _source(source),
          _monitor(monitor),
          _known(known),
          _last(last),
          _current(current) {}

    VrResult run() override {
        std::shared_ptr<vrplatform::ILinkStateSource> source = _source;
        std::weak_ptr<JLinkConnectMonitorApple> weak = _monitor;
        std::shared_ptr<std::atomic<int32_t> > current = _current;
        bool known = _known;
        int32_t last = _last;
        // Lost notifications (an overrun) count as a change, so no change goes unread.
        while (source->waitForChange()) {
            int32_t type = 0;
            if (!source->readLinkType(type)) {
                current->store(kReadAfresh, std::memory_order_release);
                continue;
            }
            // Kept before anyone is told, so a listener that asks hears the new answer.
            current->store(type, std::memory_order_release);
            if (known && type == last) continue;
            known = true;
            last = type;
            std::shared_ptr<JLinkConnectMonitorApple> monitor = weak.lock();
            if (!monitor) break;
            monitor->notifyLinkConnectionEstablished(type);
        }
        // Nobody keeps the answer current any more.
        current->store(kReadAfresh, std::memory_order_release);
        return VrResult(VrError::eNoError);
    }

private:
    std::shared_ptr<vrplatform::ILinkStateSource> _source;
    std::weak_ptr<JLinkConnectMonitorApple> _monitor;
    const bool _known;
    const int32_t _last;
    std::shared_ptr<std::atomic<int32_t> > _current;
};

JLinkConnectMonitorApple::JLinkConnectMonitorApple()
    : _source(std::make_shared<vrplatform::NetlinkLinkStateSource>()),
      _thread(NULL),
      _current(std::make_shared<std::atomic<int32_t> >(kReadAfresh)) {}

JLinkConnectMonitorApple::JLinkConnectMonitorApple(const std::shared_ptr<vrplatform::ILinkStateSource>& source)
    : _source(source), _thread(NULL), _current(std::make_shared<std::atomic<int32_t> >(kReadAfresh)) {}

JLinkConnectMonitorApple::~JLinkConnectMonitorApple() {
    if (_thread == NULL) return;
    _source->wake();
    if (VrThread::getCurrentThread() != _thread) {
        VrResult joined = _thread->join(30000, false);
        if (joined.isError()) joined.log(2, "JLinkConnectMonitorApple: dispatcher did not end");
    }
    // On its own thread this detaches it; the body returns once the source is woken.
    delete _thread;
    _thread = NULL;
}

bool JLinkConnectMonitorApple::isLinkConnected(vrint32* linkType) {
    if (linkType != NULL) *linkType = JLinkType::eEthernet;
    if (!_enabled || !_source) return true;
    int32_t type = _current->load(std::memory_order_acquire);
    if (type == kReadAfresh && !_source->readLinkType(type)) return true;
    if (linkType != NULL) *linkType = type;
    return type != JLinkType::eNotConnected;
}

void JLinkConnectMonitorApple::start() {
    if (!_enabled) {
        vrLog(1, NULL, NULL, "JLinkConnectMonitorApple: Link monitoring disabled");
        return;
    }
    if (_thread != NULL || !_source) return;
    std::weak_ptr<JLinkConnectMonitorApple> self = weak_from_this();
    if (self.expired()) {
        vrLog(3, NULL, NULL, "JLinkConnectMonitorApple: not owned by a shared pointer, not started");
        return;
    }
    std::string why;
    if (!_source->open(why)) {
        vrLog(2, NULL, NULL, "JLinkConnectMonitorApple: no link notifications: %s", why.c_str());
        return;
    }
    // Read after the notifications are open, so that no change falls between the two.
    int32_t initial = 0;
    bool known = _source->readLinkType(initial);
    DispatchThread* thread = new (std::nothrow) DispatchThread(_source, self, known, initial, _current);
    if (thread == NULL) return;
    _current->store(known ? initial : kReadAfresh, std::memory_order_release);
    VrResult started = thread->start();
    if (started.isError()) {
        _current->store(kReadAfresh, std::memory_order_release);
        started.log(2, "JLinkConnectMonitorApple: dispatcher not started");
        delete thread;
        return;
    }
    _thread = thread;
}

VrResultCode JLinkConnectMonitorAppleInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    JLinkConnectMonitorApplePtr monitor(new (std::nothrow) JLinkConnectMonitorApple());
    if (!monitor) return VrError::eNoMemory;
    VrResultCode code = host->installService(monitor);
    if (code == VrError::eNoError) monitor->start();
    return code;
}

}  // namespace jinet
}  // namespace sockets
