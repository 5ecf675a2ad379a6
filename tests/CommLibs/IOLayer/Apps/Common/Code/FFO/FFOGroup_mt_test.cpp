// FFO groups on the manager's threads against tools/ffo_server.py, on a manual clock: probe units
// on the wire and their echoes, a block of units cut anywhere, a damaged echo, a server's close
// and a server that stops echoing (also across the sequence wrap) tearing the path down and
// reconnecting it 2 s later, a busy server's wait and a rejection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FFOClock.h"
#include "FFOGroup.h"
#include "FFOManager.h"
#include "FFOTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTime.h"

using namespace comm::io::ffo;
using vrtest::FFOEntry;

namespace {

vrtest::FFONetwork* g_network = vrtest::FFONetwork::registerOnce();

std::atomic<vruint64> g_micros{0};
vruint64 manualMicros() { return g_micros.load(); }

const char kRequest[] = "JEDI request=ffo&jedi=100 HTTP/1.0\r\n\r\n";

std::string unit(vruint16 sequence) {
    return std::string("\x41\x42", 2) + static_cast<char>(sequence & 0xFF) + static_cast<char>(sequence >> 8);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const vruint64 until = VrTime::getMonotonicMilliseconds() + timeoutMs;
    while (!done()) {
        if (VrTime::getMonotonicMilliseconds() > until) return false;
        VrThread::sleep(2);
    }
    return true;
}

class FFOGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(2000, g_network->started.getCode());
        manager = getFFOManager();
        ASSERT_NE(nullptr, manager);
        g_micros = 5000000000ull;
        setFFOClockSource(manualMicros);
        ASSERT_EQ(2000, CFFOGroup::create(1, group).getCode());
        ASSERT_EQ(2000, manager->addGroup(group).getCode());
    }
    void TearDown() override {
        if (group) manager->removeGroup(group.get());
        group.reset();
        setFFOClockSource(NULL);
    }
    // Until the scheduler has made `passes` more passes.
    void passes(vruint64 count) {
        CFFOScheduler& scheduler = manager->getScheduler();
        const vruint64 target = scheduler.getPassCount() + count;
        waitUntil([&] { return scheduler.getPassCount() >= target; });
    }
    // The clock moves on by whole seconds, one at a time, each second's turn taken.
    void seconds(int count) {
        for (int i = 0; i < count; ++i) {
            g_micros += 1000000;
            passes(3);
        }
    }
    bool connected(const char* name) {
        CFFOGroup::PathFigures figures;
        return group->getPathFigures(name, figures) && figures.connected;
    }
    CFFOGroup::PathFigures figures(const char* name) {
        CFFOGroup::PathFigures out;
        EXPECT_TRUE(group->getPathFigures(name, out));
        return out;
    }

    CFFOManager* manager = NULL;
    CFFOGroupPtr group;
};

}  // namespace

TEST_F(FFOGroupTest, ProbesComeBackAsEchoes) {
    std::vector<std::unique_ptr<vrtest::FFOServer>> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(g_network->server({FFOEntry::accepting()}));
    for (int i = 0; i < 3; ++i) {
        const std::string name = "path" + std::to_string(i + 1);
        ASSERT_EQ(2000, group->addPath(name.c_str(), servers[i]->address().c_str(),
                                       g_network->provider(servers[i]->host()))
                            .getCode());
    }
    ASSERT_TRUE(waitUntil([&] { return connected("path1") && connected("path2") && connected("path3"); }));
    EXPECT_TRUE(manager->isAnyGroupUp());
    EXPECT_EQ(3u, manager->getScheduler().getSocketCount());

    seconds(4);
    EXPECT_EQ(4, group->getSequenceNumber());
    EXPECT_TRUE(group->isMeasuring());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(waitUntil([&] { return servers[i]->recorded(0).size() == strlen(kRequest) + 16; }));
        EXPECT_EQ(std::string(kRequest) + unit(1) + unit(2) + unit(3) + unit(4), servers[i]->recorded(0));
        const std::string name = "path" + std::to_string(i + 1);
        EXPECT_TRUE(waitUntil([&] { return figures(name.c_str()).lastEcho == 4; }));
        EXPECT_EQ(static_cast<double>(g_micros.load()) / 1e6, figures(name.c_str()).lastEchoTime);
    }
}

namespace {

// Records each unit written through it, with its path's name, before passing it on.
class UnitRecorder : public sockets::jscheduler::JSocketFilter {
public:
    UnitRecorder(const std::string& name, std::vector<std::string>* log, std::mutex* mutex)
        : _name(name), _log(log), _mutex(mutex) {}
    VrResult write(const uint8_t* data, size_t length, size_t& written) override {
        if (length == 4) {
            std::lock_guard<std::mutex> hold(*_mutex);
            _log->push_back(std::to_string(data[2] | (data[3] << 8)) + ":" + _name);
        }
        return _next->write(data, length, written);
    }
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override { return _next->read(buffer, length, read); }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }

private:
    std::string _name;
    std::vector<std::string>* _log;
    std::mutex* _mutex;
};

}  // namespace

