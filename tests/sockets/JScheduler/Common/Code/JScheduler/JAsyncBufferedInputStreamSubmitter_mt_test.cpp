/*
 * Drives a submitter that carries buffers from a producer to a sink on a worker thread and reports
 * back through a scheduler. The producer acquires a buffer from a fixed pool, fills it and submits
 * it; the worker writes it and returns it to the pool; the listener hears of it when the test
 * thread runs the scheduler. Tests therefore use runUntil to wait for reports and waitFor to watch
 * the worker alone. They cover order, the pool limit, failures, stop, finish and destruction while
 * writes are pending.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "JAsyncBufferFile.h"
#include "JAsyncBufferedInputStreamSubmitter.h"
#include "JAsyncStreamTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;

namespace {

// Collects the payloads; fails the writes whose positions are listed; may hold every write
// until released.
class RecordingSink : public IAsyncBufferWriter {
public:
    VrResult write(JAsyncBufferPtr& buffer, vruint64& written) override {
        {
            std::unique_lock<std::mutex> lock(_lock);
            // The wait gives up the lock while held, so letGo can get in. A held write has not
            // been counted yet: writes goes up only after the release.
            _changed.wait(lock, [this] { return !_held; });
            // Failing writes take a position too, counted from 0, so a failure listed at 1 hits
            // the second write. It returns with the buffer unconsumed and written untouched.
            int index = writes++;
            for (auto& f : failures)
                if (f.first == index) return VrResult(f.second, "sink failed");
            data.append(reinterpret_cast<const char*>(buffer->getData()), buffer->getLength());
        }
        // The length must be read before consume, which brings it to zero.
        written = buffer->getLength();
        buffer->consume(buffer->getLength());
        return VrResult(VrError::eNoError);
    }
    VrResult close() override {
        ++closes;
        return closeAnswer;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(_lock);
        _held = true;
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(_lock);
        _held = false;
        _changed.notify_all();
    }
    std::string snapshot() {
        std::lock_guard<std::mutex> lock(_lock);
        return data;
    }
    // Filled before the submitter starts, since the worker reads it from then on.
    std::vector<std::pair<int, VrResultCode>> failures;
    // Atomic because the tests read the counters without taking the lock.
    std::atomic<int> writes{0};
    std::atomic<int> closes{0};
    VrResult closeAnswer = VrResult(VrError::eNoError);
    // Guarded by the lock; tests read it through snapshot.
    std::string data;

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _held = false;
};

// Its vectors have no lock. That relies on the callbacks running on the test's own thread, from a
// scheduler round or from within finish.
struct Listener : IAsyncStoreWriterListener {
    std::vector<vruint64> counts;
    std::vector<VrResult> failures;
    void onBufferWritten(vruint64 n) override { counts.push_back(n); }
    void onWriteFailed(const VrResult& r) override { failures.push_back(r); }
};

// Members are destroyed in reverse order, so the harness drops its submitter before the scheduler,
// to which the submitter was given a bare pointer.
struct Harness {
    JScheduler scheduler;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<JAsyncBufferedInputStreamSubmitter> submitter =
        std::make_shared<JAsyncBufferedInputStreamSubmitter>(listener);

    // Sets up 8 buffers of 4096 bytes, numbers the tests count on. When a writer is passed, the
    // recording sink stays unused. ASSERT_EQ returns from this function only, so a failure here
    // does not by itself end the test.
    void init(std::shared_ptr<IAsyncBufferWriter> writer = nullptr) {
        ASSERT_EQ(VrError::eNoError,
                  submitter->initialize(writer ? writer : sink, 8, 4096).getCode());
        submitter->setScheduler(&scheduler);
        submitter->start();
    }
    // Does not wait for a buffer: an exhausted pool shows as eTimeout, which sets it apart from a
    // refusal by submitBuffer. The bytes must fit into one buffer.
    VrResult submit(const std::string& bytes) {
        JAsyncBufferPtr b;
        if (!submitter->acquireBuffer(b)) return VrResult(VrError::eTimeout);
        memcpy(b->getData(), bytes.data(), bytes.size());
        b->setLength(bytes.size());
        VrResult r = submitter->submitBuffer(b);
        // The submitter takes the buffer over whether it accepts or refuses it, so the caller's
        // pointer is empty in both cases.
        EXPECT_FALSE(b);
        return r;
    }
};

}  // namespace

TEST(JAsyncBufferedInputStreamSubmitter, WritesInOrderAndReportsEachBuffer) {
    Harness h;
    h.init();
    std::string stream = vrtest::patternBytes(4096 * 2 + 100);
    ASSERT_EQ(VrError::eNoError, h.submit(stream.substr(0, 4096)).getCode());
    ASSERT_EQ(VrError::eNoError, h.submit(stream.substr(4096, 4096)).getCode());
    ASSERT_EQ(VrError::eNoError, h.submit(stream.substr(8192)).getCode());
    ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->counts.size() == 3; }));
    EXPECT_EQ((std::vector<vruint64>{4096, 4096, 100}), h.listener->counts);
    EXPECT_EQ(stream, h.sink->snapshot());
    EXPECT_TRUE(h.listener->failures.empty());
    // By the last report every buffer is back in the pool, the reported one included.
    EXPECT_EQ(8u, h.submitter->getFreeBufferCount());
    h.submitter->stop();
}

TEST(JAsyncBufferedInputStreamSubmitter, PoolBoundsTheBuffersHeld) {
    Harness h;
    h.init();
    // With the sink held no write can complete, so no buffer can return to the pool during the
    // checks that follow.
    h.sink->hold();
    std::vector<JAsyncBufferPtr> held(8);
    for (auto& b : held) ASSERT_TRUE(h.submitter->acquireBuffer(b));
    JAsyncBufferPtr ninth;
    EXPECT_FALSE(h.submitter->acquireBuffer(ninth));
    held[0]->setLength(10);
    ASSERT_EQ(VrError::eNoError, h.submitter->submitBuffer(held[0]).getCode());
    // Submitting does not free a buffer; only the completed write does.
    EXPECT_FALSE(h.submitter->acquireBuffer(ninth));
    h.sink->letGo();
    ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->counts.size() == 1; }));
    // The written buffer came back empty, at full size.
    ASSERT_TRUE(h.submitter->acquireBuffer(ninth));
    EXPECT_EQ(0u, ninth->getLength());
    EXPECT_EQ(4096u, ninth->getCapacity());
    h.submitter->stop();
}

// A producer that keeps every buffer in flight and refills on each report: each report must
// find its buffer free, or the producer would wait for a report that never comes.
TEST(JAsyncBufferedInputStreamSubmitter, EachReportFindsABufferFree) {
    struct Refiller : IAsyncStoreWriterListener {
        JAsyncBufferedInputStreamSubmitter* submitter = nullptr;
        int left = 2000, reports = 0, missed = 0;
        bool submit() {
            JAsyncBufferPtr b;
            if (!submitter->acquireBuffer(b)) return false;
            b->setLength(10);
            // Counts submissions, so the 8 made at the start are part of the 2000 and the reports
            // add up to the same total.
            --left;
            return submitter->submitBuffer(b).getCode() == VrError::eNoError;
        }
        void onBufferWritten(vruint64) override {
            ++reports;
            // Submits from inside the report, while the other 7 buffers may all be in flight. The
            // acquire succeeds only if the reported buffer went back to the pool before the report
            // was made.
            if (left > 0 && !submit()) ++missed;
        }
        void onWriteFailed(const VrResult&) override { ++missed; }
    };
    JScheduler scheduler;
    auto refiller = std::make_shared<Refiller>();
    auto sink = std::make_shared<RecordingSink>();
    auto submitter = std::make_shared<JAsyncBufferedInputStreamSubmitter>(refiller);
    // A bare pointer, as a shared one could tie listener and submitter together in a cycle that
    // keeps both alive.
    refiller->submitter = submitter.get();
    ASSERT_EQ(VrError::eNoError, submitter->initialize(sink, 8, 4096).getCode());
    submitter->setScheduler(&scheduler);
    submitter->start();
    // Taken before the first submit, which already lowers left.
    const int total = refiller->left;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(refiller->submit());
    // A miss ends the wait at once; with a buffer lost from circulation the total might not be
    // reached before the timeout.
    ASSERT_TRUE(vrtest::runUntil(
        scheduler, [&] { return refiller->reports == total || refiller->missed > 0; }, 60000));
    EXPECT_EQ(0, refiller->missed);
    EXPECT_EQ(total, refiller->reports);
    submitter->stop();
}

TEST(JAsyncBufferedInputStreamSubmitter, AFailingSinkIsReportedOnce) {
    Harness h;
    // Write 0 succeeds and write 1 fails. The entry for write 2 has a different code, so it would
    // show if the worker went on writing after the failure.
    h.sink->failures = {{1, VrError::eDiskFull}, {2, VrError::eIOError}};
    h.init();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(VrError::eNoError, h.submit(std::string(100, 'a' + i)).getCode());
    ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->failures.size() == 1; }));
    // Buffers return to the pool even when they are not written, so 8 free ones mean the worker
    // has dealt with all four.
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter->getFreeBufferCount() == 8; }));
    // A few more rounds give a surplus report the chance to arrive before the counts are checked.
    for (int k = 0; k < 5; ++k) h.scheduler.runOnce(5);
    // Later writes neither replace the failure nor add reports; nothing after the hole is written.
    ASSERT_EQ(1u, h.listener->failures.size());
    EXPECT_EQ(VrError::eDiskFull, h.listener->failures[0].getCode());
    // Only the first buffer was written. Whether its count still gets reported beside the failure
    // depends on timing, so both 0 and 1 are accepted.
    EXPECT_LE(h.listener->counts.size(), 1u);
    EXPECT_EQ(std::string(100, 'a'), h.sink->snapshot());
    // The failing write is counted, while the third and fourth buffers never reached the sink.
    EXPECT_EQ(2, h.sink->writes.load());
    // Another buffer after the report: still silent.
    ASSERT_EQ(VrError::eNoError, h.submit("more").getCode());
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter->getFreeBufferCount() == 8; }));
    for (int k = 0; k < 5; ++k) h.scheduler.runOnce(5);
    EXPECT_EQ(1u, h.listener->failures.size());
    h.submitter->stop();
}

TEST(JAsyncBufferedInputStreamSubmitter, AfterStopCountsAreNotReported) {
    Harness h;
    h.init();
    // Stop ends the reports, not the writing: a later submit is still accepted and its bytes reach
    // the sink.
    h.submitter->stop();
    ASSERT_EQ(VrError::eNoError, h.submit("abc").getCode());
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter->getFreeBufferCount() == 8; }));
    for (int k = 0; k < 5; ++k) h.scheduler.runOnce(5);
    EXPECT_TRUE(h.listener->counts.empty());
    EXPECT_EQ("abc", h.sink->snapshot());
}

TEST(JAsyncBufferedInputStreamSubmitter, DestroyedOnItsOwnWorkerWithWritesQueued) {
    Harness h;
    h.init();
    h.sink->hold();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(VrError::eNoError, h.submit("x").getCode());
    // The write task holds the submitter while it writes: dropping ours leaves the last
    // reference on the worker, which must not join itself.
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter.use_count() == 2; }));
    std::weak_ptr<JAsyncBufferedInputStreamSubmitter> weak = h.submitter;
    h.submitter.reset();
    // The worker is stuck in the held write, so its reference keeps the submitter alive.
    EXPECT_FALSE(weak.expired());
    h.sink->letGo();
    EXPECT_TRUE(vrtest::waitFor([&] { return weak.expired(); }));
    // A weak pointer expires before the destructor has finished. The sink's count falling to 1
    // shows that the submitter has let go of it as well, so the sink can be examined in its final
    // state.
    EXPECT_TRUE(vrtest::waitFor([&] { return h.sink.use_count() == 1; }));
    for (int k = 0; k < 5; ++k) h.scheduler.runOnce(5);
    // The write in progress finished, the queued ones followed and the sink was closed; nobody
    // was told.
    EXPECT_EQ("xxxxx", h.sink->snapshot());
    EXPECT_EQ(5, h.sink->writes.load());
    EXPECT_EQ(1, h.sink->closes.load());
    EXPECT_TRUE(h.listener->counts.empty());
    EXPECT_TRUE(h.listener->failures.empty());
}

TEST(JAsyncBufferedInputStreamSubmitter, FinishWritesEverythingQueuedThenClosesTheSink) {
    Harness h;
    h.init();
    h.sink->hold();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(VrError::eNoError, h.submit(std::string(10, 'a' + i)).getCode());
    // finish blocks this thread, so the sink has to be released from another one. The delay gives
    // finish time to start waiting while the five writes are still pending.
    std::thread release([&] {
        VrThread::sleep(20);
        h.sink->letGo();
    });
    EXPECT_EQ(VrError::eNoError, h.submitter->finish().getCode());
    release.join();
    EXPECT_EQ(5, h.sink->writes.load());
    EXPECT_EQ(1, h.sink->closes.load());
    EXPECT_EQ(50u, h.sink->snapshot().size());
    // Finished: nothing more is taken, the answer stays.
    EXPECT_EQ(VrError::eBadState, h.submit("late").getCode());
    EXPECT_EQ(VrError::eNoError, h.submitter->finish().getCode());
    EXPECT_EQ(1, h.sink->closes.load());
    EXPECT_TRUE(h.listener->failures.empty());
}

TEST(JAsyncBufferedInputStreamSubmitter, FinishAnswersAndReportsTheFirstFailure) {
    struct Case {
        const char* name;
        int failingWrite;         // -1: every write succeeds
        VrResultCode closeAnswer;
        VrResultCode expected;
    };
    // In the second case the close fails too, with eIOError, but the earlier eDiskFull of the
    // write remains the answer.
    const Case cases[] = {{"close fails", -1, VrError::eDiskFull, VrError::eDiskFull},
                          {"a write fails first", 1, VrError::eIOError, VrError::eDiskFull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.failingWrite >= 0) h.sink->failures = {{c.failingWrite, VrError::eDiskFull}};
        h.sink->closeAnswer = VrResult(c.closeAnswer, "close failed");
        h.init();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(VrError::eNoError, h.submit("abc").getCode());
        EXPECT_EQ(c.expected, h.submitter->finish().getCode());
        // No scheduler round has run since the submits, so finish itself told the listener, before
        // it returned.
        ASSERT_EQ(1u, h.listener->failures.size());
        EXPECT_EQ(c.expected, h.listener->failures[0].getCode());
        // Told once: neither a notification nor a second finish repeats it.
        for (int k = 0; k < 5; ++k) h.scheduler.runOnce(5);
        EXPECT_EQ(c.expected, h.submitter->finish().getCode());
        EXPECT_EQ(1u, h.listener->failures.size());
        EXPECT_EQ(1, h.sink->closes.load());
    }
}

TEST(JAsyncBufferedInputStreamSubmitter, DestroyedUnfinishedClosesTheSink) {
    Harness h;
    h.init();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(VrError::eNoError, h.submit("x").getCode());
    // The pool being full again shows that the writes are done, but the task may hold its
    // reference a moment longer, hence the second wait.
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter->getFreeBufferCount() == 8; }));
    // No write holds it now: it dies on this thread.
    ASSERT_TRUE(vrtest::waitFor([&] { return h.submitter.use_count() == 1; }));
    h.submitter.reset();
    EXPECT_EQ("xxxx", h.sink->snapshot());
    // Checked without waiting, because the destructor ran on this thread and closes the sink
    // before reset returns.
    EXPECT_EQ(1, h.sink->closes.load());
    EXPECT_TRUE(h.listener->failures.empty());
}

TEST(JAsyncBufferedInputStreamSubmitter, AFullDeviceIsReportedByFinish) {
    vrtest::TempDir dir;
    const std::string device = dir.file("full");
    if (!vrtest::makeFullDevice(device)) GTEST_SKIP() << "cannot make a device node here";
    auto writer = std::make_shared<JAsyncBufferFileWriter>();
    ASSERT_EQ(VrError::eNoError, writer->open(VrString(device.c_str())).getCode());
    Harness h;
    h.init(writer);
    // Small writes stay in the file's stream buffer and seem to succeed.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VrError::eNoError, h.submit("abc").getCode());
    // finish closes the writer, and the flush in that close brings out the error that the writes
    // did not show.
    VrResult finished = h.submitter->finish();
    EXPECT_EQ(VrError::eDiskFull, finished.getCode()) << finished.getMessage();
    ASSERT_EQ(1u, h.listener->failures.size());
    EXPECT_EQ(VrError::eDiskFull, h.listener->failures[0].getCode());
    // The submitter shares ownership of the writer, so both references are dropped before the node
    // is examined; only then has the writer's destructor had its chance to remove it.
    h.submitter.reset();
    writer.reset();
    struct stat st;
    ASSERT_EQ(0, lstat(device.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(JAsyncBufferedInputStreamSubmitter, PushedStreamReachesAFileInOrder) {
    vrtest::TempDir dir;
    std::string path = dir.file("download.bin");
    auto writer = std::make_shared<JAsyncBufferFileWriter>();
    ASSERT_EQ(VrError::eNoError, writer->open(VrString(path.c_str())).getCode());
    Harness h;
    h.init(writer);
    // A million bytes need 245 buffers of at most 4096, so the pool of 8 is reused many times.
    std::string stream = vrtest::patternBytes(1000 * 1000);
    size_t sent = 0;
    vruint64 reported = 0;
    while (sent < stream.size()) {
        JAsyncBufferPtr b;
        if (!h.submitter->acquireBuffer(b)) {
            // With the pool empty, this thread has to run the scheduler itself. A changed count
            // means a new report, and a report comes after its buffer is free, so the retry can go
            // on.
            size_t before = h.listener->counts.size();
            ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->counts.size() != before; }));
            continue;
        }
        size_t n = std::min(b->getCapacity(), stream.size() - sent);
        memcpy(b->getData(), stream.data() + sent, n);
        b->setLength(n);
        ASSERT_EQ(VrError::eNoError, h.submitter->submitBuffer(b).getCode());
        sent += n;
    }
    ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] {
        // The condition is evaluated repeatedly, so the sum starts from zero each time.
        reported = 0;
        for (auto c : h.listener->counts) reported += c;
        return reported == stream.size();
    }));
    h.submitter->stop();
    // Finished here, not by whichever thread drops the last reference: the file is complete
    // and closed when this returns.
    EXPECT_EQ(VrError::eNoError, h.submitter->finish().getCode());
    h.submitter.reset();
    // finish has already closed the writer; closing it again succeeds.
    EXPECT_EQ(VrError::eNoError, writer->close().getCode());
    // Comparing digests keeps a mismatch from printing a megabyte of data.
    EXPECT_EQ(vrtest::Sha256::of(stream), vrtest::Sha256::of(vrtest::readFile(path)));
}
