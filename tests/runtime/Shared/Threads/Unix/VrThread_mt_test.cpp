// VrThread: life cycle, joins, stop requests, cancellation, names and self-deletion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "VrCondition.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrRuntimeInit.h"
#include "VrThread.h"
#include "VrThreadTestUtil.h"

using namespace vrthreadtest;

namespace {

// Counts what happens to a thread object, also after the object is gone.
struct Probe {
    // The counters are atomic because the probed thread writes them while the test may be polling
    // them.
    std::atomic<int> runs{0};
    std::atomic<int> exits{0};
    std::atomic<int> unwound{0};
    std::atomic<pid_t> tid{0};
};

// Runs a body given by the test, or succeeds at once without one, and records the calls in a
// Probe. The Probe lives outside the object so that the counts can still be read after the object
// is deleted.
class ProbeThread : public VrThread {
public:
    typedef std::function<VrResult(ProbeThread&)> Body;
    // The probe is kept by reference, so it must be declared before the thread and outlive it.
    ProbeThread(const char* name, Probe& probe, Body body = Body())
        : VrThread(name), _probe(probe), _body(std::move(body)) {}
    ~ProbeThread() override {}

    VrResult run() override {
        _probe.tid = currentTid();
        ++_probe.runs;
        if (_body) return _body(*this);
        return VrResult(VrError::eNoError);
    }
    void onExit() override { ++_probe.exits; }

private:
    Probe& _probe;
    Body _body;
};

// Counts its destruction: shows that a cancelled body's stack was unwound.
struct UnwindWitness {
    explicit UnwindWitness(std::atomic<int>& counter) : _counter(counter) {}
    // Runs however the scope is left: by return, by exception or by the forced unwinding of a
    // cancellation.
    ~UnwindWitness() { ++_counter; }
    std::atomic<int>& _counter;
};

// A body that never looks at its stop request; it can only be ended by cancellation.
VrResult ignoreStop(ProbeThread&, Probe& probe) {
    // Must be constructed before the blocking call, or the unwinding would have nothing to count.
    UnwindWitness witness(probe.unwound);
    blockUntilCancelled();
}

// Waits without a time limit, so the thread stays running until a test requests its stop.
VrResult waitForStopBody(ProbeThread& self) { return self.waitForStop(kVrWaitInfinite); }

}  // namespace

namespace {
// Compares with the names the system keeps, which Linux cuts to 15 bytes; a longer name passed
// here would never match.
bool threadNamed(const std::string& name) {
    for (const std::string& n : allSystemThreadNames())
        if (n == name) return true;
    return false;
}
}  // namespace

TEST(VrThreadTest, NeverStartedThreadIsDestroyedWithoutRunning) {
    LogLines log;
    Probe probe;
    ProbeThread* thread = new ProbeThread("NeverStarted", probe);
    EXPECT_EQ(VrThread::eCreated, thread->getState());
    // The OS thread exists, named, waiting at its gate.
    EXPECT_TRUE(waitUntil([&] { return threadNamed("NeverStarted"); }));
    // Deleting the object has to release the OS thread from its gate without letting it into
    // run().
    delete thread;

    EXPECT_EQ(0, probe.runs.load());
    EXPECT_EQ(0, probe.exits.load());
    EXPECT_TRUE(waitUntil([&] { return !threadNamed("NeverStarted"); }));
    // Dropping an unstarted thread is ordinary use, so it must log neither an error nor a critical
    // line.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("E: ")) << line;
        EXPECT_EQ(std::string::npos, line.find("C: ")) << line;
    }
}

