// The FFO manager and scheduler threads: one start per process (2000, then 2020) with one pair
// of threads that cost nothing while idle (no pass, no poll) and are gone within 50 ms of the shut-down; and, on a
// manual clock, the timed tasks' order, the groups' turns spread over each second with a pause
// caught up and a jump not, the minute ticks, and a path socket on a descriptor past 1023.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FFOClock.h"
#include "FFOGroup.h"
#include "FFOInterface.h"
#include "FFOManager.h"
#include "FFOScheduler.h"
#include "JSocketTestPeer.h"
#include "VrThread.h"
#include "VrTime.h"

using namespace comm::io::ffo;

namespace {

std::atomic<vruint64> g_micros{0};
vruint64 manualMicros() { return g_micros.load(); }

// Threads of this process whose system name begins with prefix, with their CPU time in ns.
std::map<std::string, long> threadsNamed(const std::string& prefix) {
    std::map<std::string, long> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        long runtime = 0;
        std::ifstream(base + "/schedstat") >> runtime;
        out[name + "/" + entry->d_name] = runtime;
    }
    closedir(dir);
    return out;
}

// A group that records its turns, minutes and readable sockets on the manual clock.
class RecordingGroup : public CFFOGroup {
public:
    explicit RecordingGroup(int id) : CFFOGroup(1), id(id) {}
    void tick() override {
        std::lock_guard<std::mutex> hold(mutex);
        ticks.push_back(g_micros.load());
    }
    void notifyMinute() override {
        std::lock_guard<std::mutex> hold(mutex);
        minutes.push_back(g_micros.load());
    }
    void receive(vruint64, const VrString& pathName, const VrString&,
                 const sockets::jscheduler::JSocketPtr& socket) override {
        uint8_t buffer[64];
        size_t n = 0;
        socket->read(buffer, sizeof(buffer), n);
        std::lock_guard<std::mutex> hold(mutex);
        received.push_back(std::string(pathName.c_str()) + ":" + std::string(reinterpret_cast<char*>(buffer), n));
    }
    std::vector<vruint64> tickTimes() {
        std::lock_guard<std::mutex> hold(mutex);
        return ticks;
    }
    std::vector<vruint64> minuteTimes() {
        std::lock_guard<std::mutex> hold(mutex);
        return minutes;
    }
    std::vector<std::string> receivedTexts() {
        std::lock_guard<std::mutex> hold(mutex);
        return received;
    }
    const int id;

private:
    std::mutex mutex;
    std::vector<vruint64> ticks;
    std::vector<vruint64> minutes;
    std::vector<std::string> received;
};

class OrderTask : public IFFOSchedulerTask {
public:
    OrderTask(std::vector<std::string>* log, std::mutex* mutex, const std::string& name)
        : _log(log), _mutex(mutex), _name(name) {}
    void execute() override {
        std::lock_guard<std::mutex> hold(*_mutex);
        _log->push_back(_name);
    }

private:
    std::vector<std::string>* _log;
    std::mutex* _mutex;
    std::string _name;
};

// Enters the groups into the ring from the scheduler thread, so that no turn comes between them.
class AddGroupsTask : public IFFOSchedulerTask {
public:
    AddGroupsTask(CFFOScheduler* scheduler, const std::vector<std::shared_ptr<RecordingGroup>>& groups)
        : _scheduler(scheduler), _groups(groups) {}
    void execute() override {
        for (const auto& group : _groups) EXPECT_EQ(2000, _scheduler->addGroup(group).getCode());
    }

private:
    CFFOScheduler* _scheduler;
    std::vector<std::shared_ptr<RecordingGroup>> _groups;
};

