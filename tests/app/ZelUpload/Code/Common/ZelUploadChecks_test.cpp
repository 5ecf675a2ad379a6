// The checks of a queued run against real processes: copies of sleep named like the uploader and
// the meeting application, in this session or in one of their own.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "VrMacProcessManager.h"
#include "VrNamedProcessTestUtil.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelUploadChecks.h"

using namespace zeluploader;

namespace {

// The platform's manager, with every exit wait recorded; a hook may end a process as a given
// wait starts.
class RecordingManager : public VrMacProcessManager {
public:
    // One call of waitForExit; result stays 0 until that wait has returned.
    struct Wait {
        vrint32 pid;
        vruint32 timeoutMs;
        VrResultCode result;
    };

    // The lock is released during the real wait, so waits() can be read meanwhile. The entry is
    // found again by index, not by reference, because another push_back may move the vector's
    // storage.
    VrResult waitForExit(vrint32 pid, vruint32 timeoutMs) override {
        size_t index;
        {
            std::lock_guard<std::mutex> hold(_lock);
            index = _waits.size();
            _waits.push_back(Wait{pid, timeoutMs, 0});
        }
        // The kill comes before the platform's wait begins, so that same wait is the one to see
        // the exit.
        if (index == _killAtWait && _victim != nullptr) _victim->kill();
        VrResult r = VrMacProcessManager::waitForExit(pid, timeoutMs);
        std::lock_guard<std::mutex> hold(_lock);
        _waits[index].result = r.getCode();
        return r;
    }
    std::vector<Wait> waits() {
        std::lock_guard<std::mutex> hold(_lock);
        return _waits;
    }
    // Counts from 0, so 1 means the second wait. Both fields are set without the lock, so call
    // this before the check starts; the victim is only borrowed and must outlive the waits.
    void killAtWait(size_t index, vrtest::NamedSleep* victim) {
        _killAtWait = index;
        _victim = victim;
    }

private:
    std::mutex _lock;
    std::vector<Wait> _waits;
    // The largest size_t, an index no wait reaches, so nothing is killed unless a test asks for
    // it.
    size_t _killAtWait = static_cast<size_t>(-1);
    vrtest::NamedSleep* _victim = nullptr;
};

class ZelUploadChecksTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
    // No upload factory is needed: these tests use the uploader only for its cancelled state.
    std::shared_ptr<ZelUpload> uploader = std::make_shared<ZelUpload>(nullptr);
    vrtest::TempDir dir;
};

TEST_F(ZelUploadChecksTest, AnotherUploaderCountsOnlyInThisSession) {
    // The test process itself is never counted.
    EXPECT_FALSE(isAnotherInstanceRunning(*manager));
    {
        // The last argument puts this process in a session of its own; it keeps running while
        // "here" is tested, so the list below must leave it out.
        vrtest::NamedSleep elsewhere(dir.path(), "ZelUpload", true);
        EXPECT_FALSE(isAnotherInstanceRunning(*manager));
        vrtest::NamedSleep here(dir.path(), "ZelUpload");
        EXPECT_TRUE(isAnotherInstanceRunning(*manager));
        std::list<vrint32> pids;
        // The lower-case name still has to find "ZelUpload", so the comparison ignores case.
        ASSERT_EQ(VrError::eNoError, findProcessesInSession(*manager, "zelupload", pids).getCode());
        EXPECT_EQ(std::list<vrint32>{here.pid()}, pids);
    }
    std::list<vrint32> none;
    // Both processes ended with the block above. Finding none is reported as eNotFound, not as
    // success with an empty list.
    EXPECT_EQ(VrError::eNotFound, findProcessesInSession(*manager, "ZelUpload", none).getCode());
    EXPECT_FALSE(isAnotherInstanceRunning(*manager));
}

TEST_F(ZelUploadChecksTest, NoMeetingProcessMeansNoWait) {
    vrtest::NamedSleep elsewhere(dir.path(), "Quorvane", true);
    EXPECT_FALSE(isMeetingActive(*uploader, *manager, 3000, kMeetingWaitCount));
    // The empty record shows that the answer came without a single wait, not after waits that
    // timed out.
    EXPECT_TRUE(manager->waits().empty());
}

TEST_F(ZelUploadChecksTest, MeetingEndingDuringTheSecondWaitIsNoMeeting) {
    vrtest::NamedSleep meeting(dir.path(), "Quorvane");
    manager->killAtWait(1, &meeting);
    // The total divided by the count is the time of one wait, 3000 ms as checked below. The first
    // wait runs out in full, and the second returns once the process is killed.
    EXPECT_FALSE(isMeetingActive(*uploader, *manager, static_cast<vruint32>(kMeetingWaitMs / kMeetingWaitCount),
                                 kMeetingWaitCount));
    std::vector<RecordingManager::Wait> waits = manager->waits();
    ASSERT_EQ(2u, waits.size());
    EXPECT_EQ(3000u, waits[0].timeoutMs);
    EXPECT_EQ(VrError::eTimeout, waits[0].result);
    EXPECT_EQ(VrError::eNoError, waits[1].result);
}

TEST_F(ZelUploadChecksTest, FirstMeetingStillRunningAfterTheLastWaitIsActiveAndTheSecondIsNotExamined) {
    vrtest::NamedSleep first(dir.path(), "Quorvane");
    vrtest::NamedSleep second(dir.path(), "Quorvane");
    std::list<vrint32> pids;
    ASSERT_EQ(VrError::eNoError, findProcessesInSession(*manager, "Quorvane", pids).getCode());
    ASSERT_EQ(2u, pids.size());

    // Waits of 20 ms keep the run short, as all kMeetingWaitCount of them have to time out before
    // the meeting counts as active.
    EXPECT_TRUE(isMeetingActive(*uploader, *manager, 20, kMeetingWaitCount));
    std::vector<RecordingManager::Wait> waits = manager->waits();
    ASSERT_EQ(kMeetingWaitCount, waits.size());
    for (const RecordingManager::Wait& w : waits) {
        // Compared with the front of the found list, not with first.pid(), as the order in which
        // processes are found need not be the order of their start.
        EXPECT_EQ(pids.front(), w.pid);
        EXPECT_EQ(VrError::eTimeout, w.result);
    }
}

TEST_F(ZelUploadChecksTest, CancelledUploaderMeansActiveMeetingWithoutWaiting) {
    // Cancelled before either check: without a meeting process the answer is still false, and with
    // one it is true at once. The empty record at the end covers both calls.
    uploader->cancel();
    EXPECT_TRUE(uploader->isCancelled());
    // No meeting process: nothing to wait for, so no meeting.
    EXPECT_FALSE(isMeetingActive(*uploader, *manager, 3000, kMeetingWaitCount));
    vrtest::NamedSleep meeting(dir.path(), "Quorvane");
    EXPECT_TRUE(isMeetingActive(*uploader, *manager, 3000, kMeetingWaitCount));
    EXPECT_TRUE(manager->waits().empty());
}

}  // namespace

int main(int argc, char** argv) {
    // Done before any test runs: the checks count processes of this session, so an uploader or
    // meeting already running in the caller's session must not be among them.
    vrtest::enterOwnSession(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
