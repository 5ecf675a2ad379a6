// A server agent over the connection library's HTTPS socket provider and real request hosts,
// against nginx (TLS 1.2, minted chain, its log naming the connection of every request).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>

#include "HttpHostTestUtil.h"
#include "HttpPoolTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsRequestHost.h"
#include "HttpsServerAgent.h"
#include "JCommProviderCreator.h"
#include "JConnSpecProviders.h"
#include "JConnectTestUtil.h"
#include "JManualClockTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;

namespace {

// Bounds how long a wait may last before the test counts as failed. The waits end as soon as their
// condition holds.
const int kBoundMs = 30000;

// A request body whose bytes come only once the test opens the gate, so that its exchange holds
// its connection until then. Read on the body's retriever thread.
class GatedBody : public comm::http::IHttpBodyReader {
public:
    explicit GatedBody(const std::string& data) : _data(data) {}
    // Answered without waiting for the gate; only reading the bytes is held back.
    VrResult getSize(vruint64& size) override {
        size = _data.size();
        return VrResult(VrError::eNoError);
    }
    // Blocks until the gate is open, then hands out the next piece. The wait is bounded, so a gate
    // that stays shut delays the reader but cannot hang it. The end is reported by a call of its
    // own, after the last bytes.
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override {
        std::unique_lock<std::mutex> hold(_m);
        _cv.wait_for(hold, std::chrono::milliseconds(kBoundMs), [&] { return _open; });
        if (_position >= _data.size()) return VrResult(VrError::eEnd);
        // For "upload 0", 8 bytes, and a limit of 5 the calls give 5 bytes, then 3, then eEnd.
        size_t n = std::min<size_t>(maxBytes, _data.size() - _position);
        data.assign(_data.data() + _position, n);
        _position += n;
        return VrResult(VrError::eNoError);
    }
    // Goes back to the first byte but leaves the gate as it is: a body sent again after opening
    // does not wait a second time.
    VrResult rewind() override {
        std::lock_guard<std::mutex> hold(_m);
        _position = 0;
        return VrResult(VrError::eNoError);
    }
    // The flag stays set, so a reader that arrives after the notification passes too. The mutex is
    // shared with read, which keeps the change from slipping between its check and its wait.
    void open() {
        std::lock_guard<std::mutex> hold(_m);
        _open = true;
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
    std::string _data;
    size_t _position = 0;
};

// Sets up a real agent whose connections go straight to the rig's nginx. The agent and its host
// manager are touched on the scheduler thread, through run and waitFor; enqueueing is done from
// the test's thread.
class AgentNginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_TRUE(thread.ok);
        rig.reset(new vrtest::TlsNginxRig(16));
        provider = std::make_shared<sockets::jinet::JHttpsSocketProvider>();
        // The provider is given a pointer to the rig's configuration, so the rig has to outlive
        // it.
        provider->setConfig(&rig->config);
        provider->setAddresses({rig->target()});
        auto specs = std::make_shared<sockets::jinet::JConnSpecProviderDirect>(
            std::make_shared<sockets::jinet::JInetProtocolHttps>());
        // The port is nginx's own, chosen by the rig, and must be known to the specs before the
        // provider gets them.
        specs->setPorts({rig->nginx.port()});
        provider->setSpecProvider(specs, true);
        agent = std::make_shared<HttpsServerAgent>(provider, nullptr, thread.id,
                                                   std::make_shared<HttpsManagedHostFactory>());
        ASSERT_EQ(2000, agent->start().getCode());
    }
    void TearDown() override {
        // A skipped or failed set-up leaves no agent, hence the check. The shut-down runs on the
        // thread that owns the agent's connections.
        if (agent) thread.run([&](IScheduler*) { agent->shutdown(); });
    }
    // Only builds the request for the rig's file and does not queue it, so that a test can still
    // change its clock.
    std::shared_ptr<HttpsExchangeRequest> exchange(vruint32 timeoutMs,
                                                   const std::shared_ptr<vrtest::RecordingExchangeListener>& l) {
        HttpRequestInfo info;
        info.host = "localhost";
        info.uri = "/one.bin";
        return std::make_shared<HttpsExchangeRequest>(info, nullptr, timeoutMs, nullptr, l);
    }
    // Polls until the listener has heard enough results, which come on another thread. It returns
    // false instead of failing by itself, so the caller can add nginx's error log to the message.
    static bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& l, int count = 1) {
        for (int i = 0; i < kBoundMs && l->count() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return l->count() >= count;
    }
    // A running back-off is the sign that a connect was tried and failed. The host manager may be
    // null and is tested first.
    bool connectFailed() {
        return thread.waitFor([&](IScheduler*) {
            auto manager = agent->getHostManager();
            return manager && manager->isBackoffRunning();
        });
    }

    // Members are destroyed from the last to the first: agent, provider, rig, thread. Each is gone
    // before what it depends on.
    vrtest::SchedulerThread thread{"http", true};
    std::unique_ptr<vrtest::TlsNginxRig> rig;
    std::shared_ptr<sockets::jinet::JHttpsSocketProvider> provider;
    HttpsServerAgentPtr agent;
};