TEST(VrThreadTest, StopRequestedBeforeStartSkipsRunAndOnExit) {
    Probe probe;
    ProbeThread thread("EarlyStop", probe);
    // The request is remembered by the thread object, so it takes effect although there is no
    // running body yet.
    EXPECT_EQ(VrError::eNoError, thread.requestStop().getCode());
    EXPECT_TRUE(thread.isStopRequested());

    // start() still succeeds: the thread is let through its gate, finds the stop request and goes
    // straight to its end.
    EXPECT_EQ(VrError::eNoError, thread.start().getCode());
    // The join event is set although the body was skipped.
    EXPECT_EQ(VrError::eNoError, VrSync::waitForSingleObject(&thread, kBoundMs).getCode());
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    EXPECT_EQ(0, probe.runs.load());
    EXPECT_EQ(0, probe.exits.load());
    EXPECT_EQ(VrThread::eFinished, thread.getState());
    EXPECT_EQ(VrStatus::eNo, thread.isRunning().getCode());
    // No body ran to give a result, so the initial eNoError is still there.
    EXPECT_EQ(VrError::eNoError, thread.getRunResult().getCode());
}

TEST(VrThreadTest, BodyRunsAndItsResultIsKept) {
    Probe probe;
    // The body returns an error on purpose: it differs from the initial eNoError checked next, so
    // finding it later proves that it came from the body.
    ProbeThread thread("Worker", probe, [](ProbeThread&) { return VrResult(VrError::eIOError); });
    EXPECT_EQ(VrError::eNoError, thread.getRunResult().getCode());
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    // join() reports whether the joining worked, not how the body ended: it gives eNoError here
    // while getRunResult() gives eIOError.
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    EXPECT_EQ(1, probe.runs.load());
    EXPECT_EQ(1, probe.exits.load());
    EXPECT_EQ(VrError::eIOError, thread.getRunResult().getCode());
    EXPECT_EQ(VrThread::eFinished, thread.getState());
    // A second join finds the thread joined already.
    EXPECT_EQ(VrError::eNoError, thread.join(0, true).getCode());
}

TEST(VrThreadTest, JoinOfNeverStartedThread) {
    LogLines log;
    Probe probe;
    ProbeThread thread("Unstarted", probe);

    // With failIfNotStarted set, the call is refused at once instead of using up kBoundMs on a
    // thread that nobody has started.
    EXPECT_EQ(VrThreadError::eNotRunning, thread.join(kBoundMs, true).getCode());
    EXPECT_TRUE(log.containsAll({"d: ", "join() called on thread \"Unstarted\" before it has been started."}));
    // Without failIfNotStarted the join waits for its time-out.
    EXPECT_EQ(VrError::eTimeout, thread.join(20, false).getCode());

    // joinElseTerminate2 ends it without the time-out message; the body never runs.
    EXPECT_EQ(VrError::eNoError, thread.joinElseTerminate2(5000, true, 5000).getCode());
    // The thread leaves its gate and ends well within the 5000 ms, so the cancellation step is
    // never reached.
    EXPECT_FALSE(log.contains("timed out for thread"));
    EXPECT_EQ(0, probe.runs.load());
    EXPECT_EQ(0, probe.exits.load());
    // The state goes to eFinished even though start() was never called.
    EXPECT_EQ(VrThread::eFinished, thread.getState());
}

TEST(VrThreadTest, JoiningItselfGives3002) {
    Probe probe;
    std::atomic<VrResultCode> joinCode{0};
    std::atomic<VrResultCode> joinElseCode{0};
    // A thread waiting for its own end could never get there, so both joins must refuse
    // immediately. The codes are stored and checked outside, once the body has returned normally.
    ProbeThread thread("SelfJoiner", probe, [&](ProbeThread& self) {
        joinCode = self.join(kBoundMs, true).getCode();
        joinElseCode = self.joinElseTerminate2(10, true, 10).getCode();
        return VrResult(VrError::eNoError);
    });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    EXPECT_EQ(VrThreadError::eCantJoinCurrent, joinCode.load());
    EXPECT_EQ(VrThreadError::eCantJoinCurrent, joinElseCode.load());
}

