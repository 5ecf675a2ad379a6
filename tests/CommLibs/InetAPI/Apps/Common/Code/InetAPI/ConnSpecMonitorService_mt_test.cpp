// Connection-spec monitor: JEDI specs become the last record and reach the living listeners on
// the pool thread, one after the other; other protocols change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ConnSpecMonitorService.h"
#include "VrLog.h"

using namespace InetAPI;
using namespace sockets::jinet;

namespace {

// Feeds connection specs to a ConnSpecMonitorService and checks what its listeners saw on another
// thread. publicSpec builds the input, notify hands it over, and the listener stores each spec
// with the text naming the thread it came on. Delivery is asynchronous, so a test blocks in
// waitCount before it reads the vectors. The monitor is reset before the final counts, so that a
// surplus delivery would show in them.
class RecordingListener : public IConnSpecMonitorListener {
public:
    VrResult onConnectionSpec(const SerializableConnectionSpecPtr& spec) override {
        VrBoundedString thread;
        vrLogGetThreadText(thread);
        std::lock_guard<std::mutex> hold(_mutex);
        specs.push_back(spec);
        threads.push_back(thread.c_str());
        _changed.notify_all();
        return VrResult(VrError::eSomeError);  // not examined
    }
    // False if fewer than n specs have come within 10 seconds. The predicate is tested under the
    // mutex before any wait, so deliveries made before the call count too.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::seconds(10), [&] { return specs.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(_mutex);
        return specs.size();
    }

    // The tests read these without the mutex, so index them only after waitCount has covered every
    // notify made so far; a later push_back may move the elements.
    std::vector<SerializableConnectionSpecPtr> specs;
    std::vector<std::string> threads;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

ConnectionSpecPtr publicSpec(vrint32 protocol, vruint16 port) {
    JConnectionSpec spec;
    spec.connectionType = JConnectionType::eDirect;
    spec.protocol = protocol;
    spec.targetPort = port;
    return ConnectionSpec::fromJConnectionSpec(spec);
}

}  // namespace

TEST(ConnSpecMonitorService, JediSpecsReachLivingListenersOnThePool) {
    auto monitor = std::make_shared<ConnSpecMonitorService>();
    EXPECT_EQ(302, monitor->getServiceId());
    auto first = std::make_shared<RecordingListener>();
    auto second = std::make_shared<RecordingListener>();
    {
        // Its only owner in this test is this scope, so it can be gone before the first notify.
        auto gone = std::make_shared<RecordingListener>();
        monitor->addListener(gone);
    }
    monitor->addListener(first);
    monitor->addListener(second);

    monitor->notify(publicSpec(JProtocolId::eHttps, 443), UserCredentials("d", "u", "p"));
    EXPECT_FALSE(monitor->getLastSpec());

    monitor->notify(publicSpec(JProtocolId::eJedi, 80), UserCredentials("d", "u", "p"));
    // Read without a wait: the record must be in place when notify returns, whatever the pool has
    // done.
    SerializableConnectionSpecPtr last = monitor->getLastSpec();
    ASSERT_TRUE(last);
    EXPECT_EQ(80, last->targetPort);
    EXPECT_STREQ("p", last->password.c_str());

    monitor->notify(publicSpec(JProtocolId::eJedi, 443), UserCredentials());
    ASSERT_TRUE(first->waitCount(2));
    ASSERT_TRUE(second->waitCount(2));
    // Compares pointers: the listener gets the same object that was the record, not a copy.
    EXPECT_EQ(last, first->specs[0]);
    EXPECT_EQ(443, first->specs[1]->targetPort);
    EXPECT_EQ(443, monitor->getLastSpec()->targetPort);
    for (const std::string& thread : first->threads) EXPECT_EQ(0u, thread.find("ConnSpecMonitorPool")) << thread;

    // An HTTPS spec afterwards keeps the JEDI record and tells nobody.
    monitor->notify(publicSpec(JProtocolId::eHttps, 8443), UserCredentials());
    monitor->removeListener(second.get());
    monitor->notify(publicSpec(JProtocolId::eJedi, 8080), UserCredentials());
    ASSERT_TRUE(first->waitCount(3));
    EXPECT_EQ(8080, first->specs[2]->targetPort);
    monitor.reset();  // waits for the pool
    EXPECT_EQ(3u, first->count());
    EXPECT_EQ(2u, second->count());
}

TEST(ConnSpecMonitorService, NotifiesFromTwoThreadsInTurn) {
    auto monitor = std::make_shared<ConnSpecMonitorService>();
    auto listener = std::make_shared<RecordingListener>();
    monitor->addListener(listener);
    std::thread a([&] {
        // Ports 1000 to 1049 here and 2000 to 2049 in the other thread. Their interleaving is not
        // fixed, so only the total of 50 + 50 is checked.
        for (int i = 0; i < 50; ++i) monitor->notify(publicSpec(JProtocolId::eJedi, 1000 + i), UserCredentials());
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) monitor->notify(publicSpec(JProtocolId::eJedi, 2000 + i), UserCredentials());
    });
    a.join();
    b.join();
    ASSERT_TRUE(listener->waitCount(100));
    monitor.reset();
    EXPECT_EQ(100u, listener->count());
}
