// A server agent on a scheduler thread of its own, with scripted request hosts: dispatch to the
// pool, the connect wait on the idle tick, the link, lost connections, cancels and shut-down.
#include <gtest/gtest.h>

#include "HttpPoolTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsServerAgent.h"
#include "JLinkConnectMonitorApple.h"
#include "JLinkSourceTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;
using vrtest::CountingRequest;
using vrtest::ScriptedHost;

namespace {

// Drives an agent whose connections do only what the test tells them. The usual course is to queue
// from this thread, wait for the factory's log to show the connect, then cue the host on the
// scheduler thread and look at the counters.
class ServerAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(thread.ok);
        factory = std::make_shared<vrtest::ScriptedHostFactory>();
    }
    void TearDown() override {
        // The shut-down comes before the monitor is let go, as the agent may still be registered
        // with it.
        if (agent) thread.run([&](IScheduler*) { agent->shutdown(); });
        if (monitor) monitor.reset();
    }
    // Without a link monitor the agent connects without waiting for a link. The scripted factory
    // makes the hosts, so no socket provider is needed.
    void makeAgent(const sockets::jinet::IJInetLinkConnectMonitorPtr& link = NULL) {
        agent = std::make_shared<HttpsServerAgent>(nullptr, link, thread.id, factory);
        ASSERT_EQ(2000, agent->start().getCode());
    }
    // Runs on the scheduler thread: a host's cue, or a look at the pool.
    void onScheduler(std::function<void()> fn) {
        ASSERT_TRUE(thread.run([&](IScheduler*) { fn(); }));
    }
    // Waits for a line, because the agent makes its hosts and connects on the scheduler thread,
    // some time after the enqueue call has returned.
    bool logged(const std::string& line) {
        return thread.waitFor([&](IScheduler*) { return factory->logged(line); });
    }
    // Hosts are numbered from 1 in the order they were made, the same number as in the log lines.
    std::shared_ptr<ScriptedHost> host(size_t id) { return factory->host(id); }

    // Declared first and so destroyed last, after the agent and the factory that work on it.
    vrtest::SchedulerThread thread{"http", true};
    std::shared_ptr<vrtest::ScriptedHostFactory> factory;
    HttpsServerAgentPtr agent;
    std::shared_ptr<sockets::jinet::JLinkConnectMonitorApple> monitor;
};

TEST_F(ServerAgentTest, ExchangesGoToTwoConnectionsAtMostAndTheThirdWaitsForOne) {
    makeAgent();
    auto r1 = std::make_shared<CountingRequest>(), r2 = std::make_shared<CountingRequest>(),
         r3 = std::make_shared<CountingRequest>();
    agent->enqueueExchange(r1);
    // Checked with no wait in between: the request is told of its queue inside enqueueExchange
    // itself, which lets a cancel find the agent at once.
    EXPECT_EQ(1, r1->queued.load());
    EXPECT_EQ(static_cast<IHttpRequestQueueHost*>(agent.get()), r1->queueHost.load());
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    // The waiting request starts within the host's connected call, not at a later tick.
    EXPECT_EQ(1, r1->starts.load());
    agent->enqueueExchange(r2);
    ASSERT_TRUE(logged("connect 2"));
    // Both places are taken now, one host running r1 and the other still connecting, so r3 can
    // only wait.
    agent->enqueueExchange(r3);
    onScheduler([&] { host(2)->connected(); });
    EXPECT_EQ(1, r2->starts.load());
    onScheduler([&] {
        EXPECT_EQ(2u, factory->count());
        EXPECT_EQ(1u, agent->getExchangeQueueLength());
    });
    EXPECT_EQ(0, r3->starts.load());
    // Finishing r1 makes host 1 pick up r3 in the same call. The count of 2 below shows that no
    // third host was made.
    onScheduler([&] { host(1)->release(); });
    EXPECT_EQ(1, r3->starts.load());
    onScheduler([&] {
        EXPECT_EQ(r3, host(1)->request);
        EXPECT_EQ(2u, factory->count());
    });
}

TEST_F(ServerAgentTest, ADownloadWaitsWhileAnotherRuns) {
    makeAgent();
    auto d1 = std::make_shared<CountingRequest>(), d2 = std::make_shared<CountingRequest>();
    agent->enqueueDownload(d1);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    EXPECT_EQ(1, d1->starts.load());
    agent->enqueueDownload(d2);
    // Lets the scheduler handle the enqueue first; otherwise the zero below could merely mean that
    // it had not got to it.
    onScheduler([&] {});
    EXPECT_EQ(0, d2->starts.load());
    onScheduler([&] { host(1)->release(); });
    // The end of the first download is what lets the second one go.
    EXPECT_EQ(1, d2->starts.load());
}

