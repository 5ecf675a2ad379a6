// The WebSocket sending side on a loopback socket: messages cut into frames and reassembled by
// python3-websockets' codec, control frames overtaking queued data without cutting a frame,
// partial writes finished on the writable event, the states after a close frame and a shutdown,
// the bounded send queue and the write interest that ends with the output.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <string>
#include <vector>

#include "JScheduler.h"
#include "JStreamThrottle.h"
#include "JWebSocketTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JStreamThrottle;
using vrtest::WsFrame;
using vrtest::WsOutputPipeline;

namespace {

// Fills n bytes by a linear congruential step, so the same n and seed give the same message on
// every run and a failure can be repeated.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator have short periods: its lowest byte repeats after 256
        // steps, which would make all 4096-byte frames of a message alike and hide swapped ones.
        // Bits 16 to 23 repeat after 2^24 bytes, far beyond the largest message here.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// Checks that frames [at, ...) hold the message cut in 4096-byte frames; moves at past them.
void expectMessage(const std::vector<WsFrame>& frames, size_t& at, const std::string& message) {
    std::string joined;
    size_t count = 0;
    for (;;) {
        // A fatal assertion needs a void function, hence the position passed by reference. It
        // leaves this helper but not the calling test, which runs on with the failure recorded.
        ASSERT_LT(at, frames.size()) << "message of " << message.size() << " ends early";
        const WsFrame& f = frames[at++];
        // Opcode 2 starts a binary message and 0 continues it. A ping or pong between the frames
        // would fail here, so callers with control frames on the wire filter them out first.
        EXPECT_EQ(count == 0 ? 2 : 0, f.opcode) << "frame " << count << " of a message of " << message.size();
        joined += f.payload;
        ++count;
        if (f.fin) {
            EXPECT_LE(f.payload.size(), 4096u);
            break;
        }
        EXPECT_EQ(4096u, f.payload.size());
    }
    // Full frames plus one for a remainder, while an empty message still takes one frame: 0 bytes
    // give 1, 4096 give 1, 4097 give 2, and 10000 give 2 + 1 = 3.
    EXPECT_EQ(message.size() / 4096 + (message.size() % 4096 || message.empty() ? 1 : 0), count) << message.size();
    // Compared as a boolean, so a mismatch doesn't print a megabyte of binary data.
    EXPECT_TRUE(joined == message) << "message of " << message.size() << " differs";
}

vrtest::WsDecoded decodeAll(const std::string& wire) {
    vrtest::WsDecoded d = vrtest::pythonDecode(wire);
    EXPECT_TRUE(d.ran);
    EXPECT_EQ("", d.error);
    // Bytes left over would mean the wire stops inside a frame; callers must pass everything from
    // the first byte sent up to a frame boundary.
    EXPECT_EQ(0u, d.leftOver);
    return d;
}

// Counts CPU time of the calling thread, so time spent blocked in a wait doesn't add to it. The
// value has meaning as a difference between two calls.
double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace

TEST(JWebSocketOutput, WritesReassembledByPython) {
    JScheduler scheduler;
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    std::vector<std::string> messages;
    std::string wire;
    // Sizes on both sides of the 4096-byte frame limit, the empty message, and one of 256 frames.
    // Together they make 1 + 1 + 1 + 2 + 3 + 256 = 264 frames.
    for (size_t n : {0u, 1u, 4096u, 4097u, 10000u, 1048576u}) {
        messages.push_back(pattern(n, static_cast<unsigned>(n)));
        // The queue bound holds back a write while a megabyte waits; the far side reads meanwhile.
        VrResult r(VrError::eTimeout);
        for (int i = 0; i < 5000 && r.getCode() == VrError::eTimeout; ++i) {
            r = p.write(messages.back());
            if (r.getCode() == VrError::eTimeout) {
                // A refused write must have taken no byte. Otherwise offering the whole message
                // again would put part of it on the wire twice.
                EXPECT_EQ(0u, p.lastWritten);
                scheduler.runOnce(1);
                // Appended in arrival order, since the decoder gets all messages as one continuous
                // stream.
                wire += p.readAvailable();
            }
        }
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        EXPECT_EQ(n, p.lastWritten);
    }
    wire += p.drain(scheduler);
    EXPECT_EQ(VrNetworkStatus::eFlushAll, p.stream->flush().getCode());
    vrtest::WsDecoded d = decodeAll(wire);
    size_t at = 0;
    for (const std::string& m : messages) expectMessage(d.frames, at, m);
    EXPECT_EQ(d.frames.size(), at);
}

TEST(JWebSocketOutput, ControlFramesOvertakeQueuedDataBetweenFrames) {
    JScheduler scheduler;
    WsOutputPipeline p(4096, 4096);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    const std::string message = pattern(300000, 3);
    ASSERT_EQ(VrError::eNoError, p.write(message).getCode());
    // The test means nothing unless a frame is stuck halfway and others wait behind it; these
    // assertions stop it if the socket swallowed everything.
    ASSERT_GT(p.stream->getCurrentFrameSize(), 0u) << "the socket took the whole message";
    // Read before the control frames are queued, to be compared at the end with the number of data
    // frames that follow the ping.
    const size_t queuedFrames = p.stream->getQueuedFrameCount();
    ASSERT_GT(queuedFrames, 0u);
    // Two pongs before either could go: both, in order; a ping beside them: after the pongs.
    p.agent->handlePing(reinterpret_cast<const uint8_t*>("one"), 3);
    p.agent->handlePing(reinterpret_cast<const uint8_t*>("two"), 3);
    ASSERT_EQ(VrError::eNoError, p.agent->sendPing().getCode());
    EXPECT_EQ(VrStatus::eYes, p.stream->hasPendingOutput());
    std::string wire = p.drain(scheduler);
    // 300000 bytes make 74 data frames, so with two pongs and a ping 77 frames are expected.
    vrtest::WsDecoded d = decodeAll(wire);
    // The frame in progress, then the pongs, then the ping, then the frames that were queued.
    size_t pong = d.frames.size();
    // Ends on the index of the last pong. With no pong it stays at the frame count, and the next
    // assertion fails instead of indexing past the end.
    for (size_t i = 0; i < d.frames.size(); ++i)
        if (d.frames[i].opcode == 10) pong = i;
    ASSERT_LT(pong + 1, d.frames.size());
    ASSERT_GE(pong, 1u);
    EXPECT_EQ(10, d.frames[pong - 1].opcode);
    EXPECT_EQ("one", d.frames[pong - 1].payload);
    EXPECT_EQ("two", d.frames[pong].payload);
    EXPECT_EQ(9, d.frames[pong + 1].opcode);
    EXPECT_EQ(4u, d.frames[pong + 1].payload.size());
    // The last pong and the ping close the part that isn't counted. If 20 data frames went ahead,
    // the pongs are at 20 and 21 and the ping at 22, leaving 77 - 21 - 2 = 54 queued frames.
    EXPECT_EQ(queuedFrames, d.frames.size() - pong - 2);
    size_t pongs = 0;
    std::vector<WsFrame> data;
    for (const WsFrame& f : d.frames) {
        if (f.opcode == 10) ++pongs;
        // Data opcodes are 0 to 2 and control opcodes start at 8. Without the control frames the
        // message must still be complete and in order.
        if (f.opcode <= 2) data.push_back(f);
    }
    EXPECT_EQ(2u, pongs);
    size_t at = 0;
    expectMessage(data, at, message);
}

// Pongs the socket cannot take yet wait in order up to a bound; more pings fold into the last
// pong, so the bytes held stay flat however many pings come.
TEST(JWebSocketOutput, WaitingPongsBoundedAndInOrder) {
    JScheduler scheduler;
    WsOutputPipeline p(4096, 4096);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    ASSERT_EQ(VrError::eNoError, p.write(pattern(300000, 5)).getCode());
    ASSERT_GT(p.stream->getCurrentFrameSize(), 0u) << "the socket took the whole message";
    const size_t bound = JWebSocketOutputFrameStream::kMaxPendingPongs;
    // 125 bytes is the most a control frame may carry, so each pong held here is as large as it
    // can be.
    std::string payload(125, 'p');
    size_t peak = 0;
    for (int i = 0; i < 5000; ++i) {
        // The ping's number goes into two bytes, low one first: 4999 is 0x1387, stored as 0x87 and
        // 0x13.
        payload[0] = static_cast<char>(i);
        payload[1] = static_cast<char>(i >> 8);
        p.agent->handlePing(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        // Sampled after each ping, so growth that later shrinks again would still show in the
        // peak.
        if (p.stream->getPendingPongBytes() > peak) peak = p.stream->getPendingPongBytes();
    }
    EXPECT_EQ(bound, p.stream->getPendingPongCount());
    // 125 bytes of payload, 2 of header and 4 of mask key each.
    EXPECT_EQ(bound * 131, peak);
    vrtest::WsDecoded d = decodeAll(p.drain(scheduler));
    std::vector<int> answered;
    for (const WsFrame& f : d.frames) {
        if (f.opcode != 10) continue;
        ASSERT_EQ(125u, f.payload.size());
        // The casts come before widening because char may be signed: 0x87 would turn negative and
        // spoil the sum. Here 135 + 19 * 256 gives 4999 again.
        answered.push_back(static_cast<uint8_t>(f.payload[0]) | (static_cast<uint8_t>(f.payload[1]) << 8));
    }
    std::vector<int> expected;
    // The first bound - 1 pings keep their own pongs, while the last place is overwritten by each
    // newer ping and ends up with number 4999.
    for (size_t i = 0; i + 1 < bound; ++i) expected.push_back(static_cast<int>(i));
    expected.push_back(4999);
    EXPECT_EQ(expected, answered);
}

// Within one read the agent answers each ping in order up to its bound, the rest folded into the
// last answer.
TEST(JWebSocketOutput, PingsOfOneReadAnsweredInOrderUpToTheBound) {
    // Below, exactly at and beyond the bound. At exactly the bound nothing is folded: the last
    // answer belongs to the last ping anyway.
    for (size_t count : {size_t(1), size_t(10), JWebSocketKeepAliveAgent::kMaxPongsPerRead, size_t(1000)}) {
        JScheduler scheduler;
        WsOutputPipeline p;
        ASSERT_TRUE(p.ok());
        p.agent->beginBatch();
        for (size_t i = 0; i < count; ++i) {
            const std::string payload = "ping " + std::to_string(i);
            p.agent->handlePing(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        }
        // Between beginBatch and endBatch the answers are held back, so the wire stays empty until
        // the batch ends.
        EXPECT_TRUE(p.readAvailable().empty()) << count;
        p.agent->endBatch();
        vrtest::WsDecoded d = decodeAll(p.drain(scheduler));
        std::vector<std::string> expected;
        for (size_t i = 0; i < count && i + 1 < JWebSocketKeepAliveAgent::kMaxPongsPerRead; ++i)
            expected.push_back("ping " + std::to_string(i));
        if (count >= JWebSocketKeepAliveAgent::kMaxPongsPerRead) expected.push_back("ping " + std::to_string(count - 1));
        std::vector<std::string> got;
        for (const WsFrame& f : d.frames) {
            EXPECT_EQ(10, f.opcode);
            got.push_back(f.payload);
        }
        EXPECT_EQ(expected, got) << count;
    }
}

TEST(JWebSocketOutput, PartialFrameFinishedOnTheWritableEvent) {
    JScheduler scheduler;
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    auto throttle = std::make_shared<JStreamThrottle>();
    throttle->setGrant(100);
    p.pair.socket->setWriteThrottle(throttle);
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    // 292 payload bytes: a frame of 300 (2 + 2 + 4 key bytes).
    const std::string message = pattern(292, 9);
    ASSERT_EQ(VrError::eNoError, p.write(message).getCode());
    // The grant let 100 of the 300 bytes through, and the remaining 200 are held as the frame in
    // progress.
    EXPECT_EQ(200u, p.stream->getCurrentFrameSize());
    // Holding output adds bit 1 to the user's mask 2, which gives 3. Without it no writable event
    // would come to finish the frame.
    EXPECT_EQ(std::vector<uint32_t>({2, 3}), p.probe->masks);
    EXPECT_EQ(VrNetworkStatus::eFlushNone, p.stream->flush().getCode());
    p.agent->handlePing(reinterpret_cast<const uint8_t*>("abc"), 3);
    // The pong may pass queued frames but not cut the one already begun, so with the grant used up
    // this flush moves nothing either.
    EXPECT_EQ(VrNetworkStatus::eFlushNone, p.stream->flush().getCode());
    EXPECT_EQ(VrStatus::eYes, p.stream->hasPendingOutput());
    std::string wire = p.readAvailable();
    EXPECT_EQ(100u, wire.size());
    // More grant: the writable event sends the 200 bytes first, then the pong.
    throttle->setGrant(1000000);
    throttle->releaseCheck();
    // The loop runs the scheduler and doesn't flush, so what goes out here is sent by the writable
    // event.
    for (int i = 0; i < 100 && p.stream->hasPendingOutput() == VrStatus::eYes; ++i) scheduler.runOnce(5);
    EXPECT_EQ(VrStatus::eNo, p.stream->hasPendingOutput());
    EXPECT_EQ(std::vector<uint32_t>({2, 3, 2}), p.probe->masks);
    EXPECT_EQ(VrNetworkStatus::eFlushAll, p.stream->flush().getCode());
    wire += p.drain(scheduler);
    vrtest::WsDecoded d = decodeAll(wire);
    ASSERT_EQ(2u, d.frames.size());
    EXPECT_TRUE(d.frames[0].payload == message);
    EXPECT_EQ(10, d.frames[1].opcode);
    EXPECT_EQ("abc", d.frames[1].payload);
}

TEST(JWebSocketOutput, FlushSomeWhileAFrameIsHeld) {
    JScheduler scheduler;
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    auto throttle = std::make_shared<JStreamThrottle>();
    throttle->setGrant(50);
    p.pair.socket->setWriteThrottle(throttle);
    ASSERT_EQ(VrError::eNoError, p.write(pattern(292, 1)).getCode());
    // Enough to move more of the 300-byte frame, too little to finish it. The second flush then
    // finds the grant spent, and the next grant covers the rest.
    throttle->setGrant(150);
    // Bytes moved, a frame still held: 1501, not 1502.
    EXPECT_EQ(VrNetworkStatus::eFlushSome, p.stream->flush().getCode());
    EXPECT_EQ(VrNetworkStatus::eFlushNone, p.stream->flush().getCode());
    throttle->setGrant(300);
    EXPECT_EQ(VrNetworkStatus::eFlushAll, p.stream->flush().getCode());
    EXPECT_EQ(300u, p.readAvailable().size());
}

TEST(JWebSocketOutput, StatesAfterCloseFrameAndShutdown) {
    auto frame = [] { return std::make_shared<VrMemStore>(); };
    struct Case {
        bool close;
        bool shutdown;
        const char* named;
    };
    // Both states answer eBadState, so the message text tells which check refused. With both set
    // the close frame is named, which fixes the order of the checks.
    for (const Case& c : {Case{true, false, "\"!_hasCloseFrame\""}, Case{false, true, "\"!_isShutdown\""},
                          Case{true, true, "\"!_hasCloseFrame\""}}) {
        // A new stream for each case, because neither state is undone once set. It has no socket
        // behind it, as queueing alone is tested.
        auto stream = std::make_shared<JWebSocketOutputFrameStream>(nullptr);
        if (c.close) {
            ASSERT_EQ(VrError::eNoError, stream->queueCloseFrame(frame()).getCode());
        }
        if (c.shutdown) stream->shutdown();
        for (int kind = 0; kind < 4; ++kind) {
            VrResult r = kind == 0 ? stream->queueDataFrame(frame())
                                   : kind == 1 ? stream->queuePingFrame(frame())
                                               : kind == 2 ? stream->queuePongFrame(frame()) : stream->queueCloseFrame(frame());
            EXPECT_EQ(VrError::eBadState, r.getCode());
            EXPECT_NE(std::string::npos, std::string(r.getMessage()).find(std::string("Parameter check ") + c.named))
                << r.getMessage();
        }
    }
}

TEST(JWebSocketOutput, ShutdownSendsTheLastFrameThenTheEnd) {
    JScheduler scheduler;
    WsOutputPipeline p(4096, 4096);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    const std::string message = pattern(100000, 5);
    ASSERT_EQ(VrError::eNoError, p.write(message).getCode());
    // Called straight after the write: shutdown refuses new messages but must still let out the 25
    // frames of the one already accepted.
    p.stream->shutdown();
    EXPECT_EQ(VrError::eBadState, p.write("more").getCode());
    std::string wire = p.drain(scheduler);
    // The end follows the last frame.
    wire += vrtest::receiveUntilClosed(p.pair.far, 2000);
    char c;
    // A result of 0 is the orderly end of the stream; -1 would mean that the connection is still
    // open with nothing to read.
    EXPECT_EQ(0, ::recv(p.pair.far, &c, 1, MSG_DONTWAIT));
    vrtest::WsDecoded d = decodeAll(wire);
    size_t at = 0;
    expectMessage(d.frames, at, message);
    EXPECT_EQ(d.frames.size(), at);
}

// Nobody reads the far side and no scheduler runs, so whatever the socket doesn't take stays in
// the queue.
TEST(JWebSocketOutput, ServerThatStopsReadingBoundsTheQueue) {
    WsOutputPipeline p(4096, 4096);
    ASSERT_TRUE(p.ok());
    const std::string block = pattern(65536, 11);
    // Bytes in use on the heap, measured after the block is built so that the block itself doesn't
    // count as growth.
    const size_t heapBefore = mallinfo2().uordblks;
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        VrResult r = p.write(block);
        if (r.getCode() == VrError::eTimeout) {
            EXPECT_EQ(0u, p.lastWritten);
            ++refused;
        } else {
            ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
            ++taken;
        }
    }
    const size_t heapAfter = mallinfo2().uordblks;
    EXPECT_LE(taken, 4);
    EXPECT_GE(refused, 196);
    // Written as a sum rather than a difference, since the sizes are unsigned and a shrunken heap
    // would wrap around.
    EXPECT_LT(heapAfter, heapBefore + 1024 * 1024) << "heap grew by " << (heapAfter - heapBefore);
    // The bound is a threshold and not a ceiling: a write below it is taken whole and may carry
    // the queue past it, after which writes are refused.
    EXPECT_GE(p.stream->getQueuedDataSize(), JWebSocketOutputFragmenter::kMaxQueuedDataBytes);
    // Control frames are not held back.
    EXPECT_EQ(VrError::eNoError, p.agent->sendPing().getCode());
}

TEST(JWebSocketOutput, WriteInterestEndsWithTheOutput) {
    JScheduler scheduler;
    WsOutputPipeline p(4096, 4096);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    ASSERT_EQ(VrError::eNoError, p.write(pattern(200000, 13)).getCode());
    ASSERT_EQ(VrStatus::eYes, p.stream->hasPendingOutput());
    std::string wire = p.drain(scheduler);
    ASSERT_EQ(VrStatus::eNo, p.stream->hasPendingOutput());
    // The last registration is back to the user's own mask, without bit 1.
    EXPECT_EQ(2u, p.probe->masks.back());
    // Nobody flushes: the always-writable socket must not keep the loop busy.
    const double start = threadCpuMs();
    timespec begin, now;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    do {
        // With write interest left on, each call would return at once and the loop would spin for
        // the whole second. Blocked waits cost almost no CPU, hence the limit of 20 ms.
        scheduler.runOnce(100);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - begin.tv_sec) * 1000.0 + (now.tv_nsec - begin.tv_nsec) / 1e6 < 1000.0);
    EXPECT_LT(threadCpuMs() - start, 20.0);
    EXPECT_TRUE(p.user->masks.empty());
}

TEST(JWebSocketOutput, FailedCompositionQueuesNothing) {
    auto stream = std::make_shared<JWebSocketOutputFrameStream>(nullptr);
    int calls = 0;
    // The third frame's key fails: nothing of the message may be queued.
    auto composer = std::make_shared<JWebSocketFrameComposer>(true, [&calls](vruint32 n, VrMemBlock& out) {
        // 10000 bytes need frames of 4096, 4096 and 1808, each with its own key, so the failure
        // hits the last frame after two were composed.
        if (++calls == 3) return VrResult(VrError::eSomeError, "no entropy");
        return VrResult(out.resize(n));
    });
    JWebSocketOutputFragmenter fragmenter(composer, stream);
    const std::string message = pattern(10000, 2);
    // Starts at a value that write can't leave by accident, so the 0 below proves it was set on
    // failure.
    size_t written = 99;
    VrResult r = fragmenter.write(reinterpret_cast<const uint8_t*>(message.data()), message.size(), written);
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    EXPECT_EQ(0u, written);
    // Had the two finished frames been queued, the peer would get a message that never ends, and
    // the next one would start inside it.
    EXPECT_EQ(VrStatus::eNo, stream->hasPendingOutput());
}