TEST(VrThreadTest, TryAcquireAnswersNoWhileRunningAndYesOnceFinished) {
    Probe probe;
    ProbeThread thread("Waiter", probe, waitForStopBody);
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    EXPECT_EQ(VrStatus::eYes, thread.isRunning().getCode());
    // A thread acts as a sync object that can be acquired once it has finished; while it runs the
    // answer is eNo, not an error.
    EXPECT_EQ(VrStatus::eNo, thread.tryAcquire().getCode());
    // Releasing has no effect on the thread: the join below still times out because the body is
    // running.
    EXPECT_EQ(VrStatus::eYes, thread.release().getCode());
    EXPECT_EQ(VrError::eTimeout, thread.join(10, true).getCode());

    EXPECT_EQ(VrError::eNoError, thread.requestStop().getCode());
    // Polled because the body needs a moment to notice the request and end.
    EXPECT_TRUE(waitUntil([&] { return thread.tryAcquire().getCode() == VrStatus::eYes; }));
    EXPECT_EQ(VrStatus::eNo, thread.isRunning().getCode());
    // tryAcquire joined it.
    EXPECT_EQ(VrError::eNoError, thread.join(0, true).getCode());
}

// An owner may destroy a thread object it sees finished: onExit, a virtual call on the object,
// must be over by then.
TEST(VrThreadTest, ThreadCountsAsFinishedOnlyAfterOnExit) {
    // Holds the thread inside onExit() between two events, so the test can look at it after run()
    // has returned but before the thread is over.
    class SlowExit : public VrThread {
    public:
        SlowExit(VrEvent& entered, VrEvent& letGo) : VrThread("SlowExit"), _entered(entered), _letGo(letGo) {}
        VrResult run() override { return VrResult(VrError::eNoError); }
        void onExit() override {
            // Tells the test that run() is over and onExit() has begun.
            _entered.set();
            _letGo.wait(kVrWaitInfinite);
            exits = 1;
        }
        int exits = 0;  // written by onExit, read after the join

    private:
        VrEvent& _entered;
        VrEvent& _letGo;
    };
    // Manual reset keeps an event set, so it does not matter whether the wait or the set comes
    // first. Both are declared before the thread, which holds references to them and is destroyed
    // first.
    VrEvent entered("entered", VrEvent::eManualReset), letGo("let go", VrEvent::eManualReset);
    SlowExit thread(entered, letGo);
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_EQ(VrError::eNoError, entered.wait(kBoundMs).getCode());
    // The body has returned, yet the thread must still count as running. An owner that took it for
    // finished could delete the object under the onExit() call.
    EXPECT_EQ(VrStatus::eYes, thread.isRunning().getCode());
    EXPECT_EQ(VrThread::eStarted, thread.getState());
    EXPECT_EQ(VrStatus::eNo, thread.tryAcquire().getCode());
    letGo.set();
    EXPECT_TRUE(waitUntil([&] { return thread.isRunning().getCode() == VrStatus::eNo; }));
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    // Reading the plain int is sound only after the join, which orders the thread's write before
    // this read.
    EXPECT_EQ(1, thread.exits);
}

TEST(VrThreadTest, WaitForMultipleObjectsWakesWhenAThreadEnds) {
    Probe p1, p2;
    ProbeThread first("First", p1, waitForStopBody);
    ProbeThread second("Second", p2, waitForStopBody);
    ASSERT_EQ(VrError::eNoError, first.start().getCode());
    ASSERT_EQ(VrError::eNoError, second.start().getCode());

    // The position in this array is what index reports: 0 for first, 1 for second.
    VrSync* objects[] = {&first, &second};
    vrint32 index = -1;
    // A time-out of 0 only polls, and neither thread has ended yet.
    EXPECT_EQ(VrError::eTimeout, VrSync::waitForMultipleObjects(objects, 2, 0, false, &index).getCode());

    // The stop comes only once this thread waits on both, so the end of the thread must wake it.
    std::atomic<bool> sawWaiters(false);
    // A helper thread is needed because this one blocks in the wait below. A waiter count of 1 on
    // both objects shows that the wait has registered with each of them.
    std::thread stopper([&] {
        sawWaiters = waitUntil([&] { return first.getWaiterCount() == 1 && second.getWaiterCount() == 1; });
        second.requestStop();
    });
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(objects, 2, kBoundMs, false, &index).getCode());
    // Only second was asked to stop, so its position, 1, is reported.
    EXPECT_EQ(1, index);
    stopper.join();
    EXPECT_TRUE(sawWaiters);
    // The wait must take itself off both lists, including that of first, which did not end.
    EXPECT_EQ(0u, first.getWaiterCount() + second.getWaiterCount());

    first.requestStop();
    EXPECT_EQ(VrError::eNoError, first.join(kBoundMs, true).getCode());
}

