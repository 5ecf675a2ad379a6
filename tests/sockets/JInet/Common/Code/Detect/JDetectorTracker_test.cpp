// Detector tracker on the scheduler tests' manual clock (the 32-bit millisecond count follows it),
// with stand-in detectors that log their start and finish when the test says: release order and
// rank order, immediate releases, proxy merges shortening a delay, the best-candidate count,
// isDone, due times across the wrap, nothing before start, reporting, and release with the
// activation timer armed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JDetectProcessor.h"
#include "JManualClockTestUtil.h"
#include "JVerifyTestUtil.h"
#include "VrTime.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

vruint32 manualBootMs() { return static_cast<vruint32>(vrtest::g_now); }

// Starts by logging its name; succeeds or fails when the test says.
class StandIn : public JConnectDetectorBase {
public:
    StandIn(std::vector<std::string>* log, const std::string& name, vruint32 value, vruint32 proxyType = 0)
        : JConnectDetectorBase(context()), _log(log), _name(name) {
        _spec->priority = ProxyPriority(value, 1);
        if (proxyType != 0) {
            _spec->proxy = ProxyAddress(proxyType, "", htonl(0x7f000009), IPV6(), 3128);
        }
    }
    void start(IScheduler*) override {
        _log->push_back(_name);
        setRunning();
    }
    void cancel() override {
        if (_state == eRunning) _state = eIdle;
    }
    void succeed() {
        markSucceeded();
        reportFailure();
    }
    void fail() {
        markFailed();
        reportFailure();
    }
    void setDowngraded() { _downgraded = true; }

private:
    static JDetectorContext context() {
        JDetectorContext c;
        c.spec = std::make_shared<JConnectionSpec>();
        c.extra = std::make_shared<JSpecExtra>();
        return c;
    }
    std::vector<std::string>* _log;
    std::string _name;
};

// Room on the director goes to the tracker, as the processor passes it on.
class SlotListener : public IParallelDirectorListener {
public:
    void onParallelDone(bool) override {}
    void onParallelTimedOut() override {}
    void onParallelSlotFree() override {
        if (auto t = tracker.lock()) t->startDetectors();
    }
    std::weak_ptr<JDetectorTracker> tracker;
};

class JDetectorTrackerTest : public vrtest::ManualClockTest {
protected:
    explicit JDetectorTrackerTest(vruint64 start = 5000000) : vrtest::ManualClockTest(start) {
        VrTime::setMillisecondsSinceBootSource(manualBootMs);
        EXPECT_EQ(VrError::eNoError, JParallelDirector::create(director).getCode());
        director->setMaxParallel(9);
        tracker = std::make_shared<JDetectorTracker>();
        tracker->setDirector(director);
        tracker->setScheduler(&scheduler);
        slots->tracker = tracker;
        director->setListener(slots);
    }
    ~JDetectorTrackerTest() override {
        tracker.reset();
        if (director) director->cancel();
        VrTime::setMillisecondsSinceBootSource(NULL);
    }
    std::shared_ptr<StandIn> add(const std::string& name, vruint32 value, vrint32 delay, vruint32 proxyType = 0) {
        auto d = std::make_shared<StandIn>(&started, name, value, proxyType);
        tracker->addDetector(d, delay);
        return d;
    }
    void start() {
        director->start(&scheduler, 60000);
        tracker->start();
    }
    std::vector<std::string> activeNames() {
        std::vector<std::string> out;
        for (const auto& d : tracker->getActive()) out.push_back(names.count(d.get()) ? names[d.get()] : "?");
        return out;
    }
    std::map<JConnectDetectorBase*, std::string> names;
    std::vector<std::string> started;
    std::shared_ptr<SlotListener> slots = std::make_shared<SlotListener>();
    std::shared_ptr<JParallelDirector> director;
    JDetectorTrackerPtr tracker;
};

class WrapTest : public JDetectorTrackerTest {
protected:
    // 100 ms before the 32-bit count wraps.
    WrapTest() : JDetectorTrackerTest(0xFFFFFFFFull - 99) {}
};

}  // namespace

TEST_F(JDetectorTrackerTest, EqualRanksKeepReleaseOrderAHigherRankMovesAhead) {
    start();
    auto b = add("B", 150, 50);
    auto a = add("A", 150, 20);
    auto c = add("C", 160, 30);
    names = {{a.get(), "A"}, {b.get(), "B"}, {c.get(), "C"}};
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(3u, tracker->getPending().size());
    advance(19);
    EXPECT_TRUE(started.empty());
    advance(1);
    EXPECT_EQ(std::vector<std::string>{"A"}, started);
    advance(10);
    advance(20);
    // Released A, C, B: C ranks higher; A and B keep their release order, not their adding order.
    EXPECT_EQ((std::vector<std::string>{"A", "C", "B"}), started);
    EXPECT_EQ((std::vector<std::string>{"C", "A", "B"}), activeNames());
    EXPECT_TRUE(tracker->getPending().empty());
}

