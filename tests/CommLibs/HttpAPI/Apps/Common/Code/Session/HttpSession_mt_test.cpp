// A session on its own scheduler thread or a lent one: start-up and its time limit, the guarded
// operations after shut-down, a shut-down that returns once the scheduler has begun it, cookies,
// URI parses and the idle expiry of unused server agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "HttpPoolTestUtil.h"
#include "HttpSession.h"
#include "HttpSessionTestUtil.h"
#include "JSchedulerInterface.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;
using vrtest::FnTask;
using vrtest::Gate;
using vrtest::GateTask;
using vrtest::hasThread;

namespace {

// An agent whose shut-down can be held on the scheduler thread.
class HeldAgent : public IHttpServerAgent {
public:
    VrResult start() override { return VrResult(VrError::eNoError); }
    void enqueueExchange(const IHttpRequestPtr&) override {}
    void enqueueDownload(const IHttpRequestPtr&) override {}
    void shutdown() override {
        // The flag is set before the wait and the count raised after it, so a held shut-down shows
        // as entered with shutdowns still 0.
        shutdownEntered.store(true);
        if (gate != nullptr) gate->wait();
        shutdowns.fetch_add(1);
    }
    void idleTick(IScheduler*) override { ticks.fetch_add(1); }
    // Not owned. Null lets shutdown run straight through; otherwise the gate has to outlive the
    // agent's shut-down.
    Gate* gate = nullptr;
    // These are written on the scheduler thread and read on the test's thread, hence atomic.
    std::atomic<bool> shutdownEntered{false};
    std::atomic<int> shutdowns{0};
    std::atomic<int> ticks{0};
};

// Hands out agents that share one gate and keeps a reference to each, so their counts can be read
// after the session has dropped them.
class HeldAgentFactory : public IHttpServerAgentFactory {
public:
    VrResult createAgent(const HttpServerAddressLists&, vruint32, vrint32, const IHttpBandwidthStreamFactoryPtr&,
                         IHttpServerAgentPtr& out) override {
        auto agent = std::make_shared<HeldAgent>();
        agent->gate = gate;
        // Guards the list because agent() is also called from a scheduler task in one of the
        // tests.
        std::lock_guard<std::mutex> lock(mutex);
        agents.push_back(agent);
        out = agent;
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<HeldAgent> agent(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        // With at(), asking for an agent that was never created throws instead of reading past the
        // end. The returned copy keeps the agent alive after the lock is gone.
        return agents.at(i);
    }
    // Copied into each agent as it is created, so it has to be set before getServerAgent; a later
    // change does not reach existing agents.
    Gate* gate = nullptr;
    std::mutex mutex;
    std::vector<std::shared_ptr<HeldAgent>> agents;
};

// Builds a key from a host name and port 443 with no literal. Equal hosts give equivalent keys, so
// a release can build its key afresh and still find the agent.
HttpServerAddressLists serverKey(const char* host) {
    HttpServerAddressLists k;
    k.addServer("", host, "");
    k.ports.push_back(443);
    return k;
}

// Stops before whatever follows in the message, so a match does not depend on that part.
const char kShutdownCheck[] = "Parameter check \"!_isShutdown\" failed at";

}  // namespace

TEST(HttpSession, RunsOnHttp1ParsesAndHandsOutCookiesAndLeavesNoThreadOnceTheHandleGoes) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    // A thread left over from an earlier test would make the later checks on this name
    // meaningless.
    ASSERT_FALSE(hasThread("http1"));
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->init(0).getCode());
    // Checked without a wait: the thread is already there when init returns.
    EXPECT_TRUE(hasThread("http1"));
    auto handle = std::make_shared<HttpSessionExternal>(session);
    // From here the test holds the session only through the handle, so dropping the handle is what
    // has to end it.
    session.reset();

    vruint32 seconds = 0;
    ASSERT_EQ(2000, handle->getIdleTimeout(seconds).getCode());
    EXPECT_EQ(300u, seconds);

    HttpCookieKey key;
    key.domain = "example.com";
    key.path = "/";
    key.name = "sid";
    HttpCookieValue value;
    value.value = "42";
    // Stored for path "/" and asked for under "/a", so the cookie has to match by path prefix and
    // not by equality.
    ASSERT_EQ(2000, handle->getSession()->getCookieJar()->setCookie(key, value, true).getCode());
    VrString header;
    EXPECT_EQ(2000, handle->getCookies("example.com", "/a", false, true, header).getCode());
    EXPECT_STREQ("sid=42", header.c_str());

    auto listener = std::make_shared<vrtest::UriOutcomeListener>();
    // Only the host changes case: "Example.com:8443/x" is heard as "example.com:8443/x", with its
    // port kept.
    ASSERT_EQ(2000, handle->getSession()->parseUri("https://Example.com:8443/x", listener).getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->calls.load() == 1; }));
    EXPECT_EQ("example.com:8443/x", listener->heard());

    // There has been no explicit shutdown, so the handle's own destruction has to start it.
    handle.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !hasThread("http1"); }));
}