TEST(VrThreadTest, JoinElseTerminate2OnThreadThatIgnoresItsStop) {
    LogLines log;
    Probe probe;
    ProbeThread thread("Stubborn", probe, [&](ProbeThread& self) { return ignoreStop(self, probe); });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    // The request is accepted but has no effect, since the body never looks at it.
    EXPECT_EQ(VrError::eNoError, thread.requestStop().getCode());

    // The ordinary join uses up its 300 ms, then the thread is cancelled and has up to 5000 ms to
    // end. The result is success even though the thread had to be forced.
    EXPECT_EQ(VrError::eNoError, thread.joinElseTerminate2(300, true, 5000).getCode());

    EXPECT_TRUE(log.containsAll({"C: ", "VrResult VrThread::joinElseTerminate2(uint32, bool, uint32) join_() timed out for thread \"Stubborn\"."}));
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Stubborn\" is being terminated."}));
    EXPECT_EQ(VrThread::eFinished, thread.getState());
    EXPECT_EQ(VrStatus::eNo, thread.isRunning().getCode());
    // Deferred cancellation unwinds the body's stack; onExit is not called after a cancellation.
    EXPECT_EQ(1, probe.unwound.load());
    EXPECT_EQ(0, probe.exits.load());
    // The join event was set by the cancelled thread's exit.
    EXPECT_EQ(VrError::eNoError, VrSync::waitForSingleObject(&thread, 0).getCode());
}

TEST(VrThreadTest, CancelledThreadGivesBackItsScopedLocks) {
    VrMutex shared("shared");
    Probe probe;
    std::atomic<bool> holding{false};
    // The return type is spelled out because the body never returns a value; it would otherwise be
    // deduced as void, which does not fit Body.
    ProbeThread thread("HoldsLock", probe, [&](ProbeThread&) -> VrResult {
        // Declared before the lock and therefore destroyed after it: once unwound is 1, the mutex
        // has already been released.
        UnwindWitness witness(probe.unwound);
        VrScopedLock lock(shared);
        // Set only with the mutex held, so the tryLock() that follows in the test must find it
        // taken.
        holding = true;
        blockUntilCancelled();
    });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    EXPECT_EQ(VrStatus::eNo, shared.tryLock().getCode());

    EXPECT_EQ(VrError::eNoError, thread.joinElseTerminate2(50, true, 5000).getCode());
    EXPECT_EQ(1, probe.unwound.load());
    // This succeeds only if the unwinding ran the scoped lock's destructor in the cancelled
    // thread. A thread ended without unwinding would leave the mutex locked for good.
    ASSERT_EQ(VrStatus::eYes, shared.tryLock().getCode());
    EXPECT_EQ(VrError::eNoError, shared.unlock());
}

