// The link monitor: its dispatcher thread, listeners, the switch in the configuration store and
// the real rtnetlink source (in a network namespace of the test's own where it can make one).
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JInetConfig.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JLinkConnectMonitorApple.h"
#include "JLinkSourceTestUtil.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNetnsTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;

namespace {

// Upper limit for each wait in these tests. A passing wait ends as soon as its condition holds, so
// the length costs time only when something fails.
const auto kBound = std::chrono::seconds(20);

using FakeSource = vrtest::FakeLinkSource;

// Records the types it is told, in order, so that a test thread can wait for notices made on the
// dispatcher thread. The type list is guarded by _m; onCall is not, so a test sets it before it
// hands the listener to a monitor.
class RecordingListener : public IJInetLinkConnectListener {
public:
    // The hook runs before the type is recorded and outside _m. So once waitForCount(n) returns
    // true, the hook of the nth notice has finished and what it wrote can be read, and the hook
    // itself may block or call back into the monitor without holding up types().
    void linkConnectionEstablished(vrint32 linkType) override {
        if (onCall) onCall(linkType);
        std::lock_guard<std::mutex> hold(_m);
        _types.push_back(linkType);
        _cv.notify_all();
    }
    void linkConnectionLost() override {}
    void defaultRouteChanged() override {}

