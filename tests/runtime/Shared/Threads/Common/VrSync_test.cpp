/*
 * Checks waits over one or several VrSync objects, using mutexes, events and a stub whose tries
 * fail. No test here starts a second thread, so the object states are fixed before each wait and
 * the outcome does not depend on timing. After a wait, the tests read owners, permits and waiter
 * counts, or simply unlock, to learn what it took and what it gave back. A mutex that a wait took
 * belongs to the test's own thread and has to be unlocked there. The last test covers VrWaitSet,
 * which collects objects first and waits on them later.
 */
#include "VrSync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VrEvent.h"
#include "VrMutex.h"

namespace {

TEST(VrSync, ArgumentsAreChecked) {
    VrMutex a("a");
    std::vector<std::unique_ptr<VrMutex>> many;
    std::vector<VrSync*> objects;
    // One object more than a wait accepts, so the same array serves both the refused count of 64
    // and the accepted count of 63.
    for (int i = 0; i < 64; ++i) {
        many.emplace_back(new VrMutex("m"));
        objects.push_back(many.back().get());
    }
    // The null comes second, behind a valid object, to show that the check covers more than the
    // first entry.
    VrSync* withNull[2] = {&a, NULL};
    struct Case {
        VrSync** objects;
        vrint32 count;
        VrResultCode code;
    };
    const std::vector<Case> cases = {
        {NULL, 1, VrError::ePreconditionFailed},
        {objects.data(), 0, VrError::ePreconditionFailed},
        {objects.data(), -1, VrError::ePreconditionFailed},
        {objects.data(), 64, VrError::ePreconditionFailed},
        {withNull, 2, VrError::eNullPointer},
    };
    for (bool waitAll : {false, true}) {
        for (const Case& c : cases) {
            // -7 is no index that a wait could report, so finding it afterwards proves that a
            // refused call leaves the output untouched.
            vrint32 index = -7;
            VrResult r = VrSync::waitForMultipleObjects(c.objects, c.count, 0, waitAll, &index);
            EXPECT_EQ(c.code, r.getCode()) << c.count;
            EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
            EXPECT_EQ(-7, index);
        }
    }
    // 63 objects are accepted.
    vrint32 index = -1;
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(objects.data(), 63, 0, true, &index).getCode());
    EXPECT_EQ(0, index);
    // Each unlock succeeds only if the wait really took that mutex. The last one, at index 63, was
    // not passed and stays free.
    for (int i = 0; i < 63; ++i) EXPECT_EQ(VrError::eNoError, many[i]->unlock());
    EXPECT_EQ(VrError::eNullPointer, VrSync::waitForSingleObject(static_cast<VrSync*>(NULL), 0).getCode());
}

TEST(VrSync, WaitAnyTakesOnlyTheLowestReadyObject) {
    VrEvent e0("e0"), e1("e1"), e2("e2");
    // e2 is set before e1, so the answer 1 below shows that the position in the array decides, not
    // the order of setting.
    ASSERT_EQ(VrError::eNoError, e2.set().getCode());
    ASSERT_EQ(VrError::eNoError, e1.set().getCode());
    VrSync* objects[] = {&e0, &e1, &e2};
    vrint32 index = -1;
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(objects, 3, 0, false, &index).getCode());
    EXPECT_EQ(1, index);
    // Only e1 was taken: e2 still has its permit.
    EXPECT_EQ(VrStatus::eNo, e1.tryWait().getCode());
    EXPECT_EQ(VrStatus::eYes, e2.tryWait().getCode());

    VrMutex m0("m0"), m1("m1");
    VrSync* mutexes[] = {&m0, &m1};
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(mutexes, 2, 0, false, &index).getCode());
    EXPECT_EQ(0, index);
    EXPECT_TRUE(pthread_equal(pthread_self(), m0.getOwner()));
    // m1 was free as well, but wait-any stops at the first object it can take. An owner of 0 means
    // that nobody holds the mutex.
    EXPECT_EQ(pthread_t(0), m1.getOwner());
    EXPECT_EQ(VrError::eNoError, m0.unlock());
}

TEST(VrSync, TimeoutZeroNeverBlocks) {
    VrEvent unset("unset");
    VrEvent set("set");
    ASSERT_EQ(VrError::eNoError, set.set().getCode());
    VrMutex free("free");
    struct Case {
        bool waitAll;
        std::vector<VrSync*> objects;
        VrResultCode code;
    };
    // The cases share these objects and run in this order. The second lists free ahead of unset,
    // so a wait that takes objects in turn holds free when it meets the event that is not ready.
    // The third needs free to be available again.
    const std::vector<Case> cases = {
        {false, {&unset}, VrError::eTimeout},
        {true, {&free, &unset}, VrError::eTimeout},
        {false, {&unset, &free}, VrError::eNoError},
    };
    for (const Case& c : cases) {
        // The case is const, while the wait takes a pointer to modifiable entries, so it gets a
        // copy.
        std::vector<VrSync*> objects = c.objects;
        VrResult r = VrSync::waitForMultipleObjects(objects.data(), static_cast<vrint32>(objects.size()), 0,
                                                    c.waitAll, NULL);
        EXPECT_EQ(c.code, r.getCode());
    }
    // Wait-all that timed out gave the free mutex back; wait-any took it once.
    EXPECT_EQ(VrError::eNoError, free.unlock());
    EXPECT_EQ(VrError::eSomeError, free.unlock());

    // A timed wait on an unset event runs out.
    EXPECT_EQ(VrError::eTimeout, VrSync::waitForSingleObject(unset, 20).getCode());
    // Wait-all over free objects takes them all at once.
    VrSync* both[] = {&set, &free};
    vrint32 index = -1;
    // None of the cases above listed set, so it still has the permit from the start of the test.
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(both, 2, 0, true, &index).getCode());
    EXPECT_EQ(0, index);
    EXPECT_EQ(VrError::eNoError, free.unlock());
}