TEST(VrThreadTest, CancelledConditionWaitGivesBackItsMutex) {
    VrMutex shared("shared");
    VrCondition condition;
    Probe probe;
    std::atomic<bool> waiting{false};
    ProbeThread thread("WaitsOnCondition", probe, [&](ProbeThread&) -> VrResult {
        UnwindWitness witness(probe.unwound);
        VrScopedLock lock(shared);
        // Set just before the wait, not inside it; the 50 ms given to the join below leave the
        // thread time to get there.
        waiting = true;
        // Nobody signals the condition, and the loop goes back to waiting after a spurious
        // wake-up, so only cancellation ends this body.
        for (;;) condition.wait(shared, kVrWaitInfinite);
    });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));

    EXPECT_EQ(VrError::eNoError, thread.joinElseTerminate2(50, true, 5000).getCode());
    EXPECT_EQ(1, probe.unwound.load());
    // The wait gives the mutex up while it blocks, so a cancelled wait has to leave the mutex in a
    // state that the scoped lock can release. A free mutex here shows that the two agree.
    ASSERT_EQ(VrStatus::eYes, shared.tryLock().getCode());
    EXPECT_EQ(VrError::eNoError, shared.unlock());
}

TEST(VrThreadTest, CancelledWhileWaitingOnAnEventLeavesTheEventUsable) {
    Probe probe;
    // Lives on the heap so that the test can destroy it at the end, after the cancelled waiter has
    // left it.
    VrEvent* event = new VrEvent("awaited", VrEvent::eAutoReset, false);
    ProbeThread thread("EventWaiter", probe, [&](ProbeThread&) { return event->wait(kVrWaitInfinite); });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    // Registered with the event: it is inside the wait.
    ASSERT_TRUE(waitUntil([&] { return event->getWaiterCount() == 1; }));

    // Nobody sets the event, so the 10 ms run out and the thread is cancelled in the middle of its
    // wait.
    EXPECT_EQ(VrError::eNoError, thread.joinElseTerminate2(10, true, 5000).getCode());
    // The event's lock and waiter list were left clean by the unwinding.
    EXPECT_EQ(0u, event->getWaiterCount());
    EXPECT_EQ(VrError::eNoError, event->set().getCode());
    // An auto-reset event hands its signal to one waiter. That this poll gets it shows that the
    // signal was not spent on the cancelled thread.
    EXPECT_EQ(VrError::eNoError, event->wait(0).getCode());
    delete event;
}

TEST(VrThreadTest, StartingTwiceGives3000) {
    LogLines log;
    Probe probe;
    ProbeThread thread("Twice", probe, waitForStopBody);
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    // The second start is refused by its result alone; the body already running carries on and
    // still needs the stop request below.
    EXPECT_EQ(VrThreadError::eNotInitialized, thread.start().getCode());
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Twice\" was not ready to run, state=2"}));
    thread.requestStop();
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
}

TEST(VrThreadTest, NameSetBeforeStartReachesTheSystemAndTheLog) {
    LogLines log;
    Probe probe;
    std::atomic<bool> named{false};
    // A plain string is enough: the body writes it before setting the atomic flag named, and the
    // test reads it only after seeing that flag.
    std::string seenBySystem;
    ProbeThread thread("FirstName", probe, [&](ProbeThread& self) {
        seenBySystem = systemThreadName(currentTid());
        vrLog(1, NULL, NULL, "hello from the named thread");
        named = true;
        return self.waitForStop(kVrWaitInfinite);
    });
    // The OS thread already exists under its first name, waiting at its gate, so the new name has
    // to reach it before the body runs.
    thread.setName(VrString("RenamedBeforeTheStart"));
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_TRUE(waitUntil([&] { return named.load(); }));

    // Linux keeps 15 bytes of the name; the log keeps all of it.
    EXPECT_EQ("RenamedBeforeTh", seenBySystem);
    // The 21 characters of RenamedBeforeTheStart are cut to RenamedBeforeTh, 7 + 6 + 2 = 15. The
    // thread is still waiting for its stop, so a listing of all threads must show it.
    bool listed = false;
    for (const std::string& name : allSystemThreadNames()) listed = listed || name == "RenamedBeforeTh";
    EXPECT_TRUE(listed);
    EXPECT_TRUE(log.containsAll({"<RenamedBeforeTheStart> ", "hello from the named thread"}));
    EXPECT_STREQ("RenamedBeforeTheStart", thread.getName());

    thread.requestStop();
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
}