// The gated bodies keep both connections busy for as long as the test needs, so the queueing does
// not depend on timing.
TEST_F(AgentNginxTest, ThreeConcurrentExchangesUseTwoConnectionsAndTheThirdWaitsForOne) {
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    std::vector<std::shared_ptr<GatedBody>> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(std::make_shared<GatedBody>("upload " + std::to_string(i)));
        HttpRequestInfo info;
        info.method = 1;
        info.host = "localhost";
        info.uri = "/sink";
        auto body = vrtest::readerBody(bodies.back());
        ASSERT_TRUE(body);
        agent->enqueueExchange(std::make_shared<HttpsExchangeRequest>(info, body, kBoundMs, nullptr, listener));
    }
    // Two connections, each held by an exchange whose body waits; the third exchange is queued.
    ASSERT_TRUE(thread.waitFor([&](IScheduler*) {
        auto manager = agent->getHostManager();
        return manager && manager->getHostCount() == 2 && !manager->hasIdleHost() && !manager->hasPendingHosts() &&
               agent->getExchangeQueueLength() == 1;
    })) << rig->nginx.errors();
    for (auto& b : bodies) b->open();
    ASSERT_TRUE(heard(listener, 3)) << rig->nginx.errors();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(204u, listener->success(i).status);
    // Still two: the third exchange was given a connection that had become free, not a new one.
    ASSERT_TRUE(thread.run([&](IScheduler*) { EXPECT_EQ(2u, agent->getHostManager()->getHostCount()); }));
    // Each log line starts with its connection's number.
    std::set<std::string> connections;
    int lines = 0;
    // Nginx may write a log line after the client has its answer, so the log is read until three
    // lines are there. Each pass reads it from the start, hence the two resets.
    for (int i = 0; i < kBoundMs && lines < 3; ++i) {
        std::istringstream log(rig->nginx.accessLog());
        lines = 0;
        connections.clear();
        // The text before the first blank is the connection. Lines beginning 5, 6 and 5 would give
        // a set of two.
        for (std::string line; std::getline(log, line); ++lines) connections.insert(line.substr(0, line.find(' ')));
        if (lines < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(3, lines) << rig->nginx.accessLog();
    EXPECT_EQ(2u, connections.size()) << rig->nginx.accessLog();
}

TEST_F(AgentNginxTest, WithTheServerDownAQueuedExchangeFailsAtTheFirstIdleTickPastItsTimeOut) {
    rig->nginx.stop();
    // The wait begins at 1000 on the manual clock and may last 5000, so it reaches its limit at
    // 6000.
    vrtest::g_now = 1000;
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    auto request = exchange(5000, listener);
    // Set before the request is queued, so that the start of the wait is taken from the manual
    // clock as well.
    request->setWaitClock(vrtest::manualClock);
    agent->enqueueExchange(request);
    // The failed connect comes first, in real time; only then is the manual clock moved.
    ASSERT_TRUE(connectFailed());
    vrtest::g_now = 6000;
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    // At 6000 exactly 5000 have passed, which is not yet too long. At 6001 the limit is exceeded.
    EXPECT_EQ(0, listener->count());
    vrtest::g_now = 6001;
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    ASSERT_TRUE(heard(listener));
    EXPECT_EQ(4002, listener->failure().getCode());
    // Compared letter for letter, so a change to the library's text must be made here too.
    EXPECT_STREQ("Timed out wating for connection to host", listener->failure().getMessage());
    ASSERT_TRUE(thread.run([&](IScheduler*) { EXPECT_EQ(0u, agent->getExchangeQueueLength()); }));
}

TEST_F(AgentNginxTest, TheServerBackWithinTheTimeOutServesTheExchangeAfterTheBackOff) {
    rig->nginx.stop();
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    agent->enqueueExchange(exchange(kBoundMs, listener));
    ASSERT_TRUE(connectFailed());
    // The exchange was queued once and is not queued again. Nothing here prompts the agent, so the
    // new connect has to come from its own back-off.
    rig->nginx.restart();
    ASSERT_TRUE(heard(listener)) << rig->nginx.errors();
    EXPECT_EQ(200u, listener->success().status);
    EXPECT_EQ(rig->data, listener->body());
}

}  // namespace