TEST_F(ServerAgentTest, AQueuedRequestWhoseWaitRanOutFailsAtTheIdleTick) {
    makeAgent();
    auto request = std::make_shared<CountingRequest>();
    auto failure = std::make_shared<vrtest::FlagTask>();
    // The task the request hands over when it fails; its flag shows that the agent really had it
    // run.
    request->failureTask = failure;
    agent->enqueueExchange(request);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->failConnect(); });
    // The first tick finds the request not yet expired: it is told that no host is connected and
    // keeps its place.
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    EXPECT_FALSE(request->lastConnected.load());
    onScheduler([&] { EXPECT_EQ(1u, agent->getExchangeQueueLength()); });
    // From here the request reports its wait as over, and the next tick takes it out of the queue.
    request->expired = true;
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    onScheduler([&] { EXPECT_EQ(0u, agent->getExchangeQueueLength()); });
    // The failure task need not have run when the tick returns, so its flag is polled.
    for (int i = 0; i < 30000 && !failure->ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(failure->ran.load());
    EXPECT_EQ(0, request->starts.load());
    // It has left the agent: a late cancel does not come back to it.
    EXPECT_EQ(nullptr, request->queueHost.load());
}

// A server whose certificate fails verification answers every connect the same: the waiting
// exchanges end at once with that failure, not when their wait runs out. Other failures wait on.
TEST_F(ServerAgentTest, ACertificateThatFailsVerificationEndsTheQueuedWaitsAtOnce) {
    makeAgent();
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    HttpRequestInfo info;
    info.host = "localhost";
    info.uri = "/";
    // A wait of 15 minutes, far beyond the test's own bounds, so a failure seen here cannot come
    // from the time-out.
    auto request = std::make_shared<HttpsExchangeRequest>(info, nullptr, 900000, nullptr, listener);
    agent->enqueueExchange(request);
    ASSERT_TRUE(logged("connect 1"));
    // An ordinary connect error leaves the request queued, with its listener not called.
    onScheduler([&] { host(1)->failConnect(VrResult(VrNetworkError::eConnectError, "refused")); });
    onScheduler([&] { EXPECT_EQ(1u, agent->getExchangeQueueLength()); });
    EXPECT_EQ(0, listener->count());
    // The second connect is the agent's own new try for the same request.
    ASSERT_TRUE(logged("connect 2"));
    onScheduler([&] { host(2)->failConnect(VrResult(VrSecurityError::eBadCertificate, "name mismatch")); });
    onScheduler([&] { EXPECT_EQ(0u, agent->getExchangeQueueLength()); });
    for (int i = 0; i < 30000 && listener->failureCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one failure, and it carries the certificate's error code, not a time-out.
    ASSERT_EQ(1u, listener->failureCount());
    EXPECT_EQ(VrSecurityError::eBadCertificate, listener->failure().getCode());
}

TEST_F(ServerAgentTest, LosingTheLastConnectedHostRestartsTheQueuedWaits) {
    makeAgent();
    auto running = std::make_shared<CountingRequest>();
    agent->enqueueExchange(running);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    // Both wait while host 1 is busy: a brings the second connect about, and b joins the download
    // queue.
    auto a = std::make_shared<CountingRequest>(), b = std::make_shared<CountingRequest>();
    agent->enqueueExchange(a);
    ASSERT_TRUE(logged("connect 2"));
    agent->enqueueDownload(b);
    onScheduler([&] {
        // The order matters. With host 2 gone first, host 1 is the last connected one when it is
        // lost. The failed connect alone restarts nothing, which is why the counts are 1 and not
        // 2.
        host(2)->failConnect();   // the second connection does not come
        host(1)->abortExchange();  // and the first is lost
    });
    EXPECT_EQ(1, a->waitResets.load());
    EXPECT_EQ(1, b->waitResets.load());
    // The running request had left the queue, so it has no wait to restart.
    EXPECT_EQ(0, running->waitResets.load());
}

TEST_F(ServerAgentTest, ABusyHostLostBesideAConnectedOneRestartsNoWait) {
    makeAgent();
    auto r1 = std::make_shared<CountingRequest>(), r2 = std::make_shared<CountingRequest>();
    agent->enqueueExchange(r1);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    agent->enqueueExchange(r2);
    ASSERT_TRUE(logged("connect 2"));
    onScheduler([&] { host(2)->connected(); });
    auto queued = std::make_shared<CountingRequest>();
    agent->enqueueExchange(queued);
    // Host 1 goes away, but host 2 is still connected, so the server counts as reachable and the
    // queued request's wait runs on.
    onScheduler([&] { host(1)->closeAfterExchange(); });
    EXPECT_EQ(0, queued->waitResets.load());
}

TEST_F(ServerAgentTest, CancelQueuedLeavesSilentlyCancelRunningReachesItsHost) {
    makeAgent();
    auto running = std::make_shared<CountingRequest>(), queued = std::make_shared<CountingRequest>();
    agent->enqueueExchange(running);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    // Host 1 is busy and a second host is not told to connect, so the download stays in its queue.
    agent->enqueueDownload(queued);
    onScheduler([&] { EXPECT_EQ(1u, agent->getDownloadQueueLength()); });
    // From this thread, as an application would.
    agent->cancelRequest(queued.get());
    // The removal is checked on the scheduler thread, after the cancel has been handled there.
    onScheduler([&] { EXPECT_EQ(0u, agent->getDownloadQueueLength()); });
    // A request that never ran gets no active cancel; it just leaves.
    EXPECT_EQ(0, queued->activeCancels.load());
    EXPECT_EQ(0, queued->starts.load());
    // Out of the queue, it no longer points back at the agent.
    EXPECT_EQ(nullptr, queued->queueHost.load());
    // This one is no longer queued, so the cancel is passed to the host that runs it, which logs
    // it.
    agent->cancelRequest(running.get());
    ASSERT_TRUE(logged("cancelRequest 1"));
    EXPECT_EQ(1, running->activeCancels.load());
    // Neither queued nor running: nothing.
    auto stranger = std::make_shared<CountingRequest>();
    agent->cancelRequest(stranger.get());
    onScheduler([&] {});
    EXPECT_EQ(0, stranger->activeCancels.load());
}

TEST_F(ServerAgentTest, ShutdownWithQueuedRequestsCallsNoListenerAndClosesTheHosts) {
    makeAgent();
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    HttpRequestInfo info;
    info.host = "localhost";
    info.uri = "/";
    // Real exchanges with one listener in common, so that a call for any of the three would be
    // counted.
    auto first = std::make_shared<HttpsExchangeRequest>(info, nullptr, 60000, nullptr, listener);
    auto second = std::make_shared<HttpsExchangeRequest>(info, nullptr, 60000, nullptr, listener);
    auto third = std::make_shared<HttpsExchangeRequest>(info, nullptr, 60000, nullptr, listener);
    agent->enqueueExchange(first);
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    agent->enqueueExchange(second);
    agent->enqueueExchange(third);
    ASSERT_TRUE(logged("connect 2"));
    onScheduler([&] {
        // The first exchange runs on host 1, host 2 is still connecting, and the other two wait:
        // the shut-down meets a busy host, an unfinished connect and a queue.
        EXPECT_EQ(2u, agent->getExchangeQueueLength());
        agent->shutdown();
        // Checked inside the same function: both hosts are closed before shutdown returns, and the
        // host manager is let go.
        EXPECT_TRUE(factory->logged("close 1"));
        EXPECT_TRUE(factory->logged("close 2"));
        EXPECT_FALSE(agent->getHostManager());
    });
    // Queueing after the shut-down starts nothing.
    auto late = std::make_shared<CountingRequest>();
    agent->enqueueExchange(late);
    onScheduler([&] { EXPECT_EQ(0u, agent->getExchangeQueueLength()); });
    EXPECT_EQ(0, late->starts.load());
    // A request that comes too late is cancelled instead of queued, and it keeps no pointer to the
    // agent.
    EXPECT_EQ(1, late->activeCancels.load());
    EXPECT_EQ(nullptr, late->queueHost.load());
    agent.reset();
    // Cancels after the agent is gone reach nothing.
    EXPECT_EQ(2000, second->cancel().getCode());
    EXPECT_EQ(2000, first->cancel().getCode());
    // Gives the scheduler a last turn, so that a late call to the listener would show in the
    // count.
    onScheduler([&] {});
    EXPECT_EQ(0, listener->count());
}

TEST_F(ServerAgentTest, ARequestQueuedWithoutALinkWaitsForTheLink) {
    auto link = std::make_shared<vrtest::FakeLinkSource>();
    // The source reports no link before the monitor starts, so the agent meets that state from the
    // beginning.
    link->setQuietly(0);
    monitor = std::make_shared<sockets::jinet::JLinkConnectMonitorApple>(link);
    monitor->start();
    makeAgent(monitor);
    auto request = std::make_shared<CountingRequest>();
    agent->enqueueExchange(request);
    // Two turns: the first lets the enqueue be handled along with what was posted before it, and
    // the second looks at the result. No host may have been made.
    onScheduler([&] {});
    onScheduler([&] {
        EXPECT_EQ(0u, factory->count());
        EXPECT_EQ(1u, agent->getExchangeQueueLength());
    });
    // The link's return alone sets off the connect; the request is not queued again.
    link->set(1);  // the monitor's thread tells the agent
    ASSERT_TRUE(logged("connect 1"));
    onScheduler([&] { host(1)->connected(); });
    EXPECT_EQ(1, request->starts.load());
    // Shut down, the agent is no listener any more.
    onScheduler([&] { agent->shutdown(); });
    // A weak pointer shows when the last owner has let the agent go, without keeping it alive.
    std::weak_ptr<HttpsServerAgent> weak = agent;
    agent.reset();
    // The monitor's thread may still hold its copy of the listener for a moment.
    EXPECT_TRUE(thread.waitFor([&](IScheduler*) { return weak.expired(); }));
    // An agent that was shut down must have unregistered itself, or the monitor would go on
    // calling it.
    EXPECT_EQ(0u, monitor->listenerCount());
}

}  // namespace