TEST(HttpSession, GuardedOperationsAfterShutdownAnswer2035) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->init(0).getCode());
    HeldAgentFactory factory;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, session->getServerAgent(serverKey("a.example"), &factory, agent).getCode());
    // Both the session and its handle stay held, so the same refusal can be compared when called
    // directly and through the handle.
    auto handle = std::make_shared<HttpSessionExternal>(session);
    EXPECT_EQ(2000, handle->shutdown().getCode());
    // The id is already cleared when shutdown returns, so this needs no wait, unlike the agents.
    EXPECT_EQ(0, session->getSchedulerId());
    // The agents are shut down on the scheduler after shutdown has returned.
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return factory.agent(0)->shutdowns.load() == 1; }));

    VrString header;
    vruint32 seconds = 0;
    IHttpServerAgentPtr out;
    auto listener = std::make_shared<vrtest::UriOutcomeListener>();
    struct Case {
        const char* name;
        std::function<VrResult()> call;
        // True where the call goes through the handle, which passes the session's error on with
        // "Error returned" added to the message.
        bool wrapped;
    };
    const Case cases[] = {
        {"setIdleTimeout", [&] { return session->setIdleTimeout(10); }, false},
        {"getIdleTimeout", [&] { return session->getIdleTimeout(seconds); }, false},
        {"getCookies", [&] { return session->getCookies("a.example", "/", true, true, header); }, false},
        {"parseUri", [&] { return session->parseUri("https://a.example/", listener); }, false},
        {"getServerAgent", [&] { return session->getServerAgent(serverKey("b.example"), &factory, out); }, false},
        {"enableBandwidthManagement", [&] { return session->enableBandwidthManagement(nullptr, 1, 2, 3); }, false},
        {"handle setIdleTimeout", [&] { return handle->setIdleTimeout(10); }, true},
        {"handle getIdleTimeout", [&] { return handle->getIdleTimeout(seconds); }, true},
        {"handle getCookies", [&] { return handle->getCookies("a.example", "/", true, true, header); }, true},
        {"handle enableBandwidthManagement", [&] { return handle->enableBandwidthManagement(nullptr, 1, 2, 3); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrResult r = c.call();
        EXPECT_EQ(2035, r.getCode());
        std::string message = r.getMessage();
        EXPECT_NE(std::string::npos, message.find(kShutdownCheck)) << message;
        EXPECT_EQ(c.wrapped, message.find("Error returned") != std::string::npos) << message;
    }
    // The refused getServerAgent neither filled its output nor reached the factory, which still
    // has only the agent for a.example.
    EXPECT_FALSE(out);
    EXPECT_EQ(1u, factory.agents.size());
    session->releaseServerAgent(serverKey("a.example"));  // does nothing
    session->shutdown();                                  // once only
    // Destroying the handle after an explicit shutdown must not shut the agents down again; the
    // count below stays at 1.
    handle.reset();
    EXPECT_EQ(1, factory.agent(0)->shutdowns.load());
    EXPECT_EQ(0, listener->calls.load());
}

TEST(HttpSession, StartUpOnABusySchedulerFailsWith2024AndALentSchedulerOutlivesTheSession) {
    vrtest::SchedulerThread thread("lent");
    ASSERT_TRUE(thread.ok);
    Gate gate;
    auto busy = std::make_shared<GateTask>(&gate);
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(thread.id, busy, true).isSuccess());
    // The scheduler must really be inside the gate task before the start-up is posted, or the
    // start-up could slip in ahead of it.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return gate.entered.load(); }));

    auto session = std::make_shared<HttpSession>();
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    VrResult r = session->initOnScheduler(0, thread.id);
    auto waited = std::chrono::steady_clock::now() - start;
    // Opened before the checks, so the late start-up can run and the thread is not left blocked if
    // one of them fails.
    gate.release();
    EXPECT_EQ(2024, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << r.getMessage();
    // Shows that the call waited about a second and did not fail at once. The bound sits a little
    // low to allow for timer rounding, and there is no upper bound because a loaded machine may
    // take longer.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 990);

    // Start-up ran late; the session works, and its shut-down leaves the lent scheduler running.
    HeldAgentFactory factory;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, session->getServerAgent(serverKey("a.example"), &factory, agent).getCode());
    session->shutdown();
    EXPECT_EQ(0, session->getSchedulerId());
    bool ran = false;
    // This task is handed in after the shut-down, so once it has run the agent's count can be read
    // without waiting.
    EXPECT_TRUE(thread.run([&](IScheduler*) { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(1, factory.agent(0)->shutdowns.load());
}

TEST(HttpSession, ShutdownReturnsOnceTheSchedulerHasBegunIt) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->init(0).getCode());
    Gate gate;
    HeldAgentFactory factory;
    factory.gate = &gate;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, session->getServerAgent(serverKey("a.example"), &factory, agent).getCode());
    agent.reset();

    // The agent's shut-down is held on the scheduler thread; the caller is not.
    auto handle = std::make_shared<HttpSessionExternal>(session);
    session.reset();
    // Dropping the last handle starts the shut-down. If this call waited for the agent to finish
    // it would hang here, because the gate is opened only further down on this same thread.
    handle.reset();
    auto held = factory.agent(0);
    // Still 0, which proves that the reset returned while the agent's shut-down was unfinished.
    EXPECT_EQ(0, held->shutdowns.load());
    gate.release();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return held->shutdowns.load() == 1; }));
    // The session's thread can end only after the held shut-down has been let through.
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !hasThread("http1"); }));
}