TEST_F(FFOGroupTest, UnitsOnTheWireInTurn) {
    std::vector<std::unique_ptr<vrtest::FFOServer>> servers;
    for (int i = 0; i < 3; ++i) servers.push_back(g_network->server({FFOEntry::accepting()}));
    std::vector<std::string> log;
    std::mutex mutex;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "path" + std::to_string(i + 1);
        ASSERT_EQ(2000, group->addPath(name.c_str(), servers[i]->address().c_str(),
                                       g_network->provider(servers[i]->host()))
                            .getCode());
    }
    ASSERT_TRUE(waitUntil([&] { return connected("path1") && connected("path2") && connected("path3"); }));
    // No round has run yet (the clock stands): the recorders go in before the first write.
    for (int i = 0; i < 3; ++i) {
        const std::string name = "path" + std::to_string(i + 1);
        group->getPathSocket(name.c_str())->pushFilter(std::make_shared<UnitRecorder>(name, &log, &mutex));
    }
    seconds(4);
    std::lock_guard<std::mutex> hold(mutex);
    // Sequence n starts at path (n mod 3) + 1: 2 3 1, 3 1 2, 1 2 3, 2 3 1.
    EXPECT_EQ((std::vector<std::string>{"1:path2", "1:path3", "1:path1", "2:path3", "2:path1", "2:path2", "3:path1",
                                        "3:path2", "3:path3", "4:path2", "4:path3", "4:path1"}),
              log);
}

TEST_F(FFOGroupTest, BlockCutAnywhereTakesTheLastWholeUnit) {
    // After the first probe the server sends 41 42 05 00 41 42 06, then 00.
    FFOEntry e = FFOEntry::accepting();
    e.extra = ", \"echo\": {\"drop_from\": 0}, \"send\": [{\"after\": 1, \"pieces\": [\"41420500414206\", \"00\"], "
              "\"pauses\": [0, 300]}]";
    auto server = g_network->server({e});
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    seconds(1);
    EXPECT_TRUE(waitUntil([&] { return figures("p").lastEcho == 5; }));
    EXPECT_EQ(3u, figures("p").partialCount);
    EXPECT_TRUE(waitUntil([&] { return figures("p").lastEcho == 6; }));
    EXPECT_EQ(0u, figures("p").partialCount);
    EXPECT_TRUE(connected("p"));
}

TEST_F(FFOGroupTest, DamagedEchoTearsDownAndReconnectsTwoSecondsLater) {
    FFOEntry e = FFOEntry::accepting();
    e.extra = ", \"echo\": {\"corrupt\": [1]}";
    auto server = g_network->server({e, FFOEntry::accepting()});
    vrtest::LogCapture log;
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    seconds(1);
    EXPECT_TRUE(waitUntil([&] { return figures("p").lastEcho == 1; }));
    g_micros += 1000000;  // the second probe comes back damaged
    ASSERT_TRUE(waitUntil([&] { return !connected("p"); }));
    const vruint64 downAt = g_micros.load();
    EXPECT_TRUE(log.contains(2, "FFO data corruption"));
    EXPECT_EQ(1, server->accepted());
    // The last socket gone: the path waits to connect again, the group tells the manager (in
    // steps of the scheduler thread after the one that dropped the connection).
    EXPECT_TRUE(waitUntil([&] { return figures("p").connecting; }));
    EXPECT_TRUE(waitUntil([&] { return group->isRestarted(); }));
    EXPECT_TRUE(waitUntil([&] { return !manager->isAnyGroupUp(); }));
    g_micros = downAt + 2000000;
    passes(3);
    EXPECT_FALSE(log.contains(0, "Reconnecting to FFO server address: " + server->address() + " [p]"));
    g_micros = downAt + 2000001;
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    EXPECT_TRUE(log.contains(0, "Reconnecting to FFO server address: " + server->address() + " [p]"));
    EXPECT_EQ(2, server->accepted());
}

TEST_F(FFOGroupTest, ServerCloseTearsDown) {
    FFOEntry e = FFOEntry::accepting();
    e.extra = ", \"echo\": {\"close_after\": 1}";
    auto server = g_network->server({e});
    vrtest::LogCapture log;
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    seconds(1);
    ASSERT_TRUE(waitUntil([&] { return !connected("p"); }));
    EXPECT_TRUE(log.contains(0, "FFO connection closed gracefully by the server"));
}