TEST_F(JDetectorTrackerTest, DelaysOfZeroAndBelowReleaseAtOnce) {
    start();
    add("zero", 150, 0);
    add("negative", 150, -10);
    EXPECT_EQ((std::vector<std::string>{"zero", "negative"}), started);
    EXPECT_TRUE(tracker->getPending().empty());
    EXPECT_FALSE(tracker->isActivationArmed());
    EXPECT_EQ(2u, director->getRunningCount());
}

TEST_F(JDetectorTrackerTest, NothingReachesTheDirectorBeforeStart) {
    add("now", 201, 0);
    add("later", 181, 190);
    advance(500);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(tracker->isActivationArmed());
    EXPECT_EQ(0u, director->getRunningCount() + director->getQueuedCount());
    EXPECT_FALSE(tracker->isDone());
    // Its delay counted from when it was added: already due at start.
    start();
    EXPECT_EQ((std::vector<std::string>{"now", "later"}), started);
    EXPECT_TRUE(tracker->getPending().empty());
}

TEST_F(JDetectorTrackerTest, ProxyRegisteredAgainWithAHigherPriorityGetsTheShorterDelay) {
    const ProxyAddress proxy(JProxyType::eHttp, "", htonl(0x7f000009), IPV6(), 3128);
    const ProxyAddress other(JProxyType::eHttp, "", htonl(0x7f00000a), IPV6(), 3128);
    struct Row {
        const char* name;
        vruint32 newValue;    // the registration again
        vruint64 before;      // ms passed before it
        bool releasedByMerge;
        vruint64 releasedAt;  // ms after adding, when not by the merge
    } rows[] = {
        // 190 ms became -10: due already, the merge releases it.
        {"due at once", 100, 10, true, 0},
        // 190 became 40: due at 40, but the armed timer (190) is the next activation check.
        {"due later", 95, 10, false, 190},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        started.clear();
        tracker = std::make_shared<JDetectorTracker>();
        tracker->setDirector(director);
        tracker->setScheduler(&scheduler);
        director->cancel();
        start();
        const vruint64 t0 = vrtest::g_now;
        auto d = add("proxy", 80, 190, JProxyType::eHttp);
        EXPECT_EQ(vruint32(t0 + 190), tracker->getPending().at(0).dueTime);
        advance(row.before);
        EXPECT_FALSE(tracker->mergeProxy(other, ProxyPriority(row.newValue, 1), ProxySourceFlags(4096, 0)));
        // A registration of type 0 is no proxy of any detector.
        EXPECT_FALSE(tracker->mergeProxy(ProxyAddress(), ProxyPriority(row.newValue, 1), ProxySourceFlags()));
        EXPECT_TRUE(tracker->mergeProxy(proxy, ProxyPriority(row.newValue, 1), ProxySourceFlags(4096, 0)));
        EXPECT_EQ(ProxyPriority(row.newValue, 1), d->getSpec()->priority);
        EXPECT_EQ(4096u, d->getSpec()->sources.toUInt32());
        if (row.releasedByMerge) {
            EXPECT_EQ(std::vector<std::string>{"proxy"}, started);
            continue;
        }
        EXPECT_EQ(vruint32(t0 + 40), tracker->getPending().at(0).dueTime);
        EXPECT_EQ(40, tracker->getPending().at(0).delay);
        advance(t0 + 100 - vrtest::g_now);
        EXPECT_TRUE(started.empty());
        advance(t0 + row.releasedAt - 1 - vrtest::g_now);
        EXPECT_TRUE(started.empty());
        advance(1);
        EXPECT_EQ(std::vector<std::string>{"proxy"}, started);
    }
}

// A registration of type 0 with an address and no port would match a direct spec's empty proxy
// as a pattern: direct detectors never take a registered proxy.
TEST_F(JDetectorTrackerTest, DirectDetectorsTakeNoRegisteredProxy) {
    start();
    auto direct = add("direct", 200, 0);
    auto waiting = add("waiting", 180, 190);
    const ProxyAddress noProxy(JProxyType::eNone, "", htonl(0x7f00000a), IPV6(), 0);
    EXPECT_FALSE(tracker->mergeProxy(noProxy, ProxyPriority(100, 1), ProxySourceFlags(4096, 0)));
    EXPECT_EQ(ProxyPriority(200, 1), direct->getSpec()->priority);
    EXPECT_EQ(ProxyPriority(180, 1), waiting->getSpec()->priority);
    EXPECT_EQ(190, tracker->getPending().at(0).delay);
    EXPECT_EQ(0u, direct->getSpec()->sources.toUInt32());
}

