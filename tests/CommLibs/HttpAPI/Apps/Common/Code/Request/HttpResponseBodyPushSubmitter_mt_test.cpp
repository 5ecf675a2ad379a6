// The streaming response sink against a writer the test holds on its worker thread: the pool
// runs dry and refills, completion waits for the last write, one failure is reported once, and
// a listener that is gone, or that drops the sink from its report, is safe.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "HttpHostTestUtil.h"

using namespace vrtest;
using comm::http::HttpResponseBodyPushSubmitter;
using sockets::jscheduler::JAsyncBufferPtr;

namespace {

// Writes only as many buffers as the test allows; the write numbered failAt fails with 2015.
class HeldWriter : public sockets::jscheduler::IAsyncBufferWriter {
public:
    VrResult write(JAsyncBufferPtr& buffer, vruint64& written) override {
        // The wait releases this mutex, so allow() and bytes() can run while a write is held here.
        std::unique_lock<std::mutex> lock(_mutex);
        // A bound for a broken test only: every case releases its writes.
        if (!_allowed.wait_for(lock, std::chrono::seconds(30), [this]() { return _permits > 0; }))
            return VrResult(VrError::eTimeout, "writer never released");
        // The permit is spent before the failure check, so a failing write uses one up as well.
        --_permits;
        // Writes are numbered from 1, so the default failAt of -1 matches none. With failAt at 2
        // the first write is stored, and the second returns the error without adding its bytes or
        // setting written.
        if (++_writes == failAt) return VrResult(VrError::eDiskFull, "File write failed to write entire chunk");
        _bytes.append(reinterpret_cast<const char*>(buffer->getData()), buffer->getLength());
        written = buffer->getLength();
        return VrResult(VrError::eNoError);
    }
    VrResult close() override { return VrResult(VrError::eNoError); }
    void allow(int n) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Permits add up and are not lost when no write is waiting: allow(1) followed by allow(2)
        // lets three writes through, whether they come before or after the calls.
        _permits += n;
        _allowed.notify_all();
    }
    std::string bytes() {
        // The copy is taken under the lock because the worker may be appending at the same moment.
        std::lock_guard<std::mutex> lock(_mutex);
        return _bytes;
    }
    // Set it before permitting a write, since the worker reads it as soon as it holds a permit.
    int failAt = -1;

private:
    std::mutex _mutex;
    std::condition_variable _allowed;
    int _permits = 0;
    int _writes = 0;
    std::string _bytes;
};

// Kept apart from the listener so that the counts can still be read after a test has destroyed the
// listener.
struct Reports {
    int completed = 0, failed = 0;
    VrResult result;
};

class Listener : public comm::http::IHttpResponseBodyPushListener {
public:
    explicit Listener(Reports& r) : reports(r) {}
    void pushCompleted() override {
        ++reports.completed;
        // This may release the last reference to the sink that is making the call, so it comes
        // after the counting. With nothing stored it does nothing.
        dropOnReport.reset();
    }
    void pushFailed(const VrResult& r) override {
        ++reports.failed;
        // The result is copied before the sink is dropped, because r is a reference and may not
        // outlive it.
        reports.result = r;
        dropOnReport.reset();
    }
    Reports& reports;
    std::shared_ptr<HttpResponseBodyPushSubmitter> dropOnReport;
};

// Wires writer, sink and listener together. The sink gets raw pointers to the scheduler and the
// source, so both are declared before the submitter and are destroyed after the fixture's
// reference to it.
struct Fixture {
    explicit Fixture(const std::string& data) {
        source.data = data;
        listener = std::make_shared<Listener>(reports);
        submitter = std::make_shared<HttpResponseBodyPushSubmitter>();
        // Kept for the test to check, because a fatal gtest assertion cannot be used in a
        // constructor.
        initialized = submitter->initialize(writer, listener);
        submitter->start(&scheduler, &source);
    }
    bool runUntil(const std::function<bool()>& done) { return vrtest::runUntil(scheduler, done, 30000); }

    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<HeldWriter> writer = std::make_shared<HeldWriter>();
    ArrivedBodyBytes source;
    Reports reports;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<HttpResponseBodyPushSubmitter> submitter;
    VrResult initialized;
};

const vruint64 kBuffer = HttpResponseBodyPushSubmitter::kBufferSize;
const int kBuffers = static_cast<int>(HttpResponseBodyPushSubmitter::kBufferCount);

}  // namespace

