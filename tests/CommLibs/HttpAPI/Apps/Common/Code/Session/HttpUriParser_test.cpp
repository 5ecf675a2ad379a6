// Absolute URLs taken apart, synchronously and through the parse manager on a scheduler: one
// table for both, delivery on the "Notify" thread in hand-in order, and parsers dropped before
// their delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "HttpPoolTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "HttpUriParser.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;
using vrtest::Gate;
using vrtest::GateTask;

namespace {

struct Outcome {
    VrResultCode code = 0;
    std::string message;
    std::string scheme, hostAndPort, path;
    std::vector<std::string> hostNames, ipv4Texts, thirdTexts;
    std::vector<vruint32> ports;
};

struct Case {
    const char* uri;
    VrResultCode code;
    const char* message;  // failures only
    const char* scheme;
    const char* hostAndPort;
    const char* hostName;
    const char* ipv4;
    vruint32 port;
    const char* path;
};

const Case kCases[] = {
    {"HTTPS://WWW.Example.COM/a/b#frag", 2000, "", "https", "www.example.com", "www.example.com", "", 443, "/a/b#frag"},
    {"http://10.0.0.1:8080", 2000, "", "http", "10.0.0.1:8080", "", "10.0.0.1", 8080, "/"},
    {"http://10.0.0.1:8080/x?y=1", 2000, "", "http", "10.0.0.1:8080", "", "10.0.0.1", 8080, "/x?y=1"},
    {"https://[::1]:8443/up", 2000, "", "https", "[::1]:8443", "::1", "", 8443, "/up"},
    {"https://host:443/", 2000, "", "https", "host", "host", "", 443, "/"},
    {"http://host:443/", 2000, "", "http", "host:443", "host", "", 443, "/"},
    {"ftp://example.com/file", 2017, "Unknown protocol", "", "", "", "", 0, ""},
    {"://example.com/", 2017, "Unknown protocol", "", "", "", "", 0, ""},
    // The URL parser itself refuses an empty host.
    {"https:///path", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
    {"", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
    {"example.com/a", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
    {"https://host:0/", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
    {"https://host:99999/", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
    {"https://[::1/", 2017, "Failed to parse absolute URI", "", "", "", "", 0, ""},
};

void expectCase(const Case& c, const Outcome& o) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(c.code, o.code);
    if (c.code != 2000) {
        EXPECT_EQ(c.message, o.message);
        return;
    }
    EXPECT_EQ(c.scheme, o.scheme);
    EXPECT_EQ(c.hostAndPort, o.hostAndPort);
    EXPECT_EQ(c.path, o.path);
    EXPECT_EQ(std::vector<std::string>{c.hostName}, o.hostNames);
    EXPECT_EQ(std::vector<std::string>{c.ipv4}, o.ipv4Texts);
    EXPECT_EQ(std::vector<std::string>{""}, o.thirdTexts);
    EXPECT_EQ(std::vector<vruint32>{c.port}, o.ports);
}

Outcome fromServers(const HttpServerAddressLists& s) {
    Outcome o;
    for (auto& t : s.hostNames) o.hostNames.push_back(t.c_str());
    for (auto& t : s.ipv4Texts) o.ipv4Texts.push_back(t.c_str());
    for (auto& t : s.thirdTexts) o.thirdTexts.push_back(t.c_str());
    o.ports = s.ports;
    return o;
}

class RecordingListener : public IHttpUriParseListener {
public:
    VrResult onUriParsed(const VrString& scheme, const VrString& hostAndPort, const HttpServerAddressLists& servers,
                         const VrString& path) override {
        Outcome o = fromServers(servers);
        o.code = 2000;
        o.scheme = scheme.c_str();
        o.hostAndPort = hostAndPort.c_str();
        o.path = path.c_str();
        record(o);
        return VrResult(VrError::eSomeError);  // ignored
    }
    VrResult onUriParseFailed(const VrResult& failure) override {
        Outcome o;
        o.code = failure.getCode();
        o.message = failure.getMessage();
        record(o);
        return VrResult(VrError::eSomeError);
    }
    void record(const Outcome& o) {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(o);
        tids.push_back(vrthreadtest::currentTid());
        order->push_back(id);
        calls.fetch_add(1);
    }
    int id = 0;
    std::vector<int>* order = nullptr;
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<pid_t> tids;
    std::atomic<int> calls{0};
};


}  // namespace

TEST(HttpUriParse, SynchronousTable) {
    for (const Case& c : kCases) {
        VrString scheme, hostAndPort, path;
        HttpServerAddressLists servers;
        servers.addServer("stale", "stale", "stale");
        servers.ports.push_back(1);
        VrResult r = parseAbsoluteUri(c.uri, scheme, hostAndPort, servers, path);
        Outcome o = fromServers(servers);
        o.code = r.getCode();
        o.message = r.getMessage();
        o.scheme = scheme.c_str();
        o.hostAndPort = hostAndPort.c_str();
        o.path = path.c_str();
        expectCase(c, o);
    }
}

TEST(HttpUriParse, ManagerDeliversTheTableInHandInOrderOnTheNotifyThreadFromOneKickoff) {
    vrtest::SchedulerThread thread("uriparse");
    ASSERT_TRUE(thread.ok);
    pid_t schedulerTid = 0;
    ASSERT_TRUE(thread.run([&](IScheduler*) { schedulerTid = vrthreadtest::currentTid(); }));
    auto manager = std::make_shared<HttpUriParseManager>(thread.id);

    Gate gate;
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(thread.id, std::make_shared<GateTask>(&gate), true)
                    .isSuccess());
    std::vector<int> order;
    std::vector<std::shared_ptr<RecordingListener>> listeners;
    const size_t n = sizeof(kCases) / sizeof(kCases[0]);
    for (size_t i = 0; i < n; ++i) {
        auto l = std::make_shared<RecordingListener>();
        l->id = static_cast<int>(i);
        l->order = &order;
        listeners.push_back(l);
        manager->parse(std::make_shared<HttpUriParser>(kCases[i].uri, l));
    }
    EXPECT_EQ(n, manager->getPendingCount());
    gate.release();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] {
        for (auto& l : listeners)
            if (l->calls.load() == 0) return false;
        return true;
    }, 30));
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return manager->getActiveCount() == 0; }));
    EXPECT_EQ(0u, manager->getPendingCount());
    std::vector<int> expected;
    for (size_t i = 0; i < n; ++i) {
        expected.push_back(static_cast<int>(i));
        ASSERT_EQ(1, listeners[i]->calls.load());
        expectCase(kCases[i], listeners[i]->outcomes[0]);
        EXPECT_NE(schedulerTid, listeners[i]->tids[0]);
        EXPECT_EQ(listeners[0]->tids[0], listeners[i]->tids[0]);  // the one "Notify" thread
    }
    EXPECT_EQ(expected, order);
}