TEST_F(FFOGroupTest, SilentServerLosesItsPathWhenFiveBehind) {
    // Echoes the first two probes only; a second path keeps the group up.
    FFOEntry silent = FFOEntry::accepting();
    silent.extra = ", \"echo\": {\"drop_from\": 2}";
    auto quiet = g_network->server({silent});
    auto good = g_network->server({FFOEntry::accepting()});
    ASSERT_EQ(2000, group->addPath("a", quiet->address().c_str(), g_network->provider(quiet->host())).getCode());
    ASSERT_EQ(2000, group->addPath("b", good->address().c_str(), g_network->provider(good->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("a") && connected("b"); }));
    seconds(2);
    ASSERT_TRUE(waitUntil([&] { return figures("a").lastEcho == 2; }));
    // Rounds 3 to 6 still write to it (gap 1 to 4); round 7 (gap 5) tears it down.
    seconds(4);
    EXPECT_TRUE(connected("a"));
    EXPECT_TRUE(waitUntil([&] { return quiet->recorded(0).size() == strlen(kRequest) + 24; }));
    seconds(1);
    EXPECT_TRUE(waitUntil([&] { return !connected("a"); }));
    EXPECT_TRUE(connected("b"));
    EXPECT_EQ(strlen(kRequest) + 24, quiet->recorded(0).size());
}

TEST_F(FFOGroupTest, BusyServerReconnectsAfterItsWaitRejectionNever) {
    auto busy = g_network->server({FFOEntry::answering("JEDI response=1&wait=7 HTTP/1.0"), FFOEntry::accepting()});
    auto rejecting = g_network->server({FFOEntry::answering("JEDI response=1&wait=-1 HTTP/1.0")});
    vrtest::LogCapture log;
    const vruint64 start = g_micros.load();
    ASSERT_EQ(2000, group->addPath("busy", busy->address().c_str(), g_network->provider(busy->host())).getCode());
    ASSERT_EQ(2000, group->addPath("gone", rejecting->address().c_str(), g_network->provider(rejecting->host()))
                        .getCode());
    ASSERT_TRUE(waitUntil([&] { return figures("gone").excluded; }));
    EXPECT_FALSE(figures("gone").connecting);
    ASSERT_TRUE(waitUntil([&] { return busy->accepted() == 1 && manager->getScheduler().getTaskCount() == 1; }));
    g_micros = start + 7000000;
    passes(3);
    EXPECT_EQ(1, busy->accepted());
    g_micros = start + 7000001;
    ASSERT_TRUE(waitUntil([&] { return connected("busy"); }));
    EXPECT_EQ(2, busy->accepted());
    EXPECT_EQ(1, rejecting->accepted());
}

namespace {

struct CountingObserver : IFFOGroupObserver {
    void onMeasuringStarted() override { ++started; }
    void onMeasuringStopped(bool reference) override { stopped.push_back(reference); }
    std::atomic<int> started{0};
    std::vector<bool> stopped;
};

}  // namespace

TEST_F(FFOGroupTest, StatisticsDecayLagsAndPairSums) {
    // Path a echoes at once; path b never does.
    FFOEntry mute = FFOEntry::accepting();
    mute.extra = ", \"echo\": {\"drop_from\": 0}";
    auto echoing = g_network->server({FFOEntry::accepting()});
    auto silent = g_network->server({mute});
    auto observer = std::make_shared<CountingObserver>();
    group->addObserver(observer);
    const vruint64 t0 = g_micros.load();
    ASSERT_EQ(2000, group->addPath("a", echoing->address().c_str(), g_network->provider(echoing->host())).getCode());
    ASSERT_EQ(2000, group->addPath("b", silent->address().c_str(), g_network->provider(silent->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("a") && connected("b"); }));
    const double d = CFFOGroup::kDecay;

    // t0+1: measuring starts, probe 1. t0+2: the first update, after a long pause: weight 1.
    seconds(1);
    EXPECT_EQ(1, observer->started.load());
    ASSERT_TRUE(waitUntil([&] { return figures("a").lastEcho == 1; }));
    seconds(1);
    EXPECT_DOUBLE_EQ(1.0, group->getSampleWeight());
    EXPECT_EQ(static_cast<double>(-1.0e38f), group->getCriticalValue());
    EXPECT_DOUBLE_EQ(0.0, figures("a").lag);
    // b's echo of probe 1 is missing: t + interval - round start = (t0+2) + 1 - (t0+1).
    EXPECT_DOUBLE_EQ(2.0, figures("b").lag);
    EXPECT_DOUBLE_EQ(4.0, figures("b").pairSums["a"]);
    EXPECT_DOUBLE_EQ(4.0, figures("a").pairSums["b"]);

    // One second later: everything decays by d once.
    ASSERT_TRUE(waitUntil([&] { return figures("a").lastEcho == 2; }));
    seconds(1);
    EXPECT_DOUBLE_EQ(1.0 * d + 1.0, group->getSampleWeight());
    EXPECT_EQ(static_cast<double>(-31.8200f), group->getCriticalValue());
    EXPECT_DOUBLE_EQ(2.0 * d + 2.0, figures("b").lagSum);
    EXPECT_DOUBLE_EQ(4.0 * d + 4.0, figures("b").pairSums["a"]);
    EXPECT_DOUBLE_EQ(figures("b").pairSums["a"], figures("a").pairSums["b"]);
    EXPECT_DOUBLE_EQ(0.0, figures("a").lagSum);

    // 2.5 s on: the turn due at t0+4 decays by d^2.5 (lag (t0+5.5) + 1 - (t0+3)), the one due at
    // t0+5 follows at once (lag 1); probe 5 finds b five behind and tears it down.
    const double weight = 1.0 * d + 1.0;
    const double lagSum = 2.0 * d + 2.0;
    g_micros = t0 + 5500000;
    ASSERT_TRUE(waitUntil([&] { return !connected("b"); }));
    EXPECT_NEAR((weight * std::pow(d, 2.5) + 1.0) + 1.0, group->getSampleWeight(), 1e-9);
    EXPECT_NEAR(lagSum * std::pow(d, 2.5) + 3.5 + 1.0, figures("b").lagSum, 1e-9);
    EXPECT_TRUE(connected("a"));
    EXPECT_TRUE(observer->stopped.empty());
}