TEST(HttpResponseBodyPushSubmitter, PoolRunsDryThenResumesAsWritesComplete) {
    // Twelve full buffers and a tail of 100 bytes more than the pool holds, so buffers must be
    // reused and the last write is a partial one.
    const std::string data = patternBytes((kBuffers + 12) * kBuffer + 100);
    Fixture f(data);
    ASSERT_EQ(VrError::eNoError, f.initialized.getCode());
    f.submitter->pump();
    // No write has a permit yet, so no buffer comes back: the pump stops after filling the pool,
    // having asked the source once for each buffer.
    EXPECT_EQ(kBuffers * kBuffer, f.submitter->getBytesSubmitted());
    EXPECT_EQ(kBuffers, static_cast<int>(f.source.asked.size()));
    f.submitter->pump();  // no free buffer: the source is not even asked
    EXPECT_EQ(kBuffers, static_cast<int>(f.source.asked.size()));

    f.writer->allow(1);
    // One finished write frees one buffer, and the sink refills it without another pump() from the
    // test. Submitted bytes then run exactly one pool ahead of written bytes.
    ASSERT_TRUE(f.runUntil([&]() { return f.submitter->getBytesSubmitted() == (kBuffers + 1) * kBuffer; }));
    EXPECT_EQ(kBuffer, f.submitter->getBytesWritten());

    f.writer->allow(1000);
    ASSERT_TRUE(f.runUntil([&]() { return f.submitter->getBytesSubmitted() == data.size(); }));
    EXPECT_EQ(0, f.reports.completed);  // the body has not ended yet
    // The listener lets go of the sink from its report: nothing after that may touch it.
    f.listener->dropOnReport = f.submitter;
    // After the reset below the test's one strong reference is the listener's. The pointer from
    // lock() keeps the sink alive until sourceFinished() returns, even if the report drops it
    // meanwhile.
    std::weak_ptr<HttpResponseBodyPushSubmitter> weak = f.submitter;
    f.submitter.reset();
    weak.lock()->sourceFinished();
    ASSERT_TRUE(f.runUntil([&]() { return f.reports.completed > 0; }));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(1, f.reports.completed);
    EXPECT_EQ(0, f.reports.failed);
    EXPECT_EQ(sha256Hex(data), sha256Hex(f.writer->bytes()));
}

TEST(HttpResponseBodyPushSubmitter, EarlyEndCompletesOnlyAfterTheLastWrite) {
    // Makes three writes, of kBuffer, kBuffer and 10 bytes, which one pump can submit without
    // waiting for a buffer.
    const std::string data = patternBytes(2 * kBuffer + 10);
    Fixture f(data);
    f.submitter->pump();
    EXPECT_EQ(data.size(), f.submitter->getBytesSubmitted());
    // The end arrives while the three writes are still held, so the sink has to remember it and
    // report later.
    f.submitter->sourceFinished();
    EXPECT_EQ(0, f.reports.completed);
    f.writer->allow(1);
    ASSERT_TRUE(f.runUntil([&]() { return f.submitter->getBytesWritten() == kBuffer; }));
    EXPECT_EQ(0, f.reports.completed);
    // Releases the two writes left, and the last of them brings the completion.
    f.writer->allow(2);
    ASSERT_TRUE(f.runUntil([&]() { return f.reports.completed > 0; }));
    EXPECT_EQ(data.size(), f.submitter->getBytesWritten());
    EXPECT_EQ(data, f.writer->bytes());
    f.submitter->sourceFinished();  // a second end reports nothing more
    EXPECT_EQ(1, f.reports.completed);
}

TEST(HttpResponseBodyPushSubmitter, WriterFailureIsReportedOnce) {
    const std::string data = patternBytes(10 * kBuffer);
    Fixture f(data);
    f.writer->failAt = 2;
    f.submitter->pump();
    // Enough permits for the writes queued behind the failed one too, so that a second report
    // would have its chance to appear.
    f.writer->allow(1000);
    ASSERT_TRUE(f.runUntil([&]() { return f.reports.failed > 0; }));
    EXPECT_EQ(VrError::eDiskFull, f.reports.result.getCode());
    f.submitter->pump();
    f.submitter->sourceFinished();
    // Let any late report show.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // The outcome is ignored: the condition just keeps the scheduler running for 200 ms.
    f.runUntil([&]() { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(1, f.reports.failed);
    EXPECT_EQ(0, f.reports.completed);
}

TEST(HttpResponseBodyPushSubmitter, GoneListenerHearsNothing) {
    const std::string data = patternBytes(3 * kBuffer);
    Fixture f(data);
    f.submitter->pump();
    // This is the test's one strong reference, so the case depends on the sink not keeping the
    // listener alive itself.
    f.listener.reset();
    f.writer->allow(1000);
    // The writes go on without a listener, and the body still reaches the writer whole.
    ASSERT_TRUE(f.runUntil([&]() { return f.submitter->getBytesWritten() == data.size(); }));
    f.submitter->sourceFinished();
    EXPECT_EQ(0, f.reports.completed);
    EXPECT_EQ(0, f.reports.failed);
    EXPECT_EQ(data, f.writer->bytes());
}

TEST(HttpResponseBodyPushSubmitter, StoppedSinkTakesAndReportsNothing) {
    const std::string data = patternBytes(3 * kBuffer);
    Fixture f(data);
    f.submitter->pump();
    const size_t asked = f.source.asked.size();
    // Stops the sink while its writes are held. The permits that follow let the worker finish
    // instead of waiting out the writer's time limit.
    f.submitter->stop();
    f.writer->allow(1000);
    f.submitter->pump();
    f.submitter->sourceFinished();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    f.runUntil([&]() { return std::chrono::steady_clock::now() > until; });
    // The pump after stop() must not have asked the source again.
    EXPECT_EQ(asked, f.source.asked.size());
    EXPECT_EQ(0, f.reports.completed);
    EXPECT_EQ(0, f.reports.failed);
}