TEST(HttpUriParse, ParserDroppedWithItsManagerBeforeDeliveryIsNotHeard) {
    vrtest::SchedulerThread thread("uriparse");
    ASSERT_TRUE(thread.ok);
    auto manager = std::make_shared<HttpUriParseManager>(thread.id);
    std::weak_ptr<HttpUriParseManager> weakManager = manager;

    // The "Notify" thread is held, so the delivery waits behind it.
    Gate notifyGate;
    struct Blocker : VrTask {
        explicit Blocker(Gate* g) : VrTask("Blocker", 0), gate(g) {}
        VrResult execute(VrThread*) override {
            gate->wait();
            return VrResult(VrError::eNoError);
        }
        Gate* gate;
    };
    ASSERT_TRUE(thread.run([&](IScheduler* s) { s->runDetachedTask(std::make_shared<Blocker>(&notifyGate)); }));

    std::vector<int> order;
    auto listener = std::make_shared<RecordingListener>();
    listener->order = &order;
    std::weak_ptr<RecordingListener> weakListener = listener;
    manager->parse(std::make_shared<HttpUriParser>("https://example.com/", listener));
    listener.reset();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return manager->getActiveCount() == 1 && manager->getPendingCount() == 0; }));
    manager.reset();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return weakManager.expired(); }));
    EXPECT_TRUE(weakListener.expired());

    // Behind the delivery task: once this has run, the delivery has found nothing.
    auto flag = std::make_shared<vrtest::FlagTask>();
    ASSERT_TRUE(thread.run([&](IScheduler* s) { s->runDetachedTask(flag); }));
    notifyGate.release();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return flag->ran.load(); }));
    EXPECT_TRUE(order.empty());
}