TEST(VrThreadTest, SetCurrentThreadNameRenamesAndClears) {
    LogLines log;
    Probe probe;
    // Written by the body without a lock and read only after the join, which orders the two.
    std::string named, withId, cleared;
    ProbeThread thread("Renamer", probe, [&](ProbeThread&) {
        VrThread::setCurrentThreadName(VrString("Fresh"), false);
        named = systemThreadName(currentTid());
        vrLog(1, NULL, NULL, "line while named");
        // The flag adds a suffix to the name in the log, which then starts with Tagged_, while the
        // name the system shows stays Tagged.
        VrThread::setCurrentThreadName(VrString("Tagged"), true);
        withId = systemThreadName(currentTid());
        vrLog(1, NULL, NULL, "line while tagged");
        // An empty name clears the current one instead of being ignored.
        VrThread::setCurrentThreadName(VrString(""), false);
        cleared = systemThreadName(currentTid());
        vrLog(1, NULL, NULL, "line while unnamed");
        return VrResult(VrError::eNoError);
    });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());

    EXPECT_EQ("Fresh", named);
    EXPECT_TRUE(log.containsAll({"<Fresh> ", "line while named"}));
    EXPECT_EQ("Tagged", withId);
    EXPECT_TRUE(log.containsAll({"<Tagged_", "line while tagged"}));
    EXPECT_EQ("", cleared);
    // An earlier line already contains the Fresh tag, so this relies on containsAll() looking for
    // both parts in one line. Neither the last name nor the one from the constructor may come back
    // once the name is cleared.
    EXPECT_FALSE(log.containsAll({"<Fresh> ", "line while unnamed"}));
    EXPECT_FALSE(log.containsAll({"<Renamer> ", "line while unnamed"}));
}

TEST(VrThreadTest, ThreadThatDeletesItselfIsDetached) {
    struct Case {
        const char* name;
        bool fromOnExit;
    };
    // The object may go while run() is active or later, in onExit(); both must detach the OS
    // thread.
    for (const Case& c : {Case{"SelfDeleter", false}, Case{"ExitDeleter", true}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        std::atomic<bool> done{false};
        std::atomic<bool> joinableBefore{false};
        std::atomic<bool> detachedAfter{false};

        // The flags are references to the test's locals, so they can still be set once the object
        // is gone.
        class SelfDeleting : public VrThread {
        public:
            SelfDeleting(const char* name, bool fromOnExit, std::atomic<bool>& joinableBefore,
                         std::atomic<bool>& detachedAfter, std::atomic<bool>& done)
                : VrThread(name),
                  _fromOnExit(fromOnExit),
                  _joinableBefore(joinableBefore),
                  _detachedAfter(detachedAfter),
                  _done(done) {}
            VrResult run() override {
                // The object no longer exists when this returns, so nothing after it may touch a
                // member.
                if (!_fromOnExit) deleteSelf();
                return VrResult(VrError::eNoError);
            }
            void onExit() override {
                if (_fromOnExit) deleteSelf();
            }

        private:
            void deleteSelf() {
                // The references are copied to locals first, because the members cannot be read
                // after the delete below.
                std::atomic<bool>& joinableBefore = _joinableBefore;
                std::atomic<bool>& detachedAfter = _detachedAfter;
                std::atomic<bool>& done = _done;
                joinableBefore = !isDetached();
                delete this;
                // Allowed after the delete because isDetached() is static and asks only about the
                // calling thread.
                detachedAfter = isDetached();
                // Set last: it tells the test that the other two flags are final.
                done = true;
            }
            static bool isDetached() {
                pthread_attr_t attributes;
                // This GNU extension reads the attributes of a running thread. If it fails the
                // answer is false, so detachedAfter stays false and the test fails instead of
                // passing unnoticed.
                if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
                int state = PTHREAD_CREATE_JOINABLE;
                pthread_attr_getdetachstate(&attributes, &state);
                // The attributes filled in by pthread_getattr_np may own memory, which has to be
                // given back here.
                pthread_attr_destroy(&attributes);
                return state == PTHREAD_CREATE_DETACHED;
            }

            bool _fromOnExit;
            std::atomic<bool>& _joinableBefore;
            std::atomic<bool>& _detachedAfter;
            std::atomic<bool>& _done;
        };

        // Never deleted by the test. After start() the pointer can dangle at any moment, so the
        // checks go by the flags alone.
        SelfDeleting* thread = new SelfDeleting(c.name, c.fromOnExit, joinableBefore, detachedAfter, done);
        ASSERT_EQ(VrError::eNoError, thread->start().getCode());
        // This also keeps the flags alive: the thread writes to them until done is set.
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        // Nobody can join it any more: the system reclaims the OS thread when it ends.
        EXPECT_TRUE(joinableBefore.load());
        EXPECT_TRUE(detachedAfter.load());
        // Both names have 11 characters, below the 15-byte limit, so they can be compared whole.
        EXPECT_TRUE(waitUntil([&] { return !threadNamed(c.name); }));
        EXPECT_TRUE(log.containsAll({"d: ", std::string("Thread \"") + c.name + "\" deleting itself."}));
    }
}

TEST(VrThreadTest, ExceptionLeavingTheBodyEndsTheThreadWithAFailure) {
    LogLines log;
    Probe probe;
    ProbeThread thread("Thrower", probe, [](ProbeThread&) -> VrResult { throw std::runtime_error("boom"); });
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    // The exception must not leave the thread's entry function, which would end the process. The
    // join sees a normal end, and the failure shows up in getRunResult().
    EXPECT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    EXPECT_EQ(VrError::eUnexpected, thread.getRunResult().getCode());
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Thrower\" ended with an exception: boom"}));
    // onExit() is still called after an exception, unlike after a cancellation.
    EXPECT_EQ(1, probe.exits.load());
}