namespace {

// A group whose numbers start next to the wrap.
class WrapGroup : public CFFOGroup {
public:
    explicit WrapGroup(vruint16 start) : CFFOGroup(1) { setSequenceNumber(start); }
};

}  // namespace

TEST_F(FFOGroupTest, SilentPathTornDownAcrossTheWrap) {
    manager->removeGroup(group.get());
    group = std::make_shared<WrapGroup>(65529);
    ASSERT_EQ(2000, manager->addGroup(group).getCode());
    // a echoes the probes 65530 and 65531 only; b echoes them all.
    FFOEntry quiet = FFOEntry::accepting();
    quiet.extra = ", \"echo\": {\"drop_from\": 2}";
    auto a = g_network->server({quiet});
    auto b = g_network->server({FFOEntry::accepting()});
    ASSERT_EQ(2000, group->addPath("a", a->address().c_str(), g_network->provider(a->host())).getCode());
    ASSERT_EQ(2000, group->addPath("b", b->address().c_str(), g_network->provider(b->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("a") && connected("b"); }));
    seconds(2);
    ASSERT_TRUE(waitUntil([&] { return figures("a").lastEcho == 65531; }));
    // 65532 to 65535: a is 1 to 4 behind and still written to.
    for (int round = 0; round < 4; ++round) {
        seconds(1);
        ASSERT_TRUE(waitUntil([&] { return figures("b").lastEcho == group->getSequenceNumber(); }));
    }
    EXPECT_EQ(65535, group->getSequenceNumber());
    EXPECT_TRUE(connected("a"));
    // The wrap to 0: b, last echo 65535, is written to; a, five behind modulo 65,536, goes.
    seconds(1);
    EXPECT_EQ(0, group->getSequenceNumber());
    EXPECT_TRUE(waitUntil([&] { return !connected("a"); }));
    EXPECT_TRUE(waitUntil([&] { return figures("b").lastEcho == 0; }));
    EXPECT_TRUE(connected("b"));
    EXPECT_EQ(strlen(kRequest) + 6 * 4, a->recorded(0).size());
}

namespace {

struct CountingManagerListener : IFFOManagerListener {
    void onAllGroupsIdle() override { ++calls; }
    std::atomic<int> calls{0};
};

}  // namespace

TEST_F(FFOGroupTest, AllGroupsIdleInItsThreeCases) {
    // The manager outlives the tests: a group removed while up leaves the flag raised until some
    // group goes down, and an earlier test's removed group may still do so on the scheduler
    // thread. Settle it before anyone listens.
    manager->onGroupDown(group.get());
    ASSERT_FALSE(manager->isAnyGroupUp());
    auto listener = std::make_shared<CountingManagerListener>();
    auto second = std::make_shared<CountingManagerListener>();
    manager->addListener(listener);
    manager->addListener(second);
    CFFOGroupPtr other;
    ASSERT_EQ(2000, CFFOGroup::create(1, other).getCode());
    ASSERT_EQ(2000, manager->addGroup(other).getCode());

    // No group up: nothing.
    manager->onGroupDown(group.get());
    EXPECT_EQ(0, listener->calls.load());

    // Another group still holds a socket: nothing, the flag stays.
    auto server = g_network->server({FFOEntry::accepting()});
    ASSERT_EQ(2000, other->addPath("o", server->address().c_str(), g_network->provider(server->host())).getCode());
    // The flag is raised on the scheduler thread once the connected path is taken in: wait for both.
    ASSERT_TRUE(waitUntil([&] {
        CFFOGroup::PathFigures f;
        return other->getPathFigures("o", f) && f.connected && manager->isAnyGroupUp();
    }));
    EXPECT_TRUE(manager->isAnyGroupUp());
    manager->onGroupDown(group.get());
    EXPECT_EQ(0, listener->calls.load());
    EXPECT_TRUE(manager->isAnyGroupUp());

    // Every other group idle: the flag cleared, every listener called once.
    manager->removeGroup(other.get());
    other.reset();
    manager->onGroupDown(group.get());
    EXPECT_EQ(1, listener->calls.load());
    EXPECT_EQ(1, second->calls.load());
    EXPECT_FALSE(manager->isAnyGroupUp());
    manager->onGroupDown(group.get());
    EXPECT_EQ(1, listener->calls.load());
    manager->removeListener(listener);
    manager->removeListener(second);
}

