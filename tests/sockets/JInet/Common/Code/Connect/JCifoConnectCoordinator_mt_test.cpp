// Staggered coordinators on three scheduler threads sharing one configuration's connect
// semaphore (two units): two hold the units on silent servers, the third waits; it gives up with
// "Too many connects" when its time-out comes first, and otherwise starts on its own thread once
// a unit is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "JAsyncSemaphore.h"
#include "JConnectTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

JConnectionSpecPtr directSpec(vrint32 protocol, vruint16 port) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eDirect;
    spec->protocol = protocol;
    spec->targetPort = port;
    return spec;
}

// One coordinator on its own scheduler thread; cancel() asks that thread to cancel it.
class Worker : public ISocketConnectionListener {
public:
    Worker(JInetConfig* config, ISpecCompiler* compiler, const JConnectionSpecPtr& spec, vruint32 timeoutMs)
        : _thread([=] { run(config, compiler, spec, timeoutMs); }) {}
    ~Worker() {
        _stop = true;
        _thread.join();
    }

    void onCoordinatorConnected(const JSocketPtr&, vruint32 index) override { report(VrError::eNoError, index); }
    void handleConnectionFailed(VrResultCode code, vrint32 index) override { report(code, index); }

    void cancel() { _cancel = true; }
    bool waitReport(int limitMs) {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::milliseconds(limitMs), [this] { return _reports > 0; });
    }
    int reports() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _reports;
    }
    VrResultCode code() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _code;
    }
    // The report came on this worker's own thread.
    bool reportedOnOwnThread() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _reportThread == _thread.get_id();
    }

private:
    void run(JInetConfig* config, ISpecCompiler* compiler, const JConnectionSpecPtr& spec, vruint32 timeoutMs) {
        JScheduler scheduler;
        JCifoConnectCoordinatorPtr coordinator;
        if (JCifoConnectCoordinator::create(coordinator).isError()) return;
        coordinator->setLogPrefix("mt");
        coordinator->setSpecCompiler(compiler);
        coordinator->setConfig(config);
        coordinator->setListener(this);
        coordinator->setConnSpec(spec);
        coordinator->setAddresses({vrtest::ipv4Address("127.0.0.1"), vrtest::ipv4Address("127.0.0.2")}, 0);
        coordinator->start(&scheduler, timeoutMs);
        bool cancelled = false;
        while (!_stop) {
            scheduler.runOnce(5);
            if (_cancel && !cancelled) {
                cancelled = true;
                coordinator->cancel();
            }
        }
        coordinator->cancel();
        coordinator.reset();
    }
    void report(VrResultCode code, vrint32) {
        std::lock_guard<std::mutex> hold(_mutex);
        ++_reports;
        _code = code;
        _reportThread = std::this_thread::get_id();
        _changed.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    int _reports = 0;
    VrResultCode _code = 0;
    std::thread::id _reportThread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _cancel{false};
    std::thread _thread;
};

bool waitFor(const std::function<bool()>& done, int limitMs = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling a condition, not timing
    }
    return true;
}

}  // namespace

TEST(JCifoConnectCoordinatorMt, ThirdWaitsForAUnit) {
    vrtest::TlsNginxRig rig(16);
    // Silent: TCP completes, the TLS handshake is never answered, so the first two hold their units.
    vrtest::SilentListener silent1("127.0.0.1", 0);
    ASSERT_TRUE(silent1.ok());
    vrtest::SilentListener silent2("127.0.0.2", silent1.port());
    // The third connects at once (a plan of one TCP stage) to another pair.
    vrtest::SilentListener open1("127.0.0.1", 0);
    ASSERT_TRUE(open1.ok());
    vrtest::SilentListener open2("127.0.0.2", open1.port());
    JInetProtocolJedi jedi(false);
    JAsyncSemaphorePtr semaphore = rig.config.getConnectSemaphore();
    ASSERT_TRUE(semaphore);
    vrtest::LogCapture log;

    Worker first(&rig.config, &rig.https, directSpec(JProtocolId::eHttps, silent1.port()), 60000);
    Worker second(&rig.config, &rig.https, directSpec(JProtocolId::eHttps, silent1.port()), 60000);
    ASSERT_TRUE(waitFor([&] { return semaphore->getCount() == 0; }));

    {
        // Its time-out comes first.
        Worker third(&rig.config, &jedi, directSpec(JProtocolId::eJedi, open1.port()), 300);
        ASSERT_TRUE(third.waitReport(10000));
        EXPECT_EQ(VrError::eTimeout, third.code());
        EXPECT_TRUE(log.has(2, "mt: Too many connects"));
    }
    EXPECT_EQ(0u, semaphore->getWaiterCount());

    Worker third(&rig.config, &jedi, directSpec(JProtocolId::eJedi, open1.port()), 30000);
    ASSERT_TRUE(waitFor([&] { return semaphore->getWaiterCount() == 1; }));
    EXPECT_EQ(0, third.reports());
    first.cancel();
    ASSERT_TRUE(third.waitReport(10000));
    EXPECT_EQ(VrError::eNoError, third.code());
    EXPECT_TRUE(third.reportedOnOwnThread());
    EXPECT_EQ(0, first.reports());
    EXPECT_EQ(0, second.reports());
    second.cancel();
    // Every unit comes back once the attempts are over.
    ASSERT_TRUE(waitFor([&] { return semaphore->getCount() == 2; }));
}