TEST(HttpSession, AnUnusedAgentEndsAtTheFirstIdleTickTenSecondsAfterItsRelease) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->init(0).getCode());
    ASSERT_EQ(2000, session->setIdleTimeout(10).getCode());
    vruint32 seconds = 0;
    ASSERT_EQ(2000, session->getIdleTimeout(seconds).getCode());
    EXPECT_EQ(10u, seconds);

    HeldAgentFactory factory;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, session->getServerAgent(serverKey("a.example"), &factory, agent).getCode());
    agent.reset();
    // The table's own clock, so that no rounding of another clock comes between.
    vruint64 released = HttpServerAgentManager::nowMs();
    // The clock is read before the release, so the measured span can only be longer than the
    // table's own. Read at 5000 and released at 5001, the agent is due at 15001 at the earliest,
    // and the span is at least 10001.
    session->releaseServerAgent(serverKey("a.example"));
    // Expiry is noticed only on an idle tick, so the agent goes some time after the ten seconds
    // are up. The limit of 30 leaves room for that.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return session->getAgentCount() == 0; }, 30));
    EXPECT_GE(HttpServerAgentManager::nowMs() - released, 10000u);
    EXPECT_EQ(1, factory.agent(0)->shutdowns.load());
    EXPECT_GE(factory.agent(0)->ticks.load(), 1);  // ticked while it waited
    session->shutdown();
}

TEST(HttpSession, AShutdownOnTheSchedulerThreadDoesItsWorkAtOnce) {
    vrtest::SchedulerThread thread("lent");
    ASSERT_TRUE(thread.ok);
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->initOnScheduler(0, thread.id).getCode());
    HeldAgentFactory factory;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, session->getServerAgent(serverKey("a.example"), &factory, agent).getCode());
    // Starts at -1 so that a task that never ran can be told from one that saw no shut-down.
    int shutdownsSeen = -1;
    ASSERT_TRUE(thread.run([&](IScheduler*) {
        session->shutdown();
        // Read in the same task, right after the call. Nothing posted to this thread could have
        // run in between, so a count of 1 means the work was done inside shutdown itself.
        shutdownsSeen = factory.agent(0)->shutdowns.load();
    }));
    EXPECT_EQ(1, shutdownsSeen);
    EXPECT_EQ(0, session->getSchedulerId());
    // The last handle of a session dropped on its own scheduler thread ends that thread.
    sockets::jscheduler::JSchedulerInterface::initialize();
    auto own = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, own->init(0).getCode());
    auto handle = std::make_shared<HttpSessionExternal>(own);
    // Taken now because the test gives up its session pointer next and still needs the id to post
    // the task.
    vrint32 ownScheduler = own->getSchedulerId();
    own.reset();
    Gate dropped;
    // The handle goes on the very thread that has to end, so the shut-down cannot wait for that
    // thread without blocking itself. The task refers to locals of this test, which stay valid
    // because the test waits on the gate below.
    auto drop = std::make_shared<FnTask>([&](IScheduler*) {
        handle.reset();
        dropped.release();
    });
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(ownScheduler, drop, true).isSuccess());
    // Once this returns, the task has finished with the handle, so it can be read here without a
    // race.
    dropped.wait();
    EXPECT_FALSE(handle);
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !hasThread("http1"); }));
}

TEST(HttpSession, TheLastHandleDroppedOnTheNotifyThreadEndsTheSession) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    auto session = std::make_shared<HttpSession>();
    ASSERT_EQ(2000, session->init(0).getCode());
    auto handle = std::make_shared<HttpSessionExternal>(session);
    session.reset();

    // Drops the handle from inside its call, as a caller finishing on its outcome does.
    class DroppingListener : public vrtest::UriOutcomeListener {
    public:
        VrResult onUriParsed(const VrString& s, const VrString& h, const HttpServerAddressLists& l,
                             const VrString& p) override {
            held.reset();
            // Set after the reset has returned and before the base class counts the call. A test
            // that sees calls at 1 therefore finds this already true, and a reset that never came
            // back would leave calls at 0.
            returned.store(true);
            return vrtest::UriOutcomeListener::onUriParsed(s, h, l, p);
        }
        std::shared_ptr<HttpSessionExternal> held;
        std::atomic<bool> returned{false};
    };
    auto listener = std::make_shared<DroppingListener>();
    // The listener shares ownership, so the test can drop its own handle and the session still
    // lasts until the outcome is delivered.
    listener->held = handle;
    ASSERT_EQ(2000, handle->getSession()->parseUri("https://example.com/", listener).getCode());
    handle.reset();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->calls.load() == 1; }));
    EXPECT_TRUE(listener->returned.load());
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !hasThread("http1"); }));
}