TEST_F(FFOGroupTest, LastSocketGoneResetsThePathsAndTellsTheManager) {
    auto listener = std::make_shared<CountingManagerListener>();
    manager->addListener(listener);
    auto observer = std::make_shared<CountingObserver>();
    group->addObserver(observer);
    FFOEntry closing = FFOEntry::accepting();
    closing.extra = ", \"echo\": {\"close_after\": 2}";
    auto server = g_network->server({closing, FFOEntry::silent()});
    auto rejecting = g_network->server({FFOEntry::answering("JEDI response=1&wait=-1 HTTP/1.0")});
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_EQ(2000, group->addPath("x", rejecting->address().c_str(), g_network->provider(rejecting->host()))
                        .getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p") && figures("x").excluded; }));
    seconds(2);  // the server closes after its second echo
    ASSERT_TRUE(waitUntil([&] { return listener->calls.load() == 1; }));
    CFFOGroup::PathFigures p = figures("p");
    EXPECT_TRUE(p.connecting);
    EXPECT_FALSE(p.connected);
    EXPECT_EQ(0, p.lastEcho);
    EXPECT_EQ(0.0, p.lagSum);
    EXPECT_TRUE(p.pairSums.empty());
    EXPECT_FALSE(figures("x").connecting);
    EXPECT_TRUE(group->isRestarted());
    // Measuring stopped at the next round (a path is connecting), with no current reference.
    EXPECT_EQ(1, observer->started.load());
    seconds(1);
    ASSERT_EQ(1u, observer->stopped.size());
    EXPECT_FALSE(observer->stopped[0]);
    EXPECT_EQ(1, listener->calls.load());
    manager->removeListener(listener);
}

TEST_F(FFOGroupTest, ThreadsTogether) {
    // Connects finish on the connector thread, receives and turns run on the scheduler thread, a
    // user thread adds and drops groups and reads figures, and the two groups' servers close at
    // the same echo, so both groups go down in one pass.
    FFOEntry closing = FFOEntry::accepting();
    closing.extra = ", \"echo\": {\"close_after\": 3}";
    CFFOGroupPtr second;
    ASSERT_EQ(2000, CFFOGroup::create(1, second).getCode());
    ASSERT_EQ(2000, manager->addGroup(second).getCode());
    std::vector<std::unique_ptr<vrtest::FFOServer>> servers;
    for (int i = 0; i < 4; ++i) servers.push_back(g_network->server({closing, FFOEntry::silent()}));
    for (int i = 0; i < 4; ++i) {
        CFFOGroupPtr target = i < 2 ? group : second;
        const std::string name = "p" + std::to_string(i);
        ASSERT_EQ(2000, target->addPath(name.c_str(), servers[i]->address().c_str(),
                                        g_network->provider(servers[i]->host()))
                            .getCode());
    }
    std::atomic<bool> done{false};
    std::thread user([&] {
        while (!done.load()) {
            CFFOGroupPtr extra;
            if (CFFOGroup::create(2, extra).isError()) break;
            manager->addGroup(extra);
            CFFOGroup::PathFigures f;
            group->getPathFigures("p0", f);
            second->getPathFigures("p3", f);
            (void)group->getSampleWeight();
            (void)second->getCriticalValue();
            (void)second->isMeasuring();
            manager->removeGroup(extra.get());
            VrThread::sleep(1);
        }
    });
    ASSERT_TRUE(waitUntil([&] {
        CFFOGroup::PathFigures a, b;
        return connected("p0") && connected("p1") && second->getPathFigures("p2", a) && a.connected &&
               second->getPathFigures("p3", b) && b.connected;
    }));
    for (int round = 0; round < 4; ++round) seconds(1);
    EXPECT_TRUE(waitUntil([&] { return group->isRestarted() && second->isRestarted(); }));
    done = true;
    user.join();
    manager->removeGroup(second.get());
}

namespace {

struct RecordingGroupListener : IFFOGroupListener {
    void onIdleTick(vruint64) override { add("idle"); }
    void onStatisticsFirstPass() override { add("first"); }
    void onStatisticsSecondPass() override { add("second"); }
    void onMinute() override { add("minute"); }
    void add(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex);
        calls.push_back(what);
    }
    // The calls so far but the minutes (the scheduler's own), emptied.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call != "minute") out.push_back(call);
        calls.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace

TEST_F(FFOGroupTest, ListenersHearPassesAfterThirtySecondsAndIdleTicksOnceMeasured) {
    auto listener = std::make_shared<RecordingGroupListener>();
    group->addListener(listener);
    FFOEntry closing = FFOEntry::accepting();
    closing.extra = ", \"echo\": {\"close_after\": 33}";
    auto server = g_network->server({closing, FFOEntry::silent()});
    // Never measured yet: no idle ticks.
    seconds(2);
    EXPECT_TRUE(listener->taken().empty());
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    // Measuring from the first round; the passes only once more than 30 s have gone by.
    seconds(31);
    EXPECT_TRUE(listener->taken().empty());
    seconds(1);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), listener->taken());
    // The server closes after its 33rd echo: no longer measuring, each turn is an idle tick.
    seconds(1);
    ASSERT_TRUE(waitUntil([&] { return !connected("p"); }));
    seconds(1);  // this turn's statistics still count; its round stops measuring
    listener->taken();
    seconds(2);
    for (const std::string& call : listener->taken()) EXPECT_EQ("idle", call);
    seconds(1);
    EXPECT_EQ((std::vector<std::string>{"idle"}), listener->taken());
}