// Until the scheduler has made `passes` more passes (each at most about 20 ms).
void waitPasses(CFFOScheduler& scheduler, vruint64 passes) {
    const vruint64 target = scheduler.getPassCount() + passes;
    const vruint64 until = VrTime::getMonotonicMilliseconds() + 5000;
    while (scheduler.getPassCount() < target && VrTime::getMonotonicMilliseconds() < until) VrThread::sleep(2);
}

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        g_micros = 1000000000ull;  // about 16 minutes of uptime
        setFFOClockSource(manualMicros);
    }
    void TearDown() override { setFFOClockSource(NULL); }
};

}  // namespace

TEST(FFOManager, OnePairOfThreadsIdleAndJoined) {
    (void)shutdown();
    ASSERT_EQ(nullptr, getFFOManager());
    ASSERT_EQ(2000, initialize().getCode());
    EXPECT_EQ(2020, initialize().getCode());
    CFFOManager* manager = getFFOManager();
    ASSERT_NE(nullptr, manager);
    // Both threads have named themselves.
    for (int i = 0; i < 100 && (threadsNamed("FFOConnect").size() != 1 || threadsNamed("FFOScheduler").size() != 1);
         ++i)
        VrThread::sleep(5);
    EXPECT_EQ(1u, threadsNamed("FFOConnect").size());
    EXPECT_EQ(1u, threadsNamed("FFOScheduler").size());

    // Idle: no poll, and nearly no CPU time.
    auto before = threadsNamed("FFO");
    const vruint64 polls = manager->getScheduler().getPollCount();
    const vruint64 passes = manager->getScheduler().getPassCount();
    VrThread::sleep(5000);
    auto after = threadsNamed("FFO");
    EXPECT_EQ(polls, manager->getScheduler().getPollCount());
    // Nothing to tick, watch or run: the loop sleeps until work comes.
    EXPECT_EQ(passes, manager->getScheduler().getPassCount());
    long spentNs = 0;
    std::string spent;
    for (const auto& t : after) {
        spentNs += t.second - before[t.first];
        spent += t.first + " " + std::to_string(t.second - before[t.first]) + "; ";
    }
    EXPECT_LT(spentNs, 25000000) << spent;

    const vruint64 start = VrTime::getMonotonicMilliseconds();
    EXPECT_EQ(2000, shutdown().getCode());
    // Joined at once, not after a pass or a wait; the bound leaves room for a loaded machine
    // under a sanitizer.
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - start, 250u);
    EXPECT_EQ(nullptr, getFFOManager());
    EXPECT_TRUE(threadsNamed("FFO").empty());
    EXPECT_EQ(2008, shutdown().getCode());
    // A new start after the shut-down.
    EXPECT_EQ(2000, initialize().getCode());
    EXPECT_EQ(2000, shutdown().getCode());
}

namespace {

// Refuses every connect at once.
struct RefusingProvider : sockets::jinet::ISimpleSocketProvider {
    VrResultCode connect(vruint32, sockets::jscheduler::JSocketPtr&, const bool*) override {
        return VrError::eIOError;
    }
    VrResultCode connectAsync(sockets::jscheduler::IScheduler*, vruint32, const sockets::jinet::ISocketConnectListenerPtr&,
                              sockets::jinet::ISocketConnectorPtr&) override {
        return VrError::eNotImplemented;
    }
};

// Hears the refusal on the connector thread and, a while later, schedules a task, as a group's
// reconnect does: by then the shut-down has begun.
struct LateScheduler : IFFOConnectListener {
    explicit LateScheduler(CFFOScheduler& scheduler) : scheduler(scheduler) {}
    void onConnected(const CFFOConnector::ConnectRequest&, const VrString&, vrint32,
                     const sockets::jscheduler::JSocketPtr& socket) override {
        socket->close();
    }
    void onConnectFailed(const CFFOConnector::ConnectRequest&, const VrString&, const VrResult&, vrint32) override {
        entered = true;
        VrThread::sleep(300);
        auto task = std::make_shared<OrderTask>(&log, &mutex, "late");
        scheduled = scheduler.addTask(0, CFFOGroupPtr(), task).getCode() == 2000;
    }
    CFFOScheduler& scheduler;
    std::vector<std::string> log;
    std::mutex mutex;
    std::atomic<bool> entered{false};
    std::atomic<bool> scheduled{false};
};

}  // namespace