TEST(VrThreadTest, CurrentThreadIsKnownInsideTheBody) {
    Probe probe;
    std::atomic<VrThread*> seen{NULL};
    ProbeThread thread("Current", probe, [&](ProbeThread&) {
        seen = VrThread::getCurrentThread();
        return VrResult(VrError::eNoError);
    });
    // The test's own thread was not created through VrThread, so it has no object to return.
    EXPECT_EQ(NULL, VrThread::getCurrentThread());
    ASSERT_EQ(VrError::eNoError, thread.start().getCode());
    ASSERT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
    EXPECT_EQ(&thread, seen.load());

    pthread_t id;
    // The id, unlike the object, is available on a thread that VrThread did not create.
    EXPECT_EQ(VrError::eNoError, VrThread::getCurrentThreadId(id).getCode());
    EXPECT_TRUE(pthread_equal(id, pthread_self()));
}

TEST(VrThreadTest, SleepWaitsAtLeastTheGivenTime) {
    auto start = std::chrono::steady_clock::now();
    // 1100 ms is one whole second and 100 ms more, so losing either part when splitting the time
    // would make the sleep too short.
    EXPECT_EQ(VrError::eNoError, VrThread::sleep(1100).getCode());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Only the lower bound is checked, since a busy system may wake the thread much later.
    EXPECT_GE(elapsed.count(), 1100);
    EXPECT_EQ(VrError::eNoError, VrThread::sleep(0).getCode());
}

TEST(VrThreadTest, ThreadModuleTakesPartInRuntimeInitialisation) {
    // One reference for the rest of the process: the initialisers run once per process.
    static vrrt::CRuntimeInit* s_init = new vrrt::CRuntimeInit();
    EXPECT_EQ(VrError::eNoError, s_init->initResult().getCode());
    EXPECT_EQ(VrError::eNoError, VrThreadHelper::shutdown().getCode());
}
