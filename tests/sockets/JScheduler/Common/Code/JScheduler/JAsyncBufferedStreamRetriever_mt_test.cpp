/*
 * Tests a retriever that reads a source on its own thread into a fixed set of buffers and hands
 * them to a consumer through read(). The order is initialize(), then any reservePrefix(), then
 * start(); a read() that finds nothing answers eTimeout, and the listener is called from the
 * scheduler once there is something to fetch. The tests step that scheduler by hand, so they
 * decide when notifications can arrive. Buffers go back through releaseBuffer() or unread(), and a
 * consumer that keeps them all stops the reading. Gated and counting sources pin the thread at
 * known points, so that destruction, rewind and wake-ups can be checked without guessing at
 * timing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "JAsyncBufferFile.h"
#include "JAsyncBufferedStreamRetriever.h"
#include "JAsyncCompositeReader.h"
#include "JAsyncStreamTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;
using vrtest::PatternSource;

namespace {

// Members are destroyed in reverse order, so the retriever's reference is dropped before the
// listener and the scheduler whose address start() was given. Keep the scheduler declared first.
struct Harness {
    JScheduler scheduler;
    std::shared_ptr<vrtest::CountingReaderListener> listener = std::make_shared<vrtest::CountingReaderListener>();
    JAsyncBufferedStreamRetrieverPtr retriever = std::make_shared<JAsyncBufferedStreamRetriever>();

    VrResult init(const std::shared_ptr<IAsyncBufferReader>& source, vruint32 count = 8, size_t size = 4096) {
        return retriever->initialize(source, count, size);
    }
    VrResult start() { return retriever->start(&scheduler, listener); }

    // The next read that is not 2024, running the scheduler meanwhile.
    VrResult next(JAsyncBufferPtr& out) {
        for (;;) {
            // The count is taken before the read, so a notification that comes at any point after
            // the read differs from it and ends the wait. Taken later, a call could already be
            // included and the wait would go on for one that never comes.
            int calls = listener->calls;
            VrResult r = retriever->read(out);
            if (r.getCode() != VrError::eTimeout) return r;
            // When no notification comes in time the eTimeout itself is returned, so a lost
            // wake-up shows up as a wrong result code in the test instead of an endless loop.
            if (!vrtest::runUntil(scheduler, [&] { return listener->calls != calls; })) return r;
        }
    }
    // Payload lengths until the first result that is not a buffer, which goes to last.
    std::vector<size_t> drain(VrResult& last, std::string* bytes = NULL) {
        // Each buffer is released before the next read, so the retriever's thread does not run
        // short of free ones however long the body is. The final result may be eEnd, a failure, or
        // an eTimeout from next().
        std::vector<size_t> sizes;
        for (;;) {
            JAsyncBufferPtr b;
            last = next(b);
            if (last.getCode() != VrError::eNoError) return sizes;
            sizes.push_back(b->getLength());
            if (bytes) bytes->append(reinterpret_cast<const char*>(b->getData()), b->getLength());
            retriever->releaseBuffer(b);
        }
    }
};

}  // namespace

TEST(JAsyncBufferedStreamRetriever, ChecksTheBytesAgainstTheClaimedSize) {
    struct Case {
        const char* name;
        vruint64 claimed, delivered;
        bool hasSize;
        std::vector<size_t> sizes;
        VrResultCode end;
        const char* text;
    };
    // With 4096-byte buffers, 10000 bytes come as 4096 + 4096 + 1808, and 9000 as 4096 + 4096 +
    // 808 before the shortage is reported. In "longer" the surplus would fit the same buffer, yet
    // only the 100 claimed bytes are handed out. In "longer after the claimed bytes" the first
    // buffer already holds exactly the claimed 4096, so the excess can show only in what the
    // source gives next. Without a size there is nothing to compare with, and 5000 bytes end
    // normally.
    const Case cases[] = {
        {"exact", 10000, 10000, true, {4096, 4096, 1808}, VrError::eEnd, NULL},
        {"shorter", 10000, 9000, true, {4096, 4096, 808}, VrError::eIncomplete, "Received request body shorter than claimed"},
        {"longer", 100, 200, true, {100}, VrError::eTooLong, "Received request body longer than claimed"},
        {"longer after the claimed bytes", 4096, 5000, true, {4096}, VrError::eTooLong,
         "Received request body longer than claimed"},
        {"no size", 0, 5000, false, {4096, 904}, VrError::eEnd, NULL},
        {"empty", 0, 0, true, {}, VrError::eEnd, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_EQ(VrError::eNoError, h.init(std::make_shared<PatternSource>(c.claimed, c.delivered, c.hasSize)).getCode());
        ASSERT_EQ(VrError::eNoError, h.start().getCode());
        VrResult last;
        std::string bytes;
        // Sizes are compared as a whole list, which also proves that the good bytes are delivered
        // ahead of the failure and that no empty buffer is handed out.
        EXPECT_EQ(c.sizes, h.drain(last, &bytes));
        EXPECT_EQ(c.end, last.getCode());
        if (c.text) {
            EXPECT_STREQ(c.text, last.getMessage());
        }
        // The expected pattern is cut to the number of bytes received, so this checks content and
        // order even in the cases that stop early; the sizes above check the amount.
        EXPECT_EQ(vrtest::patternBytes(bytes.size()), bytes);
        // The end or the failure stays.
        JAsyncBufferPtr b;
        EXPECT_EQ(c.end, h.retriever->read(b).getCode());
        h.retriever->stop();
    }
}

TEST(JAsyncBufferedStreamRetriever, SizeAndPrefixRules) {
    auto r = std::make_shared<JAsyncBufferedStreamRetriever>();
    vruint64 size = 0;
    // Before initialize() there is no source to ask, and the call fails with its own code instead
    // of reporting a size of 0.
    EXPECT_EQ(VrError::eNotInitialized, r->getSize(size).getCode());

    Harness h;
    ASSERT_EQ(VrError::eNoError, h.init(std::make_shared<PatternSource>(10000, 10000)).getCode());
    EXPECT_EQ(VrError::eNoError, h.retriever->getSize(size).getCode());
    EXPECT_EQ(10000u, size);
    // Reservations add up: 2000 + 2000 = 4000 still leaves room in 4096 bytes. Another 96 would
    // make exactly 4096 and leave no payload at all, so equality is refused too, and the refused
    // request must not change the 4000 already granted.
    EXPECT_EQ(VrError::eNoError, h.retriever->reservePrefix(2000).getCode());
    EXPECT_EQ(VrError::eNoError, h.retriever->reservePrefix(2000).getCode());
    VrResult res = h.retriever->reservePrefix(96);
    EXPECT_EQ(VrError::eTooLong, res.getCode());
    EXPECT_STREQ("Attempted to reserve prefix larger than the buffer size", res.getMessage());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    // The prefix decides how much payload each buffer takes, so it is fixed once reading has
    // begun; even a single byte is refused.
    res = h.retriever->reservePrefix(1);
    EXPECT_EQ(VrError::eBadState, res.getCode());
    EXPECT_STREQ("Reader already active", res.getMessage());
    VrResult last;
    std::string bytes;
    std::vector<size_t> sizes = h.drain(last, &bytes);
    // Each buffer has 4096 - 4000 = 96 bytes left for payload. 104 full buffers carry 9984 of the
    // 10000 bytes and the 105th carries the last 16.
    ASSERT_EQ(105u, sizes.size());
    EXPECT_EQ(96u, sizes.front());
    EXPECT_EQ(16u, sizes.back());
    EXPECT_EQ(vrtest::patternBytes(10000), bytes);
    EXPECT_EQ(VrError::eEnd, last.getCode());
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, BuffersKeepTheReservedPrefix) {
    Harness h;
    ASSERT_EQ(VrError::eNoError, h.init(std::make_shared<PatternSource>(10000, 10000)).getCode());
    ASSERT_EQ(VrError::eNoError, h.retriever->reservePrefix(10).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    JAsyncBufferPtr b;
    ASSERT_EQ(VrError::eNoError, h.next(b).getCode());
    // The ten reserved bytes come out of the buffer's capacity: 4096 - 10 = 4086.
    EXPECT_EQ(4086u, b->getLength());
    EXPECT_EQ(10u, b->getReservedPrefix());
    // A consumer's framing added and committed, then the buffer given back: it comes again
    // with the source's bytes only.
    ASSERT_EQ(VrError::eNoError, b->addPrefix("ff\r\n", 4).getCode());
    b->commitPrefix();
    // A committed prefix counts as part of the data, so the length grows by the four framing bytes
    // to 4090.
    EXPECT_EQ(4090u, b->getLength());
    h.retriever->unread(b);
    // unread() takes the buffer over and clears the caller's pointer, so the consumer cannot go on
    // using a buffer that is about to be delivered again.
    EXPECT_FALSE(b);
    ASSERT_EQ(VrError::eNoError, h.next(b).getCode());
    EXPECT_EQ(4086u, b->getLength());
    EXPECT_EQ(10u, b->getReservedPrefix());
    EXPECT_EQ(vrtest::patternBytes(4086), std::string(reinterpret_cast<char*>(b->getData()), 4086));
    h.retriever->releaseBuffer(b);
    VrResult last;
    // The first 4086 bytes were consumed above. 10000 - 4086 = 5914 remain, one more full payload
    // of 4086 and then 1828. There is no stop() here, so the retriever is torn down by its
    // destruction alone.
    EXPECT_EQ((std::vector<size_t>{4086, 1828}), h.drain(last));
    EXPECT_EQ(VrError::eEnd, last.getCode());
}

TEST(JAsyncBufferedStreamRetriever, WaitsWhileEveryBufferIsHeld) {
    Harness h;
    auto source = std::make_shared<PatternSource>(0, 1 << 20, false);
    ASSERT_EQ(VrError::eNoError, h.init(source).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    std::vector<JAsyncBufferPtr> held;
    // Nothing is released in this loop, so it takes all eight buffers out of circulation.
    while (held.size() < 8) {
        JAsyncBufferPtr b;
        ASSERT_EQ(VrError::eNoError, h.next(b).getCode());
        held.push_back(b);
    }
    // One source read filled each buffer. A ninth would need a free buffer, although the source
    // still has most of its 1 MiB to give.
    EXPECT_EQ(8, source->reads.load());
    // Nothing free: the thread sleeps and the consumer is told to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(8, source->reads.load());
    EXPECT_EQ(0u, h.retriever->getFreeBufferCount());
    JAsyncBufferPtr none;
    EXPECT_EQ(VrError::eTimeout, h.retriever->read(none).getCode());
    h.retriever->releaseBuffer(held.front());
    EXPECT_FALSE(held.front());
    // One released buffer allows one more read, and the thread must wake for it by itself: the
    // scheduler is not run here.
    EXPECT_TRUE(vrtest::waitFor([&] { return source->reads.load() == 9; }));
    JAsyncBufferPtr b;
    ASSERT_EQ(VrError::eNoError, h.next(b).getCode());
    // The ninth buffer starts at offset 8 * 4096 = 32768, so the wait for a free buffer neither
    // skipped nor repeated any bytes. Both sides are cast to char to compare them with the same
    // signedness.
    EXPECT_EQ(static_cast<char>(vrtest::patternByte(8 * 4096)), static_cast<char>(b->getData()[0]));
    // The consumer still holds eight buffers at this point, seven in the list and the one just
    // read; stop() must not wait for them to come back.
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, OneNotificationPerWaitingRead) {
    Harness h;
    auto source = std::make_shared<PatternSource>(3 * 4096, 3 * 4096);
    // Closed before start(), so the thread cannot read ahead and let the first read() below find a
    // buffer.
    source->gate();
    ASSERT_EQ(VrError::eNoError, h.init(source).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    for (int i = 0; i < 3; ++i) {
        JAsyncBufferPtr b;
        ASSERT_EQ(VrError::eTimeout, h.retriever->read(b).getCode());
        ASSERT_EQ(VrError::eTimeout, h.retriever->read(b).getCode());  // twice: still one call
        // With the thread held at the gate no buffer can arrive, so a call counted in the steps
        // that follow could come only from the two reads that timed out.
        ASSERT_TRUE(source->waitForBlockedRead());
        // Loop steps with nothing arrived call nobody.
        for (int k = 0; k < 3; ++k) h.scheduler.runOnce(5);
        EXPECT_EQ(i, h.listener->calls.load());
        source->pass(1);
        ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->calls.load() == i + 1; }));
        for (int k = 0; k < 3; ++k) h.scheduler.runOnce(5);
        // The extra steps after the first call would bring out a second one, were the two waiting
        // reads counted separately.
        EXPECT_EQ(i + 1, h.listener->calls.load());
        ASSERT_EQ(VrError::eNoError, h.retriever->read(b).getCode());
        h.retriever->releaseBuffer(b);
    }
    // Reads that find a buffer cause no call.
    source->ungate();
    // The source counts the fourth read before the thread has recorded its end; the empty
    // buffer goes back to the free ones with that record. A read in between would ask for a call.
    ASSERT_TRUE(vrtest::waitFor([&] { return source->reads.load() >= 4 && h.retriever->getFreeBufferCount() == 8; }));
    for (int k = 0; k < 3; ++k) h.scheduler.runOnce(5);
    JAsyncBufferPtr b;
    EXPECT_EQ(VrError::eEnd, h.retriever->read(b).getCode());
    for (int k = 0; k < 3; ++k) h.scheduler.runOnce(5);
    // The three calls belong to the three rounds that waited. The end was recorded before anyone
    // asked for it, so the read that returned eEnd caused no fourth.
    EXPECT_EQ(3, h.listener->calls.load());
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, ReadsThatGiveNothingDoNotSpendTheWakeUp) {
    Harness h;
    auto source = std::make_shared<PatternSource>(100, 100);
    // The source first answers three reads without bytes, which is neither data nor the end.
    source->emptyAnswers = 3;
    source->gate();
    ASSERT_EQ(VrError::eNoError, h.init(source).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    JAsyncBufferPtr b;
    ASSERT_TRUE(source->waitForBlockedRead());
    // The consumer waits before the source has answered anything.
    ASSERT_EQ(VrError::eTimeout, h.retriever->read(b).getCode());
    // The first read gives nothing and is fully handled (the next one waits at the gate) while
    // the scheduler runs: nothing to tell yet.
    source->pass(1);
    // Both waits are needed: the count shows that the first read was answered, and the thread's
    // return to the gate shows that it has finished handling that answer. Checking after the count
    // alone could miss a wrong notification still on its way.
    ASSERT_TRUE(vrtest::waitFor([&] { return source->reads.load() == 1; }));
    ASSERT_TRUE(source->waitForBlockedRead());
    for (int k = 0; k < 3; ++k) h.scheduler.runOnce(5);
    EXPECT_EQ(0, h.listener->calls.load());
    // Two more empty reads, then the bytes: the waiting consumer is told.
    source->ungate();
    ASSERT_TRUE(vrtest::runUntil(h.scheduler, [&] { return h.listener->calls.load() == 1; }, 5000));
    ASSERT_EQ(VrError::eNoError, h.retriever->read(b).getCode());
    EXPECT_EQ(100u, b->getLength());
    // Three empty answers and the one with the bytes make at least four; the thread may already
    // have gone on to read the end.
    EXPECT_GE(source->reads.load(), 4);
    h.retriever->releaseBuffer(b);
    VrResult last;
    EXPECT_TRUE(h.drain(last).empty());
    EXPECT_EQ(VrError::eEnd, last.getCode());
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, SourceWithNothingNowIsNotReadInABusyLoop) {
    Harness h;
    auto source = std::make_shared<PatternSource>(100, 100);
    // Practically endless for this test, so the source gives nothing until the value is set back
    // to 0.
    source->emptyAnswers = 1 << 30;
    ASSERT_EQ(VrError::eNoError, h.init(source).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    // Pauses grow to 50 ms: a few dozen reads in this time, where a busy loop makes millions.
    VrThread::sleep(300);
    // At the full pause of 50 ms, 300 ms has room for about 6 reads. The limit of 60 leaves space
    // for the shorter pauses at the beginning and for uneven timing.
    EXPECT_LT(source->reads.load(), 60);
    EXPECT_GE(source->reads.load(), 1);
    // It is still read: once the source has bytes, they come.
    source->emptyAnswers = 0;
    VrResult last;
    EXPECT_EQ(std::vector<size_t>{100}, h.drain(last));
    EXPECT_EQ(VrError::eEnd, last.getCode());
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, DestroyedWhileItsThreadReads) {
    JScheduler scheduler;
    auto listener = std::make_shared<vrtest::CountingReaderListener>();
    auto source = std::make_shared<PatternSource>(1 << 20, 1 << 20);
    // The gate keeps the thread inside a source read while the test drops its own reference at the
    // end of the block.
    source->gate();
    {
        auto retriever = std::make_shared<JAsyncBufferedStreamRetriever>();
        ASSERT_EQ(VrError::eNoError, retriever->initialize(source, 8, 4096).getCode());
        ASSERT_EQ(VrError::eNoError, retriever->start(&scheduler, listener).getCode());
        ASSERT_TRUE(source->waitForBlockedRead());
        // The thread holds the retriever during its pass: the last reference goes on that thread.
    }
    source->ungate();
    // The retriever dies on its own thread, which ends without being joined; the source is closed.
    EXPECT_TRUE(vrtest::waitFor([&] { return source->closes.load() == 1; }));
    // Only the test's own reference is left, so the retriever and its thread have let go of the
    // source. This needs a wait because the teardown runs on another thread.
    EXPECT_TRUE(vrtest::waitFor([&] { return source.use_count() == 1; }));
}

TEST(JAsyncBufferedStreamRetriever, DestroyedWhileItsThreadWaits) {
    JScheduler scheduler;
    auto listener = std::make_shared<vrtest::CountingReaderListener>();
    // The source has far more than two buffers can hold, so the thread is bound to run out of free
    // ones and wait.
    auto source = std::make_shared<PatternSource>(0, 1 << 20, false);
    auto retriever = std::make_shared<JAsyncBufferedStreamRetriever>();
    ASSERT_EQ(VrError::eNoError, retriever->initialize(source, 2, 4096).getCode());
    ASSERT_EQ(VrError::eNoError, retriever->start(&scheduler, listener).getCode());
    // Both buffers filled is not yet waiting: the thread holds the retriever until its pass
    // returns (a reset before that would leave the last reference to the thread).
    ASSERT_TRUE(vrtest::waitFor([&] { return retriever->getFilledBufferCount() == 2 && retriever.use_count() == 1; }));
    retriever.reset();  // joins the waiting thread
    // Checked without a wait, unlike in the test before: reset() returns only after the thread is
    // joined, so the source must already be closed and released.
    EXPECT_EQ(1, source->closes.load());
    EXPECT_EQ(1, source.use_count());
}

TEST(JAsyncBufferedStreamRetriever, RewindAfterTheEndDeliversTheBodyAgain) {
    Harness h;
    auto source = std::make_shared<PatternSource>(10000, 10000);
    ASSERT_EQ(VrError::eNoError, h.init(source).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    VrResult last;
    std::string first, second;
    h.drain(last, &first);
    EXPECT_EQ(VrError::eEnd, last.getCode());
    // Rewound from the ended state with no stop() in between. A retriever used on its own then
    // needs a new start(), which the test gives it below.
    ASSERT_EQ(VrError::eNoError, h.retriever->rewind().getCode());
    // All eight buffers are back, so the second pass starts with the full set and none is lost to
    // the first.
    EXPECT_EQ(8u, h.retriever->getFreeBufferCount());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    h.drain(last, &second);
    EXPECT_EQ(VrError::eEnd, last.getCode());
    EXPECT_EQ(vrtest::patternBytes(10000), first);
    EXPECT_EQ(first, second);
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, CompositeRewindRestartsItsFirstReader) {
    JScheduler scheduler;
    auto listener = std::make_shared<vrtest::CountingReaderListener>();
    auto a = std::make_shared<JAsyncBufferedStreamRetriever>();
    auto b = std::make_shared<JAsyncBufferedStreamRetriever>();
    ASSERT_EQ(VrError::eNoError, a->initialize(std::make_shared<PatternSource>(5000, 5000), 8, 4096).getCode());
    ASSERT_EQ(VrError::eNoError, b->initialize(std::make_shared<PatternSource>(300, 300), 8, 4096).getCode());
    auto c = std::make_shared<JAsyncCompositeReader>();
    c->addReader(a);
    c->addReader(b);
    ASSERT_EQ(VrError::eNoError, c->start(&scheduler, listener).getCode());
    // The same wait as in Harness::next(), but reading through the composite. Both retrievers have
    // threads of their own, and the composite passes their notifications on to the one listener.
    auto drain = [&](std::string& out) {
        for (;;) {
            JAsyncBufferPtr buf;
            int calls = listener->calls;
            VrResult r = c->read(buf);
            if (r.getCode() == VrError::eTimeout) {
                if (!vrtest::runUntil(scheduler, [&] { return listener->calls != calls; })) return r;
                continue;
            }
            // eEnd has to count as an error here: it is the normal way out of the loop, and beyond
            // this line the buffer is used without a check for null.
            if (r.isError()) return r;
            out.append(reinterpret_cast<char*>(buf->getData()), buf->getLength());
            c->releaseBuffer(buf);
        }
    };
    std::string once, twice;
    EXPECT_EQ(VrError::eEnd, drain(once).getCode());
    ASSERT_EQ(VrError::eNoError, c->rewind().getCode());
    // No start: the rewind itself set the first retriever going again.
    EXPECT_EQ(VrError::eEnd, drain(twice).getCode());
    // Each source starts its own pattern from the beginning, so the second part is the pattern's
    // first 300 bytes and not its continuation after 5000.
    std::string expected = vrtest::patternBytes(5000) + vrtest::patternBytes(300);
    EXPECT_EQ(expected, once);
    EXPECT_EQ(expected, twice);
    c->stop();
}

namespace {
// Returns the bytes meant for the file, so that a test can compare against them without reading it
// back. If the file cannot be created, this still returns them, and the caller's open() is what
// fails.
std::string writeFile(const std::string& path, size_t n) {
    std::string data = vrtest::patternBytes(n);
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    return data;
}
}  // namespace

TEST(JAsyncBufferedStreamRetriever, FileChangedDuringTheUploadFails) {
    vrtest::TempDir dir;
    std::string path = dir.file("upload.bin");
    writeFile(path, 100000);
    auto file = std::make_shared<JAsyncBufferFileReader>();
    ASSERT_EQ(VrError::eNoError, file->open(VrString(path.c_str())).getCode());
    Harness h;
    // Two buffers limit the reading ahead to 8192 of the 100000 bytes. More buffers could let the
    // thread get through more of the file before its time is changed.
    ASSERT_EQ(VrError::eNoError, h.init(file, 2, 4096).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    // With both buffers full the thread has to wait, so the change below falls between two reads
    // and not into the middle of one.
    ASSERT_TRUE(vrtest::waitFor([&] { return h.retriever->getFilledBufferCount() == 2; }));
    // Touch the file: a later modification time, same size.
    struct timeval times[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
    VrResult last;
    std::string bytes;
    std::vector<size_t> sizes = h.drain(last, &bytes);
    // The buffers read before the change still arrive.
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(VrError::eInUse, last.getCode());
    EXPECT_STREQ("File modified while being uploaded", last.getMessage());
    // The number of buffers may vary, but whatever arrived must be an unbroken start of the
    // original content.
    EXPECT_EQ(vrtest::patternBytes(bytes.size()), bytes);
    h.retriever->stop();
}

TEST(JAsyncBufferedStreamRetriever, TenMegabyteFileReachesALoopbackSinkIntact) {
    vrtest::TempDir dir;
    std::string path = dir.file("body.bin");
    // 10,000,000 bytes need at least 2442 buffers of 4096, so the harness's eight are reused
    // several hundred times each on average.
    std::string data = writeFile(path, 10 * 1000 * 1000);
    auto file = std::make_shared<JAsyncBufferFileReader>();
    ASSERT_EQ(VrError::eNoError, file->open(VrString(path.c_str())).getCode());

    vrtest::LoopbackHashSink sink;
    JSocket socket;
    ASSERT_EQ(VrError::eNoError, socket.create(AF_INET, true).getCode());
    VrResult c = socket.connect(sink.address(), 5000);
    ASSERT_EQ(VrError::eNoError, c.getCode()) << c.getMessage();

    Harness h;
    ASSERT_EQ(VrError::eNoError, h.init(file).getCode());
    ASSERT_EQ(VrError::eNoError, h.start().getCode());
    VrResult r = vrtest::pumpToSocket(*h.retriever, h.scheduler, *h.listener, socket);
    EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
    h.retriever->stop();
    // Closing ends the stream on the sending side; the sink is asked for its hash only after that,
    // when no more bytes can follow.
    socket.close();
    EXPECT_EQ(vrtest::Sha256::of(data), sink.finish());
    // Checked in addition to the hash, so that a failure also tells whether bytes were lost or
    // added or merely altered.
    EXPECT_EQ(data.size(), sink.received());
}