TEST(FFOGroup, IntervalOfZeroRefused) {
    CFFOGroupPtr group;
    EXPECT_EQ(2005, CFFOGroup::create(0, group).getCode());
    EXPECT_FALSE(group);
}

TEST_F(FFOGroupTest, GoodUnitThenDamagedOneInOneBlockTearsDown) {
    // After the first probe the server sends 41 42 01 00 41 43 01 00 in one segment.
    FFOEntry e = FFOEntry::accepting();
    e.extra = ", \"echo\": {\"drop_from\": 0}, \"send\": [{\"after\": 1, \"pieces\": [\"4142010041430100\"]}]";
    auto server = g_network->server({e, FFOEntry::silent()});
    vrtest::LogCapture log;
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    seconds(1);
    ASSERT_TRUE(waitUntil([&] { return !connected("p"); }));
    EXPECT_TRUE(log.contains(2, "FFO data corruption"));
    // The good unit before the damaged one is not taken.
    EXPECT_EQ(0, figures("p").lastEcho);
}

TEST_F(FFOGroupTest, PathBackAfterAReconnectSurvivesItsFirstRound) {
    // a echoes the first two probes, then nothing; its second connection echoes everything. b
    // keeps the group up, so a's old last echo (2) stays while it is away.
    FFOEntry quiet = FFOEntry::accepting();
    quiet.extra = ", \"echo\": {\"drop_from\": 2}";
    auto a = g_network->server({quiet, FFOEntry::accepting()});
    auto b = g_network->server({FFOEntry::accepting()});
    passes(3);  // the group's first turn, due at once, before its paths connect
    ASSERT_EQ(2000, group->addPath("a", a->address().c_str(), g_network->provider(a->host())).getCode());
    ASSERT_EQ(2000, group->addPath("b", b->address().c_str(), g_network->provider(b->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("a") && connected("b"); }));
    seconds(2);
    ASSERT_TRUE(waitUntil([&] { return figures("a").lastEcho == 2; }));
    seconds(5);  // round 7: five behind
    ASSERT_TRUE(waitUntil([&] { return !connected("a"); }));
    EXPECT_EQ(7, group->getSequenceNumber());
    const vruint64 downAt = g_micros.load();
    // The reconnect runs; the turns due at +1 s and +2 s are caught up on the way (rounds 8, 9).
    g_micros = downAt + 2000001;
    ASSERT_TRUE(waitUntil([&] { return connected("a"); }));
    passes(3);
    EXPECT_EQ(9, group->getSequenceNumber());
    EXPECT_EQ(9, figures("a").lastEcho);
    // Round 10 writes to it (one behind, not eight) and the echo comes back.
    g_micros = downAt + 3000000;
    passes(3);
    EXPECT_EQ(10, group->getSequenceNumber());
    EXPECT_TRUE(waitUntil([&] { return figures("a").lastEcho == 10; }));
    EXPECT_TRUE(connected("a"));
    EXPECT_EQ(2, a->accepted());
    // Rounds 8 and 9 reach the new connection too when the reconnect beats their catch-up turns.
    const std::string second = a->recorded(1);
    EXPECT_TRUE(second == std::string(kRequest) + unit(10) || second == std::string(kRequest) + unit(9) + unit(10) ||
                second == std::string(kRequest) + unit(8) + unit(9) + unit(10))
        << second;
}