TEST(FFOManager, ShutDownJoinsBothThreadsBeforeEitherGoes) {
    (void)shutdown();
    ASSERT_EQ(2000, initialize().getCode());
    CFFOManager* manager = getFFOManager();
    ASSERT_NE(nullptr, manager);
    auto listener = std::make_shared<LateScheduler>(manager->getScheduler());
    ASSERT_EQ(2000, manager->getConnector()
                        .enqueue("p", "127.0.0.1:1", std::make_shared<RefusingProvider>(), listener)
                        .getCode());
    for (int i = 0; i < 1000 && !listener->entered; ++i) VrThread::sleep(2);
    ASSERT_TRUE(listener->entered);
    // The scheduler, gone first, was used by the connector's last report (TSan and ASan see it).
    EXPECT_EQ(2000, shutdown().getCode());
    EXPECT_TRUE(listener->scheduled);
    EXPECT_TRUE(threadsNamed("FFO").empty());
}

TEST_F(ManualClock, TasksNewestFirstAndOnlyOncePast) {
    CFFOScheduler scheduler;
    auto group = std::make_shared<RecordingGroup>(0);
    ASSERT_EQ(2000, scheduler.addGroup(group).getCode());  // keeps the loop turning
    std::vector<std::string> order;
    std::mutex mutex;
    const vrint64 now = static_cast<vrint64>(g_micros.load());
    // All due later, so that no pass runs one before the others are queued.
    ASSERT_EQ(2000, scheduler.addTask(now + 1000, group, std::make_shared<OrderTask>(&order, &mutex, "later")).getCode());
    ASSERT_EQ(2000, scheduler.addTask(now + 10, group, std::make_shared<OrderTask>(&order, &mutex, "first")).getCode());
    ASSERT_EQ(2000, scheduler.addTask(now + 10, group, std::make_shared<OrderTask>(&order, &mutex, "second")).getCode());
    ASSERT_EQ(2000, scheduler.addTask(now + 20, group, std::make_shared<OrderTask>(&order, &mutex, "due")).getCode());
    EXPECT_EQ(2005, scheduler.addTask(now, group, IFFOSchedulerTaskPtr()).getCode());
    waitPasses(scheduler, 3);
    {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_TRUE(order.empty());
    }
    // The two of one due time newest first; one due exactly now waits for a later pass.
    g_micros = static_cast<vruint64>(now + 20);
    waitPasses(scheduler, 3);
    {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ((std::vector<std::string>{"second", "first"}), order);
    }
    g_micros += 1;
    waitPasses(scheduler, 3);
    {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ((std::vector<std::string>{"second", "first", "due"}), order);
    }
    g_micros = static_cast<vruint64>(now + 1001);
    waitPasses(scheduler, 3);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ((std::vector<std::string>{"second", "first", "due", "later"}), order);
    EXPECT_EQ(0u, scheduler.getTaskCount());
}

