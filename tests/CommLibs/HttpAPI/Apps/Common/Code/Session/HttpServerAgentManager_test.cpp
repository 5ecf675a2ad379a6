// The session's agent table: its key order, users and idle expiry on the times the test passes,
// and factories or starts that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HttpServerAgentManager.h"
#include "VrTime.h"

using namespace comm::http;

namespace {

// Runs the agent table against a fake agent and factory that count their calls and can be told to
// fail. A request for a new key goes from getOrCreate to createAgent and then to the agent's
// start, and the tests read the outcome from the agents the factory has recorded. Time enters the
// table only as the millisecond arguments of release and sweep, so expiry is checked without
// waiting. Key order has a table of cases of its own, because it decides which requests share an
// agent.
class FakeAgent : public IHttpServerAgent {
public:
    VrResult start() override {
        ++starts;
        return startResult;
    }
    void enqueueExchange(const IHttpRequestPtr&) override {}
    void enqueueDownload(const IHttpRequestPtr&) override {}
    void shutdown() override { ++shutdowns; }
    void idleTick(sockets::jscheduler::IScheduler* scheduler) override {
        ++ticks;
        tickedWith = scheduler;
    }
    VrResult startResult = VrResult(VrError::eNoError);
    int starts = 0;
    int shutdowns = 0;
    int ticks = 0;
    sockets::jscheduler::IScheduler* tickedWith = NULL;
};

class FakeFactory : public IHttpServerAgentFactory {
public:
    VrResult createAgent(const HttpServerAddressLists& key, vruint32 sessionId, vrint32 schedulerId,
                         const IHttpBandwidthStreamFactoryPtr&, IHttpServerAgentPtr& out) override {
        ++calls;
        lastSession = sessionId;
        lastScheduler = schedulerId;
        lastKey = key;
        // The call and its arguments are recorded before the failure is answered, so a refused
        // request is still counted. On this path no agent is made and out is left as it was.
        if (failWith != 0) return VrResult(failWith, "no provider");
        auto agent = std::make_shared<FakeAgent>();
        // Has to be set before the agent is handed out, because getOrCreate calls start before it
        // returns.
        agent->startResult = startResult;
        agents.push_back(agent);
        out = agent;
        return VrResult(VrError::eNoError);
    }
    // Zero lets createAgent succeed; another value is returned as the result code.
    VrResultCode failWith = 0;
    VrResult startResult = VrResult(VrError::eNoError);
    int calls = 0;
    vruint32 lastSession = 0;
    vrint32 lastScheduler = 0;
    HttpServerAddressLists lastKey;
    // Shared ownership keeps each agent readable after the table has dropped it, which the
    // shutdowns checks rely on.
    std::vector<std::shared_ptr<FakeAgent>> agents;
};

// Pairs hosts and literals by index and fills the shorter list with empty strings, so hosts {"a",
// "b"} with one literal still give two servers. The third text goes to every server, while the
// ports form one list for the whole key.
HttpServerAddressLists key(std::vector<const char*> hosts, std::vector<const char*> ipv4,
                           std::vector<vruint32> ports, const char* third = "") {
    HttpServerAddressLists k;
    for (size_t i = 0; i < hosts.size() || i < ipv4.size(); ++i)
        k.addServer(i < ipv4.size() ? ipv4[i] : "", i < hosts.size() ? hosts[i] : "", third);
    k.ports = ports;
    return k;
}

TEST(HttpServerAddressListsLess, HostNamesThenLiteralsThenSignedPortsPrefixFirst) {
    HttpServerAddressListsLess less;
    struct Case {
        const char* name;
        HttpServerAddressLists a, b;
        // Two flags are needed because both false means the keys are equivalent and share one
        // agent.
        bool aFirst, bFirst;
    };
    // Worked cases: 'Z' is 0x5A and 'a' is 0x61, so "Zeta" comes before "alpha" without case
    // folding. Port 0x80000000 read as a signed 32-bit number is -2147483648, which puts it before
    // 443; an unsigned comparison would turn that row round.
    const Case cases[] = {
        {"host names byte-wise", key({"Zeta"}, {""}, {443}), key({"alpha"}, {""}, {443}), true, false},
        {"host names decide before literals", key({"a"}, {"9.9.9.9"}, {443}), key({"b"}, {"1.1.1.1"}, {443}), true,
         false},
        {"prefix list first", key({"a"}, {""}, {443}), key({"a", "b"}, {"", ""}, {443}), true, false},
        {"literals on equal names", key({""}, {"127.0.0.1"}, {443}), key({""}, {"127.0.0.2"}, {443}), true, false},
        {"ports as signed numbers", key({"a"}, {""}, {0x80000000u}), key({"a"}, {""}, {443}), true, false},
        {"port prefix first", key({"a"}, {""}, {443}), key({"a"}, {""}, {443, 80}), true, false},
        {"third list ignored", key({"a"}, {""}, {443}, "x"), key({"a"}, {""}, {443}, "y"), false, false},
        {"equal", key({"a"}, {"1.2.3.4"}, {443}), key({"a"}, {"1.2.3.4"}, {443}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.aFirst, less(c.a, c.b));
        EXPECT_EQ(c.bFirst, less(c.b, c.a));
    }
}

TEST(HttpServerAgentManager, OneAgentPerKeyCountedByItsUsers) {
    HttpServerAgentManager manager;
    FakeFactory factory;
    IHttpServerAgentPtr a, b, c;
    // The session id 7 and scheduler id -3 differ from the fake's initial zeros, so the checks
    // below show that both reached createAgent, the negative one with its sign.
    ASSERT_EQ(2000, manager.getOrCreate(key({"localhost"}, {""}, {443}), &factory, 7, -3, NULL, a).getCode());
    EXPECT_EQ(7u, factory.lastSession);
    EXPECT_EQ(-3, factory.lastScheduler);
    EXPECT_EQ(1, factory.agents[0]->starts);
    // The third text takes no part in the key order, so "other" finds the entry made above and
    // adds a second user.
    ASSERT_EQ(2000, manager.getOrCreate(key({"localhost"}, {""}, {443}, "other"), &factory, 7, -3, NULL, b).getCode());
    EXPECT_EQ(a, b);
    EXPECT_EQ(2u, manager.getUseCount(key({"localhost"}, {""}, {443})));
    // A host name and a literal are different keys even where they mean the same machine. This is
    // the second factory call for three requests.
    ASSERT_EQ(2000, manager.getOrCreate(key({""}, {"127.0.0.1"}, {443}), &factory, 7, -3, NULL, c).getCode());
    EXPECT_NE(a, c);
    EXPECT_EQ(2, factory.calls);
    EXPECT_EQ(2u, manager.getAgentCount());
}

TEST(HttpServerAgentManager, AReleasedAgentIsReusedWithinTheIdleTimeOutAndEndedByTheFirstSweepAfter) {
    // Zero stands for leaving the default alone, which is 300000 ms. The other round sets 10
    // seconds, which the getter reports as 10000 ms.
    for (vruint32 seconds : {0u, 10u}) {
        SCOPED_TRACE(seconds);
        HttpServerAgentManager manager;
        if (seconds) manager.setIdleTimeout(seconds);
        const vruint64 idle = seconds ? 10000 : 300000;
        EXPECT_EQ(idle, manager.getIdleTimeoutMs());
        FakeFactory factory;
        auto k = key({"localhost"}, {""}, {443});
        IHttpServerAgentPtr agent, again;
        ASSERT_EQ(2000, manager.getOrCreate(k, &factory, 0, -1, NULL, agent).getCode());
        const vruint64 t = 5000000;
        // The only user leaves, so idle time runs from t. In the 10 second round the agent would
        // be due at 5010000.
        manager.release(k, t);
        manager.release(k, t);  // one release too many changes nothing
        // FakeAgent stores this address and never dereferences it, so a made-up value is enough to
        // show that sweep passes its argument on to idleTick.
        sockets::jscheduler::IScheduler* scheduler = reinterpret_cast<sockets::jscheduler::IScheduler*>(0x10);
        // One millisecond short of the limit: the agent is ticked and kept.
        manager.sweep(t + idle - 1, scheduler);
        EXPECT_EQ(1, factory.agents[0]->ticks);
        EXPECT_EQ(scheduler, factory.agents[0]->tickedWith);
        ASSERT_EQ(2000, manager.getOrCreate(k, &factory, 0, -1, NULL, again).getCode());
        EXPECT_EQ(agent, again);
        EXPECT_EQ(1, factory.calls);
        // In use: no expiry however late.
        manager.sweep(t + 10 * idle, scheduler);
        EXPECT_EQ(0, factory.agents[0]->shutdowns);
        // Idle time starts again from this release and not from the first one. In the 10 second
        // round the sweep at 5010099 keeps the agent and the one at 5010100 ends it, so the limit
        // itself counts as expired.
        manager.release(k, t + 100);
        manager.sweep(t + 100 + idle - 1, scheduler);
        EXPECT_EQ(0, factory.agents[0]->shutdowns);
        manager.sweep(t + 100 + idle, scheduler);
        EXPECT_EQ(1, factory.agents[0]->shutdowns);
        EXPECT_EQ(0u, manager.getAgentCount());
        // The next request gets a new agent.
        ASSERT_EQ(2000, manager.getOrCreate(k, &factory, 0, -1, NULL, again).getCode());
        // The old agent is still held here, so the new one cannot have been given its address and
        // the comparison is sound.
        EXPECT_NE(agent, again);
    }
}

TEST(HttpServerAgentManager, AFailingFactoryOrStartStoresNothing) {
    HttpServerAgentManager manager;
    FakeFactory factory;
    auto k = key({"localhost"}, {""}, {443});
    IHttpServerAgentPtr agent;
    factory.failWith = VrError::eNotFound;
    VrResult failed = manager.getOrCreate(k, &factory, 0, -1, NULL, agent);
    EXPECT_EQ(VrError::eNotFound, failed.getCode());
    // The factory's code comes through unchanged, while the message gains text that the factory's
    // own "no provider" lacks.
    EXPECT_NE(nullptr, strstr(failed.getMessage(), "Error returned"));
    EXPECT_EQ(0u, manager.getAgentCount());
    factory.failWith = 0;
    // Now the factory succeeds and the agent's start fails. The agent exists by then, yet it must
    // neither enter the table nor reach the caller.
    factory.startResult = VrResult(VrError::eBadState, "start refused");
    failed = manager.getOrCreate(k, &factory, 0, -1, NULL, agent);
    EXPECT_EQ(VrError::eBadState, failed.getCode());
    EXPECT_NE(nullptr, strstr(failed.getMessage(), "Error returned"));
    EXPECT_EQ(0u, manager.getAgentCount());
    EXPECT_FALSE(agent);
}

TEST(HttpServerAgentManager, ShutdownAllEndsEveryAgent) {
    HttpServerAgentManager manager;
    FakeFactory factory;
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, manager.getOrCreate(key({"a"}, {""}, {443}), &factory, 0, -1, NULL, agent).getCode());
    ASSERT_EQ(2000, manager.getOrCreate(key({"b"}, {""}, {443}), &factory, 0, -1, NULL, agent).getCode());
    // Neither key has been released, so this also shows that agents still in use are ended.
    manager.shutdownAll();
    EXPECT_EQ(1, factory.agents[0]->shutdowns);
    EXPECT_EQ(1, factory.agents[1]->shutdowns);
    EXPECT_EQ(0u, manager.getAgentCount());
}

TEST(HttpServerAgentManager, ExpiryReadsTheMonotonicClock) {
    // Readings on both sides bracket nowMs. All three are whole milliseconds rounded down, so on a
    // clock that never runs backwards the order holds even when they fall in the same millisecond.
    vruint64 before = VrTime::getMicrosecondsSinceBoot() / 1000;
    vruint64 now = HttpServerAgentManager::nowMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, VrTime::getMicrosecondsSinceBoot() / 1000);
}

}  // namespace