TEST_F(FFOGroupTest, BusyWaitBoundedByTwoAndThreeHundredSeconds) {
    struct Case {
        const char* wait;
        vruint64 seconds;
    } cases[] = {{"0", 2}, {"1", 2}, {"1000", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        manager->removeGroup(group.get());
        ASSERT_EQ(2000, CFFOGroup::create(1, group).getCode());
        ASSERT_EQ(2000, manager->addGroup(group).getCode());
        auto busy = g_network->server(
            {FFOEntry::answering(std::string("JEDI response=1&wait=") + c.wait + " HTTP/1.0"), FFOEntry::accepting()});
        const vruint64 start = g_micros.load();
        ASSERT_EQ(2000, group->addPath("p", busy->address().c_str(), g_network->provider(busy->host())).getCode());
        ASSERT_TRUE(waitUntil([&] { return busy->accepted() == 1 && manager->getScheduler().getTaskCount() == 1; }));
        g_micros = start + c.seconds * 1000000;
        passes(3);
        EXPECT_EQ(1, busy->accepted());
        g_micros = start + c.seconds * 1000000 + 1;
        EXPECT_TRUE(waitUntil([&] { return connected("p"); }));
        EXPECT_EQ(2, busy->accepted());
    }
}

TEST_F(FFOGroupTest, SampleWeightTowardsItsLimitAndTheClampedEntry) {
    // The test turns the group itself: out of the ring, still in the list (connects) with its
    // socket watched (echoes).
    ASSERT_EQ(2000, manager->getScheduler().removeGroup(group.get()).getCode());
    auto server = g_network->server({FFOEntry::accepting()});
    ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
    ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
    auto turn = [&](vruint64 stepMicros) {
        g_micros += stepMicros;
        group->tick();
        // The echo is a loopback round trip away: looked for every 200 us, not every 2 ms.
        const vruint64 until = VrTime::getMonotonicMilliseconds() + 5000;
        while (figures("p").lastEcho != group->getSequenceNumber()) {
            if (VrTime::getMonotonicMilliseconds() > until) return false;
            usleep(200);
        }
        return true;
    };
    // The first turn only starts measuring; each later one is an update, then a round.
    ASSERT_TRUE(turn(1000000));
    const double d = CFFOGroup::kDecay;
    // After n updates a second apart the weight is 1 + d + ... + d^(n-1) = (1 - d^n) / (1 - d);
    // d^300 = 2^-10, so 300 updates give 1023/1024 / (1 - d) = 43.7400 (the limit is 43.7828).
    // Updates with the clock standing add 1 each.
    struct Checkpoint {
        int updates;        // in all so far
        vruint64 stepMicros;  // between the updates that lead to it
        double weight;
        float entry;
    } checkpoints[] = {
        {1, 1000000, 1.0, -1.0e38f},                        // k 0
        {2, 1000000, 1.0 + d, -31.8200f},                   // 1.98: k 1
        {3, 1000000, 1.0 + d + d * d, -6.9646f},            // 2.93: k 2
        {300, 1000000, (1.0 - 1.0 / 1024) / (1.0 - d), -2.4163f},  // 43.74: k 43
        {316, 0, (1.0 - 1.0 / 1024) / (1.0 - d) + 16, -2.3912f},    // 59.74: k 59
        {317, 0, (1.0 - 1.0 / 1024) / (1.0 - d) + 17, -2.3901f},    // 60.74: k 60
        {340, 0, (1.0 - 1.0 / 1024) / (1.0 - d) + 40, -2.3901f},    // 83.74: k 83, clamped to 60
    };
    int updates = 0;
    for (const Checkpoint& c : checkpoints) {
        SCOPED_TRACE(c.updates);
        while (updates < c.updates) {
            ASSERT_TRUE(turn(c.stepMicros));
            ++updates;
        }
        EXPECT_NEAR(c.weight, group->getSampleWeight(), 1e-9);
        EXPECT_EQ(static_cast<double>(c.entry), group->getCriticalValue());
    }
    EXPECT_TRUE(connected("p"));
    EXPECT_EQ(341, group->getSequenceNumber());
}

namespace {

// What the observers heard, in order.
struct EdgeObserver : IFFOGroupObserver {
    void onMeasuringStarted() override { add("started"); }
    void onMeasuringStopped(bool reference) override { add(reference ? "stopped true" : "stopped false"); }
    void add(const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex);
        edges.push_back(what);
    }
    std::vector<std::string> heard() {
        std::lock_guard<std::mutex> hold(mutex);
        return edges;
    }
    std::mutex mutex;
    std::vector<std::string> edges;
};

}  // namespace