    // Waits for at least count notices since the listener was made, not for count new ones: after
    // two notices waitForCount(1) returns at once. False means that kBound ran out.
    bool waitForCount(size_t count) {
        std::unique_lock<std::mutex> hold(_m);
        return _cv.wait_for(hold, kBound, [&] { return _types.size() >= count; });
    }
    // Hands out a copy made under the lock, since the dispatcher may append while the test looks
    // at the result.
    std::vector<vrint32> types() {
        std::lock_guard<std::mutex> hold(_m);
        return _types;
    }
    std::function<void(vrint32)> onCall;

private:
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<vrint32> _types;
};

// Counts the threads of this process by listing /proc/self/task, one directory per thread, and
// comparing the start of each name in comm. A folder that cannot be opened counts as 0 threads.
size_t threadsNamed(const std::string& prefix) {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL) return 0;
    while (dirent* e = readdir(dir)) {
        // Passes over "." and "..", which are no threads.
        if (e->d_name[0] == '.') continue;
        std::string name = vrtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (name.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    closedir(dir);
    return n;
}

// The dispatcher threads of this process (the system keeps 15 bytes of the name). A joined
// thread can stay listed for a moment, so the count is waited for.
bool dispatchersBecome(size_t want) {
    auto end = std::chrono::steady_clock::now() + kBound;
    // Polls until the count is exactly want and returns at the first match. It tells that the
    // count was reached, not that it stays there.
    while (threadsNamed("LinkConnectMoni") != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A configuration whose store lives in a temporary folder.
class LinkMonitorTest : public ::testing::Test {
protected:
    // Preferences is one object shared by the whole process, so pointing its roots at this test's
    // folder affects whatever uses it until TearDown sets them back.
    void SetUp() override {
        vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
        config.setPersistentStorage(std::make_shared<JInetPersistentRegistryStorage>());
        config.setProductConfig(std::make_shared<JInetProductConfig>(
            1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old", "", false, false));
    }
    // Runs before the fixture's members are destroyed, so the shared roots no longer name the
    // folder when dir goes.
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    // Writes the switch through the configuration's own node for the link monitor. A failing
    // ASSERT here leaves only this helper; the calling test goes on.
    void disableInStore(vrint32 value) {
        auto node = config.getStorageNodes().openLinkMonitorNode();
        ASSERT_TRUE(node);
        ASSERT_EQ(2000, node->setInt32("DisableLinkMonitor", value).getCode());
    }
    // A started monitor over source, installed in the configuration as the instance would.
    JLinkConnectMonitorApplePtr startedMonitor() {
        // The monitor is put into the configuration before start(), because start() decides by the
        // switch in the store whether to open the source at all.
        auto monitor = std::make_shared<JLinkConnectMonitorApple>(source);
        EXPECT_EQ(2000, config.setLinkConnectMonitor(monitor));
        monitor->start();
        return monitor;
    }

    // Members are destroyed in reverse order, so config goes before the folder its store lives in.
    // The source is shared with the monitors made over it, which lets a test steer it and read its
    // counters.
    vrtest::TempDir dir;
    JInetConfig config;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
};

TEST_F(LinkMonitorTest, ReportsEveryChangeOfTypeOnItsThread) {
    vrtest::LogCapture log;
    auto monitor = startedMonitor();
    EXPECT_TRUE(log.has(1, "Link Connect Monitoring is Enabled"));
    ASSERT_TRUE(monitor->isStarted());
    EXPECT_EQ(407, monitor->getServiceId());
    auto listener = std::make_shared<RecordingListener>();
    std::thread::id callThread;
    // Written on the dispatcher thread and read by the test after waitForCount, whose mutex orders
    // the two.
    listener->onCall = [&](vrint32) { callThread = std::this_thread::get_id(); };
    monitor->addListener(listener);

    source->set(2);
    // Each change of type is waited for before the next one is set. Changes made in quick
    // succession can fold into one reading, and a type that was passed over would give no notice.
    ASSERT_TRUE(listener->waitForCount(1));
    source->set(2);  // no change of type: nobody is told
    source->set(0);
    ASSERT_TRUE(listener->waitForCount(2));
    source->set(0, false);  // cannot tell: nobody is told
    source->set(4);
    ASSERT_TRUE(listener->waitForCount(3));
    // The exact list also proves the silent steps: a notice for the repeated 2 or for the failed
    // reading would stand between these values.
    EXPECT_EQ(std::vector<vrint32>({2, 0, 4}), listener->types());
    EXPECT_NE(std::this_thread::get_id(), callThread);
    EXPECT_TRUE(log.has(1, "LinkConnectNotify: connection established [Wireless]"));
    EXPECT_TRUE(log.has(1, "LinkConnectNotify: connection established [Not connected]"));
    EXPECT_TRUE(log.has(1, "LinkConnectNotify: connection established [VPN]"));
    EXPECT_TRUE(dispatchersBecome(1));
}

TEST_F(LinkMonitorTest, LinkTypeNames) {
    const char* names[] = {"Not connected", "Ethernet", "Wireless", "Cellular", "VPN", "Unknown"};
    // Index 5 is the first value past the named types and gets the same "Unknown" as the negative
    // value below.
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(names[i], JLinkConnectMonitorBase::linkTypeName(i));
    EXPECT_STREQ("Unknown", JLinkConnectMonitorBase::linkTypeName(-1));
}

// The answer of isLinkConnected, once it is want (-1: any) within the bound.
bool answerBecomes(JLinkConnectMonitorApple& monitor, vrint32 want, bool connected) {
    auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        vrint32 type = -1;
        bool answer = monitor.isLinkConnected(&type);
        if (answer == connected && (want < 0 || type == want)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// While the dispatcher runs, questions are answered from its last read, never by a read of
// their own.
TEST_F(LinkMonitorTest, IsLinkConnectedAnswersWhatTheDispatcherRead) {
    // Set before the start, so that the first reading already finds type 2.
    source->setQuietly(2);
    auto monitor = startedMonitor();
    ASSERT_TRUE(monitor->isStarted());
    // The baseline for the check further down. It holds only if the first reading is over when
    // start() returns; a later one would count as a read caused by the questions.
    const int readsAtStart = source->reads();
    vrint32 type = -1;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(monitor->isLinkConnected(&type));
        EXPECT_EQ(2, type);
    }
    // A change nobody signals is not seen: the kept answer stands.
    source->setQuietly(0);
    EXPECT_TRUE(monitor->isLinkConnected(&type));
    EXPECT_EQ(2, type);
    // More than a thousand questions and one unsignalled change have added no read.
    EXPECT_EQ(readsAtStart, source->reads());

    source->set(3);
    EXPECT_TRUE(answerBecomes(*monitor, 3, true));
    source->set(0);
    EXPECT_TRUE(answerBecomes(*monitor, 0, false));
    // The type pointer may be NULL when only the yes or no is wanted.
    EXPECT_FALSE(monitor->isLinkConnected(NULL));
    // The dispatcher cannot tell: the caller reads for itself, and a failed read is a link of type 1.
    source->set(0, false);
    EXPECT_TRUE(answerBecomes(*monitor, 1, true));
    source->setQuietly(4);
    // Asked once, without polling: with no kept answer the question goes to the source and sees
    // the unsignalled 4 at once.
    EXPECT_TRUE(monitor->isLinkConnected(&type));
    EXPECT_EQ(4, type);
    source->set(2);
    // A signalled reading that succeeds gives the dispatcher an answer to keep again.
    EXPECT_TRUE(answerBecomes(*monitor, 2, true));
}

// Once the notifications fail for good the dispatcher ends, and each question reads the source.
TEST_F(LinkMonitorTest, WithoutItsDispatcherTheMonitorReadsTheSource) {
    source->setQuietly(2);
    auto monitor = startedMonitor();
    ASSERT_TRUE(monitor->isStarted());
    // Waits until the thread is seen under its name. Otherwise the wait for 0 below could be met
    // by a thread that has not shown up yet instead of one that has ended.
    EXPECT_TRUE(dispatchersBecome(1));
    source->failForGood();
    EXPECT_TRUE(dispatchersBecome(0));
    source->setQuietly(3);
    EXPECT_TRUE(answerBecomes(*monitor, 3, true));
    source->setQuietly(0);
    EXPECT_FALSE(monitor->isLinkConnected(NULL));
    // With the dispatcher gone a failed read has the same result as before: connected, type 1.
    source->setQuietly(0, false);
    vrint32 type = -1;
    EXPECT_TRUE(monitor->isLinkConnected(&type));
    EXPECT_EQ(1, type);
}

TEST_F(LinkMonitorTest, SwitchedOffInTheStore) {
    disableInStore(1);
    // The source would say not connected. The answer of type 1 below can therefore not come from a
    // read, only from the fixed answer of a monitor that is switched off.
    source->setQuietly(0);
    vrtest::LogCapture log;
    auto monitor = startedMonitor();
    EXPECT_TRUE(log.has(1, "Link Connect Monitoring is Disabled"));
    EXPECT_TRUE(log.has(1, "JLinkConnectMonitorApple: Link monitoring disabled"));
    EXPECT_FALSE(monitor->isMonitoringEnabled());
    EXPECT_FALSE(monitor->isStarted());
    EXPECT_EQ(0, source->opens);
    vrint32 type = -1;
    EXPECT_TRUE(monitor->isLinkConnected(&type));
    EXPECT_EQ(1, type);
    auto listener = std::make_shared<RecordingListener>();
    monitor->addListener(listener);
    // Called directly, past the dispatcher: the switch also silences notices that do not come from
    // the source.
    monitor->notifyLinkConnectionEstablished(0);
    EXPECT_TRUE(listener->types().empty());
    EXPECT_FALSE(log.contains(1, "LinkConnectNotify"));
}

TEST_F(LinkMonitorTest, ZeroInTheStoreOrNoNodeKeepsItOn) {
    disableInStore(0);
    auto monitor = std::make_shared<JLinkConnectMonitorApple>(source);
    // setConfig alone is enough for this question; the monitor need not be started.
    monitor->setConfig(&config);
    EXPECT_TRUE(monitor->isMonitoringEnabled());
    // A configuration without storage opens no node: enabled.
    JInetConfig bare;
    auto other = std::make_shared<JLinkConnectMonitorApple>(source);
    other->setConfig(&bare);
    EXPECT_TRUE(other->isMonitoringEnabled());
}

TEST_F(LinkMonitorTest, ListenersOnePerOwnerAndGoneOnesSkipped) {
    auto monitor = startedMonitor();
    auto listener = std::make_shared<RecordingListener>();
    monitor->addListener(listener);
    monitor->addListener(listener);
    EXPECT_EQ(1u, monitor->listenerCount());
    monitor->removeListener(listener);
    EXPECT_EQ(0u, monitor->listenerCount());
    monitor->removeListener(listener);  // none there: nothing happens

    auto kept = std::make_shared<RecordingListener>();
    monitor->addListener(kept);
    {
        // The monitor's entry does not keep its listener alive, so this one is destroyed at the
        // end of the block while its entry remains.
        auto gone = std::make_shared<RecordingListener>();
        monitor->addListener(gone);
    }
    // A direct call tells the listeners on the calling thread before it returns, so the result can
    // be checked without waiting.
    monitor->notifyLinkConnectionEstablished(1);
    EXPECT_EQ(std::vector<vrint32>({1}), kept->types());
    EXPECT_EQ(2u, monitor->listenerCount());  // the gone entry stays, skipped
}

TEST_F(LinkMonitorTest, ListenerMayRemoveItselfAndAddAnotherInItsCall) {
    auto monitor = startedMonitor();
    auto late = std::make_shared<RecordingListener>();
    auto self = std::make_shared<RecordingListener>();
    // The hook is stored in the listener itself. Capturing self strongly would make the listener
    // own itself, and it would never be freed.
    std::weak_ptr<RecordingListener> weakSelf = self;
    self->onCall = [&, weakSelf](vrint32) {
        monitor->removeListener(weakSelf);
        monitor->addListener(late);
    };
    monitor->addListener(self);
    source->set(2);
    // The hook has finished by now, so late is registered before the next change is set.
    ASSERT_TRUE(self->waitForCount(1));
    source->set(3);
    ASSERT_TRUE(late->waitForCount(1));
    EXPECT_EQ(std::vector<vrint32>({2}), self->types());
    // late was added during the notice for 2 and did not get it: a notice goes to the listeners
    // that were there when it began.
    EXPECT_EQ(std::vector<vrint32>({3}), late->types());
}

// A listener whose own lock is held around addListener on another thread while the monitor
// calls it: with the set walked under _mutex this deadlocks.
TEST_F(LinkMonitorTest, ListenerLocksAreNeverTakenUnderTheMonitorMutex) {
    auto monitor = startedMonitor();
    std::mutex listenerLock;
    auto listener = std::make_shared<RecordingListener>();
    listener->onCall = [&](vrint32) { std::lock_guard<std::mutex> hold(listenerLock); };
    monitor->addListener(listener);
    // Ends on type 2, unlike the first reading: however the changes fold together, at least one
    // notice comes.
    for (int round = 0; round < 199; ++round) {
        source->set(round % 2 ? 1 : 2);
        // Held across addListener and removeListener, which gives the order listenerLock, then
        // monitor mutex. The hook takes listenerLock on the dispatcher thread, so the monitor must
        // not hold its mutex there.
        std::lock_guard<std::mutex> hold(listenerLock);
        auto other = std::make_shared<RecordingListener>();
        monitor->addListener(other);
        monitor->removeListener(other);
    }
    ASSERT_TRUE(source->drained());
    ASSERT_TRUE(listener->waitForCount(1));
}

TEST_F(LinkMonitorTest, LastReferenceDroppedInAListener) {
    // Uses setConfig and not startedMonitor, so that the configuration's slot has no part in
    // owning the monitor and held is the last reference.
    auto held = std::make_shared<JLinkConnectMonitorApple>(source);
    held->setConfig(&config);
    held->start();
    ASSERT_TRUE(held->isStarted());
    std::weak_ptr<JLinkConnectMonitorApple> weakMonitor = held;
    auto listener = std::make_shared<RecordingListener>();
    // The listener holds the last reference and drops it in its call.
    listener->onCall = [&held](vrint32) { held.reset(); };
    held->addListener(listener);
    source->set(2);
    // The listener records after its hook, so held is already empty here and the test no longer
    // races with the reset.
    ASSERT_TRUE(listener->waitForCount(1));
    // The destructor ran on the dispatcher thread, woke the source and let the thread end.
    ASSERT_TRUE(source->waitEnded());
    EXPECT_TRUE(dispatchersBecome(0));
    EXPECT_TRUE(weakMonitor.expired());
}

TEST_F(LinkMonitorTest, DestructionStopsAndJoinsTheThread) {
    // Starts from zero, so that a thread left over from an earlier test is not counted as this
    // one's.
    ASSERT_TRUE(dispatchersBecome(0));
    {
        auto monitor = std::make_shared<JLinkConnectMonitorApple>(source);
        monitor->setConfig(&config);
        monitor->start();
        ASSERT_TRUE(monitor->isStarted());
        monitor->start();  // a second start does nothing
        EXPECT_EQ(1, source->opens);
        EXPECT_TRUE(dispatchersBecome(1));
    }
    EXPECT_TRUE(source->woken());
    // Ending the block drops the only reference, and the destructor has to wake a dispatcher that
    // is blocked in the source before it can join it.
    EXPECT_TRUE(source->waitEnded());
    EXPECT_TRUE(dispatchersBecome(0));
}

TEST_F(LinkMonitorTest, NoNotificationsWhenTheSourceCannotOpen) {
    source->openWorks = false;
    vrtest::LogCapture log;
    ASSERT_TRUE(dispatchersBecome(0));
    auto monitor = startedMonitor();
    // Failing to open is not the same as being switched off. No thread is started, but questions
    // still read the source and get the true type 2, not the fixed type 1.
    EXPECT_FALSE(monitor->isStarted());
    EXPECT_TRUE(dispatchersBecome(0));
    EXPECT_TRUE(log.has(2, "JLinkConnectMonitorApple: no link notifications: refused by the test"));
    source->setQuietly(2);
    vrint32 type = -1;
    EXPECT_TRUE(monitor->isLinkConnected(&type));
    EXPECT_EQ(2, type);
}

TEST_F(LinkMonitorTest, NotOwnedBySharedPointerIsNotStarted) {
    // Lives on the stack, so no shared pointer owns it and start() gives up before it opens the
    // source. The lack of a configuration is not the reason: the namespace test below starts a
    // monitor without one.
    JLinkConnectMonitorApple monitor(source);
    vrtest::LogCapture log;
    monitor.start();
    EXPECT_FALSE(monitor.isStarted());
    EXPECT_EQ(0, source->opens);
}

// Installs into the configuration as the instance does with service 407.
class ConfigHost : public IJInetServiceHost {
public:
    explicit ConfigHost(JInetConfig& config) : _config(config) {}
    VrResultCode installService(const IJInetServicePtr& service) override {
        ++installCalls;
        // A preset answer is returned before the configuration is touched, which plays a host that
        // refuses the service. The call is counted all the same.
        if (answer != VrError::eNoError) return answer;
        auto monitor = std::dynamic_pointer_cast<JLinkConnectMonitorBase>(service);
        if (!monitor) return VrError::eNotImplemented;
        // The slot's own result is passed on, so an occupied slot reaches the installer as a
        // refusal.
        return _config.setLinkConnectMonitor(monitor);
    }
    IJInetServicePtr getService(vrint32 number) override {
        // Answers for the link monitor's number alone; any other number gets an empty pointer.
        return number == JInetServiceId::eLinkMonitor ? _config.getLinkConnectMonitor() : IJInetServicePtr();
    }
    VrResultCode answer = VrError::eNoError;
    int installCalls = 0;

private:
    // Only a reference: the configuration must outlive the host.
    JInetConfig& _config;
};

TEST_F(LinkMonitorTest, InstallerStartsOnlyAnInstalledMonitor) {
    ASSERT_TRUE(dispatchersBecome(0));
    JLinkConnectMonitorAppleInstaller installer;
    // The installer has a service number of its own, 0, apart from the 407 of the monitor it
    // installs.
    EXPECT_EQ(0, installer.getServiceId());
    {
        ConfigHost host(config);
        host.answer = VrError::eExists;
        // The host's eExists comes back unchanged as 2009, and the monitor that was refused must
        // not have started a thread.
        EXPECT_EQ(2009, installer.install(&host));
        EXPECT_FALSE(config.hasLinkConnectMonitor());
        EXPECT_TRUE(dispatchersBecome(0));
    }
    {
        ConfigHost host(config);
        vrtest::LogCapture log;
        EXPECT_EQ(2000, installer.install(&host));
        EXPECT_TRUE(log.has(1, "Link Connect Monitoring is Enabled"));
        auto monitor = std::dynamic_pointer_cast<JLinkConnectMonitorApple>(config.getLinkConnectMonitor());
        ASSERT_TRUE(monitor);
        EXPECT_TRUE(monitor->isStarted());
        EXPECT_TRUE(dispatchersBecome(1));
        // A second install is refused by the slot and leaves the first running.
        EXPECT_EQ(2009, installer.install(&host));
        EXPECT_EQ(monitor, config.getLinkConnectMonitor());
    }
    EXPECT_EQ(2005, installer.install(NULL));
}

// The real source on the machine's own tables: the answer agrees with the source's reading and
// the dispatcher leaves no thread behind.
TEST_F(LinkMonitorTest, RealSourceLeavesNoThread) {
    ASSERT_TRUE(dispatchersBecome(0));
    {
        auto monitor = std::make_shared<JLinkConnectMonitorApple>();
        monitor->setConfig(&config);
        monitor->start();
        ASSERT_TRUE(monitor->isStarted());
        // A second source, independent of the monitor's, gives the value to compare with. What
        // this machine's link is cannot be known beforehand, so only agreement is checked, and
        // only if the direct read succeeds.
        vrplatform::NetlinkLinkStateSource direct;
        int32_t expected = -1;
        vrint32 type = -1;
        bool connected = monitor->isLinkConnected(&type);
        if (direct.readLinkType(expected)) {
            EXPECT_EQ(expected, type);
            EXPECT_EQ(expected != 0, connected);
        }
        EXPECT_TRUE(dispatchersBecome(1));
    }
    EXPECT_TRUE(dispatchersBecome(0));
}

TEST(LinkMonitorNamespace, VethPeerDownThenUpReachesTheListener) {
    // Failures are reported through say and a false result, because ASSERT macros return without a
    // value and do not fit a function that returns bool.
    VR_RUN_IN_NETNS([](const std::string& root, const std::function<void(const std::string&)>& say) {
        auto monitor = std::make_shared<JLinkConnectMonitorApple>(
            std::make_shared<vrplatform::NetlinkLinkStateSource>(root));
        monitor->start();
        if (!monitor->isStarted()) {
            say("monitor not started");
            return false;
        }
        vrint32 type = -1;
        // Fails if either half is wrong: the link must be reported as not connected and its type
        // must be 0.
        if (monitor->isLinkConnected(&type) || type != 0) {
            say("without a default route the link must be type 0, got " + std::to_string(type));
            return false;
        }
        auto listener = std::make_shared<RecordingListener>();
        monitor->addListener(listener);
        // The order matters: the kernel refuses a route over a device that is down, so both ends
        // come up first and the default route is added last.
        if (vrtest::runQuiet({"ip", "link", "set", "v1", "up"}) != 0 ||
            vrtest::runQuiet({"ip", "link", "set", "v0", "up"}) != 0 ||
            vrtest::runQuiet({"ip", "route", "add", "default", "dev", "v0"}) != 0) {
            say("ip commands failed");
            return false;
        }
        if (!listener->waitForCount(1) || listener->types().back() != 1) {
            say("no type 1 once the route and the link are up");
            return false;
        }
        // Only the peer goes down. v0 stays up and keeps its route but loses its carrier, so this
        // checks that a route alone does not count as a connection.
        vrtest::runQuiet({"ip", "link", "set", "v1", "down"});
        // The list keeps growing over the test, so each step waits for the total so far and looks
        // at its own index: 1 for this notice, 2 for the next.
        if (!listener->waitForCount(2) || listener->types()[1] != 0) {
            say("peer down was not told as type 0");
            return false;
        }
        vrtest::runQuiet({"ip", "link", "set", "v1", "up"});
        if (!listener->waitForCount(3) || listener->types()[2] != 1) {
            say("peer up again was not told as type 1");
            return false;
        }
        // Asked without polling: by the time a notice has been delivered, the answer must already
        // match it.
        if (!monitor->isLinkConnected(&type) || type != 1) {
            say("isLinkConnected disagrees with the last notice");
            return false;
        }
        return true;
    });
}

}  // namespace