TEST_F(JDetectorTrackerTest, BestCandidateCountsDirectOnesAsOne) {
    start();
    bool direct = true, downgraded = true;
    auto d1 = add("d1", 203, 0);
    auto d2 = add("d2", 202, 0);
    auto d3 = add("d3", 200, 0);
    auto p1 = add("p1", 102, 0, JProxyType::eHttp);
    auto p2 = add("p2", 101, 0, JProxyType::eSocks);
    auto failed = add("failed", 99, 0, JProxyType::eHttp);
    auto winner = add("winner", 97, 0, JProxyType::eHttp);
    auto behind = add("behind", 90, 0, JProxyType::eHttp);
    failed->fail();
    EXPECT_EQ(-1, tracker->getBestCandidate(direct, downgraded));
    EXPECT_TRUE(direct);  // untouched
    EXPECT_TRUE(downgraded);
    winner->succeed();
    EXPECT_EQ(3, tracker->getBestCandidate(direct, downgraded));
    EXPECT_FALSE(direct);
    EXPECT_FALSE(downgraded);
    d2->setDowngraded();
    d2->succeed();
    EXPECT_EQ(1, tracker->getBestCandidate(direct, downgraded));
    EXPECT_TRUE(direct);
    EXPECT_TRUE(downgraded);
    EXPECT_FALSE(tracker->isDone());

    vrtest::RecordingVerifyOutcome collector;
    tracker->reportCandidates(&collector);
    ASSERT_EQ(2u, collector.specs.size());
    EXPECT_EQ(d2->getSpec(), collector.specs[0]);
    EXPECT_EQ(winner->getSpec(), collector.specs[1]);
    EXPECT_EQ(winner->getExtra(), collector.extras[1]);
}

TEST_F(JDetectorTrackerTest, NotDoneWhileOneWaitsForItsDelay) {
    start();
    auto now = add("now", 201, 0);
    add("later", 181, 190);
    now->fail();
    EXPECT_FALSE(tracker->isDone());
    advance(190);
    EXPECT_FALSE(tracker->isDone());  // running
    std::static_pointer_cast<StandIn>(tracker->getActive().at(1))->fail();
    EXPECT_TRUE(tracker->isDone());
}

TEST_F(WrapTest, DueTimesAcrossTheWrapKeepTheirOrder) {
    start();
    auto x = add("X", 150, 150);  // due 50 after the wrap
    auto y = add("Y", 150, 50);   // due 50 before it
    ASSERT_EQ(2u, tracker->getPending().size());
    EXPECT_EQ(y, tracker->getPending()[0].detector);
    EXPECT_LT(tracker->getPending()[1].dueTime, tracker->getPending()[0].dueTime);  // wrapped
    advance(49);
    EXPECT_TRUE(started.empty());
    advance(1);
    EXPECT_EQ(std::vector<std::string>{"Y"}, started);
    advance(99);
    EXPECT_EQ(std::vector<std::string>{"Y"}, started);
    advance(1);
    EXPECT_EQ((std::vector<std::string>{"Y", "X"}), started);
}

// ASan watches: the activation task finds nothing after the tracker went.
TEST_F(JDetectorTrackerTest, ReleasedWithItsActivationTaskArmed) {
    start();
    add("later", 181, 100);
    EXPECT_TRUE(tracker->isActivationArmed());
    tracker.reset();
    advance(200);
    EXPECT_TRUE(started.empty());
}

// At most the director's limit run; a finished one makes room for the next best.
TEST_F(JDetectorTrackerTest, AtMostTheLimitRun) {
    start();
    std::vector<std::shared_ptr<StandIn>> all;
    for (int i = 0; i < 12; ++i) all.push_back(add("d" + std::to_string(i), 100 + i, 0));
    EXPECT_EQ(9u, started.size());
    EXPECT_EQ(9u, director->getRunningCount());
    // The best three (ranked highest) wait while lower ones that came first run.
    all[0]->fail();
    EXPECT_EQ(10u, started.size());
    EXPECT_EQ("d11", started.back());
    EXPECT_EQ(9u, director->getRunningCount());
}