TEST_F(FFOGroupTest, ObserversHearBothEdges) {
    enum Event { eServerCloses, eRoundTearsDownLastSocket, ePathAddedWhileMeasuring };
    struct Case {
        const char* name;
        Event event;
        bool reference;
        std::vector<std::string> heard;
    } cases[] = {
        // The close leaves the path connecting: the next round stops, telling whether a current
        // reference is set.
        {"close, reference", eServerCloses, true, {"started", "stopped true"}},
        {"close, no reference", eServerCloses, false, {"started", "stopped false"}},
        // The round that takes the last socket (five behind) always says true.
        {"five behind, no reference", eRoundTearsDownLastSocket, false, {"started", "stopped true"}},
        {"five behind, reference", eRoundTearsDownLastSocket, true, {"started", "stopped true"}},
        // A second path connecting stops the measuring; once it is up a round starts it again.
        {"path added, no reference", ePathAddedWhileMeasuring, false, {"started", "stopped false", "started"}},
        {"path added, reference", ePathAddedWhileMeasuring, true, {"started", "stopped true", "started"}},
    };
    // One server for all cases, connection n playing case n's script; one for the late paths.
    std::vector<FFOEntry> scripts;
    for (const Case& c : cases) {
        FFOEntry e = FFOEntry::accepting();
        if (c.event == eServerCloses) e.extra = ", \"echo\": {\"close_after\": 2}";
        if (c.event == eRoundTearsDownLastSocket) e.extra = ", \"echo\": {\"drop_from\": 0}";
        scripts.push_back(e);
    }
    FFOEntry slow = FFOEntry::accepting();
    slow.pausesMs = {300};
    auto server = g_network->server(scripts);
    auto late = g_network->server({slow});
    int lateConnections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->removeGroup(group.get());
        ASSERT_EQ(2000, CFFOGroup::create(1, group).getCode());
        ASSERT_EQ(2000, manager->addGroup(group).getCode());
        // The group's first turn is due at once: taken before its path connects.
        passes(3);
        auto observer = std::make_shared<EdgeObserver>();
        group->addObserver(observer);
        if (c.reference) group->setCurrentReference(std::make_shared<int>(1));
        ASSERT_EQ(2000, group->addPath("p", server->address().c_str(), g_network->provider(server->host())).getCode());
        ASSERT_TRUE(waitUntil([&] { return connected("p"); }));
        seconds(1);
        EXPECT_EQ((std::vector<std::string>{"started"}), observer->heard());
        switch (c.event) {
            case eServerCloses:
                seconds(1);  // the second echo, then the close
                ASSERT_TRUE(waitUntil([&] { return figures("p").connecting; }));
                EXPECT_EQ(std::vector<std::string>{"started"}, observer->heard());
                seconds(1);
                break;
            case eRoundTearsDownLastSocket:
                seconds(3);  // rounds 2-4 still write (up to four behind)
                EXPECT_TRUE(connected("p"));
                EXPECT_EQ(std::vector<std::string>{"started"}, observer->heard());
                seconds(1);
                EXPECT_FALSE(connected("p"));
                break;
            case ePathAddedWhileMeasuring: {
                ASSERT_EQ(2000, group->addPath("q", late->address().c_str(), g_network->provider(late->host()))
                                    .getCode());
                seconds(1);
                EXPECT_TRUE(figures("q").connecting);
                ASSERT_TRUE(waitUntil([&] { return connected("q"); }));
                EXPECT_EQ(++lateConnections, late->accepted());
                seconds(1);
                break;
            }
        }
        EXPECT_EQ(c.heard, observer->heard());
        group->setCurrentReference(std::shared_ptr<void>());
    }
    EXPECT_EQ(static_cast<int>(scripts.size()), server->accepted());
}

namespace {

struct OrderlessTask : IFFOSchedulerTask {
    void execute() override {}
};

}  // namespace

TEST_F(FFOGroupTest, RequestsRefused) {
    auto refused = g_network->provider("127.0.0.1");
    const VrString address = g_network->refusingAddress().c_str();
    CFFOGroupPtr stranger;  // not in the manager's list
    ASSERT_EQ(2000, CFFOGroup::create(1, stranger).getCode());
    struct Case {
        const char* what;
        std::function<VrResult()> call;
        vrint32 code;
    } cases[] = {
        {"empty name", [&] { return group->addPath("", address, refused); }, 2005},
        {"no provider", [&] { return group->addPath("p", address, sockets::jinet::ISimpleSocketProviderPtr()); }, 2005},
        {"first path", [&] { return group->addPath("p", address, refused); }, 2000},
        {"name taken", [&] { return group->addPath("p", address, refused); }, 2009},
        {"group not listed", [&] { return stranger->addPath("p", address, refused); }, 2008},
        {"connect for a stranger", [&] { return manager->connectPath(stranger.get(), "p", address, refused); }, 2008},
        {"task for a stranger",
         [&] {
             return manager->scheduleTask(stranger.get(), static_cast<vrint64>(g_micros.load()),
                                          std::make_shared<OrderlessTask>());
         },
         2008},
        {"removing a stranger", [&] { return manager->removeGroup(stranger.get()); }, 2008},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, c.call().getCode()) << c.what;
    // The refused connect waits for its retry; the stranger's path never asked for one.
    EXPECT_TRUE(waitUntil([&] { return manager->getScheduler().getTaskCount() == 1; }));
    CFFOGroup::PathFigures figures;
    ASSERT_TRUE(stranger->getPathFigures("p", figures));
    EXPECT_FALSE(figures.connecting);
}