TEST_F(ManualClock, GroupsTakeTurnsAQuarterSecondApart) {
    CFFOScheduler scheduler;
    std::vector<std::shared_ptr<RecordingGroup>> groups;
    const vruint64 t0 = g_micros.load();
    for (int i = 0; i < 4; ++i) groups.push_back(std::make_shared<RecordingGroup>(i));
    ASSERT_EQ(2000, scheduler.addTask(static_cast<vrint64>(t0) - 1, groups[0],
                                      std::make_shared<AddGroupsTask>(&scheduler, groups)).getCode());
    // 8.75 seconds in 250 ms steps: each group once a second, the turns 250 ms apart.
    for (int step = 0; step <= 35; ++step) {
        g_micros = t0 + static_cast<vruint64>(step) * 250000;
        waitPasses(scheduler, 2);
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto times = groups[i]->tickTimes();
        ASSERT_EQ(9u, times.size());
        for (size_t k = 0; k < times.size(); ++k) EXPECT_EQ(t0 + k * 1000000 + i * 250000, times[k]);
    }

    // A pause of 3 s: one turn a pass until the ring has caught up (12 turns).
    const vruint64 paused = g_micros.load() + 3000000;
    g_micros = paused;
    size_t before = 0;
    for (auto& g : groups) before += g->tickTimes().size();
    waitPasses(scheduler, 6);
    size_t midway = 0;
    for (auto& g : groups) midway += g->tickTimes().size();
    EXPECT_LE(midway - before, 7u);
    EXPECT_GE(midway - before, 5u);
    waitPasses(scheduler, 20);
    size_t caught = 0;
    for (auto& g : groups) caught += g->tickTimes().size();
    EXPECT_EQ(before + 12, caught);

    // A jump of an hour (a machine's sleep): at most 10 s are made up, not 14,400 turns.
    g_micros = paused + 3600ull * 1000000;
    waitPasses(scheduler, 60);
    size_t jumped = 0;
    for (auto& g : groups) jumped += g->tickTimes().size();
    EXPECT_EQ(caught + 41, jumped);
    waitPasses(scheduler, 5);
    size_t settled = 0;
    for (auto& g : groups) settled += g->tickTimes().size();
    EXPECT_EQ(jumped, settled);
}

TEST_F(ManualClock, MinuteTicks) {
    g_micros = 59900000;  // not yet a minute of uptime
    CFFOScheduler scheduler;
    auto group = std::make_shared<RecordingGroup>(0);
    ASSERT_EQ(2000, scheduler.addGroup(group).getCode());
    waitPasses(scheduler, 3);
    EXPECT_TRUE(group->minuteTimes().empty());
    g_micros = 60000000;
    waitPasses(scheduler, 3);
    EXPECT_EQ((std::vector<vruint64>{60000000}), group->minuteTimes());
    g_micros = 119000000;
    waitPasses(scheduler, 3);
    EXPECT_EQ(1u, group->minuteTimes().size());
    g_micros = 120500000;
    waitPasses(scheduler, 3);
    EXPECT_EQ((std::vector<vruint64>{60000000, 120500000}), group->minuteTimes());
}

TEST_F(ManualClock, SocketPastDescriptor1023IsServed) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_max < 1600) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    rlimit raised = limit;
    raised.rlim_cur = 1600;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    // Fill the descriptors below 1500, so the pair's socket lands above.
    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0 && fd < 1500; fd = dup(0)) fillers.push_back(fd);
    vrtest::SocketPair pair;
    for (int fd : fillers) close(fd);
    ASSERT_TRUE(pair.ok());
    EXPECT_GE(pair.socket->getDescriptor(), 1500);

    CFFOScheduler scheduler;
    auto group = std::make_shared<RecordingGroup>(0);
    ASSERT_EQ(2000, scheduler.addSocket(group, "high", "peer", pair.socket).getCode());
    ASSERT_EQ(1u, scheduler.getSocketCount());
    ASSERT_EQ(4, ::send(pair.far, "ABCD", 4, 0));
    const vruint64 until = VrTime::getMonotonicMilliseconds() + 2000;
    while (group->receivedTexts().empty() && VrTime::getMonotonicMilliseconds() < until) VrThread::sleep(5);
    EXPECT_EQ((std::vector<std::string>{"high:ABCD"}), group->receivedTexts());
    EXPECT_GT(scheduler.getPollCount(), 0u);
    EXPECT_EQ(2000, scheduler.removeSocket(pair.socket).getCode());
    EXPECT_EQ(2008, scheduler.removeSocket(pair.socket).getCode());
    EXPECT_EQ(0u, scheduler.getSocketCount());
    setrlimit(RLIMIT_NOFILE, &limit);
}