// A waitable object whose native part is broken: every try fails.
class BrokenSync : public VrSync {
public:
    // An error is neither a yes nor a "not ready", so a wait must end on it instead of trying
    // again.
    VrResult tryAcquire() override { return VrResult(VrThreadError::eNotInitialized); }
    VrResult release() override { return VrResult(VrStatus::eYes); }
};

TEST(VrSync, AFailingObjectEndsTheWaitWithItsAnswer) {
    struct Case {
        bool waitAll;
        bool brokenFirst;
        VrResultCode code;
        vrint32 index;
    };
    const std::vector<Case> cases = {
        {false, true, VrThreadError::eNotInitialized, -1},
        {false, false, VrError::eNoError, 0},  // the free mutex comes first and is taken
        {true, true, VrThreadError::eNotInitialized, -1},
        {true, false, VrThreadError::eNotInitialized, -1},  // the mutex taken before is given back
    };
    for (const Case& c : cases) {
        // The infinite timeout is the strict half: if a failing object counted as merely not
        // ready, the failing cases would hang here.
        for (vruint32 timeoutMs : {0u, kVrWaitInfinite}) {
            VrMutex mutex("free");
            BrokenSync broken;
            VrSync* objects[2] = {&mutex, &broken};
            // Order matters for wait-any. With the broken object at index 0 the wait fails before
            // it reaches the mutex; with the mutex at index 0 it succeeds without needing the
            // broken one.
            if (c.brokenFirst) std::swap(objects[0], objects[1]);
            vrint32 index = -1;
            VrResult r = VrSync::waitForMultipleObjects(objects, 2, timeoutMs, c.waitAll, &index);
            EXPECT_EQ(c.code, r.getCode()) << c.waitAll << c.brokenFirst << timeoutMs;
            EXPECT_EQ(c.index, index);
            if (r.getCode() == VrError::eNoError) {
                EXPECT_EQ(VrError::eNoError, mutex.unlock());
            }
            EXPECT_EQ(pthread_t(0), mutex.getOwner());
            EXPECT_EQ(0u, mutex.getWaiterCount() + broken.getWaiterCount());
        }
    }
}

// One permit can never satisfy an auto-reset event listed twice: the wait runs out instead of
// spinning, and the permit stays with the event.
TEST(VrSync, WaitAllOverAnEventListedTwiceRunsOut) {
    VrEvent event("listed twice");
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    VrSync* objects[] = {&event, &event};
    // The event is set once, before both rounds. The permit found at the end must therefore have
    // survived the immediate try with 0 as well as the 20 ms wait.
    for (vruint32 timeoutMs : {0u, 20u}) {
        VrResult r = VrSync::waitForMultipleObjects(objects, 2, timeoutMs, true, NULL);
        EXPECT_EQ(VrError::eTimeout, r.getCode()) << timeoutMs;
        EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << timeoutMs;
    }
    EXPECT_EQ(0u, event.getWaiterCount());
    EXPECT_EQ(VrStatus::eYes, event.tryWait().getCode());
}

TEST(VrWaitSet, HoldsSixtyFourButWaitsOnSixtyThree) {
    std::vector<std::unique_ptr<VrEvent>> events;
    VrWaitSet set;
    vrint32 signaled = -1;
    // An empty set has its own answer, different from the one for too many members below.
    EXPECT_EQ(VrThreadError::eNotInitialized, set.wait(0, false, &signaled).getCode());
    EXPECT_EQ(VrError::eNullPointer, set.add(NULL).getCode());
    for (vruint32 i = 0; i < 64; ++i) {
        events.emplace_back(new VrEvent("member"));
        vruint32 index = 999;
        ASSERT_EQ(VrError::eNoError, set.add(events.back().get(), &index).getCode());
        EXPECT_EQ(i, index);
    }
    VrEvent extra("extra");
    EXPECT_EQ(VrError::eTooMany, set.add(&extra).getCode());
    EXPECT_EQ(64u, set.getCount());
    // No member is set, yet the answer is not a timeout: the number of members is checked first.
    EXPECT_EQ(VrError::ePreconditionFailed, set.wait(0, false, &signaled).getCode());

    VrWaitSet small;
    // The same events now belong to two sets at once. The reported index is the position within
    // the set that waits, so events[2] gives 2.
    for (int i = 0; i < 3; ++i) small.add(events[i].get());
    ASSERT_EQ(VrError::eNoError, events[2]->set().getCode());
    EXPECT_EQ(VrError::eNoError, small.wait(0, false, &signaled).getCode());
    EXPECT_EQ(2, signaled);
}

}  // namespace
