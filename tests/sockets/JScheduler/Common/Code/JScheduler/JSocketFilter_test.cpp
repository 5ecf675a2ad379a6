/*
 * Drives the socket filter chain from both ends and checks what each step hands on. PacketRig puts
 * a packet filter between a toy XOR processor and a scripted filter below it: writes pass through
 * the processor into `wire`, while reads take scripted pieces, decode them and give them to the
 * caller. Other tests push the same filter on a real loopback socket, or cover the buffering
 * filter and the throttles applied at the descriptor. State such as `room`, the script queue and
 * `grant` carries over between calls, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "ISocketEvent.h"
#include "JAsyncStreamTestUtil.h"
#include "JScheduler.h"
#include "JSocket.h"
#include "JSocketFilter.h"
#include "JSocketPacketFilter.h"
#include "JSocketTestPeer.h"

using namespace sockets::jscheduler;

namespace {

std::string msg(const VrResult& r) { return r.getMessage(); }

// The toy transformation: every byte XOR 0x5A; optionally ends the stream when it decodes '#'.
class XorProcessor : public IPacketFilterProcessor {
public:
    // The call is counted before it can fail, so `outputCalls` tells whether the filter asked for
    // a transformation at all. HeldOutputBlocksNewWrites uses this to show that a refused write
    // never got as far as the processor.
    VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) override {
        ++outputCalls;
        if (failOutput) return VrError::eBadFormat;
        std::vector<uint8_t> x(data, data + length);
        for (uint8_t& b : x) b ^= 0x5A;
        return out.write(x.data(), x.size());
    }
    // XOR with the same byte undoes itself, so this reverses processOutput: 'h' (0x68) goes out as
    // 0x32 and comes back as 0x68.
    VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) override {
        if (failInput) return VrError::eBadProtocol;
        bool ended = false;
        for (size_t i = 0; i < raw.getSize(); ++i) {
            uint8_t b = raw.getData()[i] ^ 0x5A;
            // The comparison is made on the decoded byte. The marker and whatever follows it in
            // `raw` are dropped, so "tail#ignored" yields "tail".
            if (endMarker && b == '#') {
                ended = true;
                break;
            }
            VrResultCode c = out.write(&b, 1);
            if (_isVrResultError(c)) return c;
        }
        // Bytes before the marker are already in `out` when eEnd is returned, so the filter gets
        // data and the end from a single call and has to deliver the data first.
        return ended ? VrError::eEnd : VrError::eNoError;
    }
    int outputCalls = 0;
    bool failOutput = false;
    bool failInput = false;
    bool endMarker = false;
};

std::string xorText(const std::string& s) {
    std::string x = s;
    for (char& c : x) c = static_cast<char>(c ^ 0x5A);
    return x;
}

// A filter below the one under test: accepts at most `room` bytes per write and serves
// scripted reads.
class ScriptedBelow : public JSocketFilter {
public:
    // `room` is a budget that shrinks with each write and does not refill. With room 3, a write of
    // 5 bytes takes 3 and succeeds; the next takes 0 and answers eTimeout until a test raises
    // `room` again.
    VrResult write(const uint8_t* d, size_t n, size_t& w) override {
        w = n < room ? n : room;
        room -= w;
        wire.append(reinterpret_cast<const char*>(d), w);
        if (w == 0) return VrResult(VrError::eTimeout);
        return VrResult(VrError::eNoError);
    }
    // A call uses up one scripted entry. Once the script is empty, `ended` chooses between eEnd
    // and eTimeout, that is, between no more data and no data yet.
    VrResult read(uint8_t* b, size_t n, size_t& r) override {
        r = 0;
        ++reads;
        if (reads_.empty()) return VrResult(ended ? VrError::eEnd : VrError::eTimeout);
        std::pair<VrResultCode, std::string> next = reads_.front();
        reads_.pop_front();
        // The entry has already left the queue, so bytes beyond `n` are dropped and not kept for a
        // later read. Scripted pieces have to fit in what the filter asks for.
        r = next.second.size() < n ? next.second.size() : n;
        memcpy(b, next.second.data(), r);
        // The code travels with the bytes, which lets a script deliver data and eEnd in one read.
        return VrResult(next.first);
    }
    VrResult flush() override { return VrResult(VrNetworkStatus::eFlushAll); }
    VrResultCode hasPendingOutput() override { return VrStatus::eNo; }
    void close() override { ++closes; }

    void script(VrResultCode code, const std::string& bytes) { reads_.push_back({code, bytes}); }
    size_t room = SIZE_MAX;
    std::string wire;
    bool ended = false;
    // Counts the reads that reach this level, whatever they answer, so a test can show that the
    // filter above replied from its own state.
    int reads = 0;
    int closes = 0;

private:
    std::deque<std::pair<VrResultCode, std::string>> reads_;
};

struct PacketRig {
    PacketRig() {
        processor = std::make_shared<XorProcessor>();
        below = std::make_shared<ScriptedBelow>();
        filter = std::make_shared<JSocketPacketFilter>(processor, VrMemStore());
        filter->setNext(below);
    }
    // Performs one read through the filter. `out` is replaced, not extended, and `want` caps the
    // bytes taken, so a test can drain decoded data in small pieces.
    VrResult read(std::string& out, size_t want = 64) {
        std::vector<uint8_t> buffer(want);
        size_t n = 77;
        VrResult r = filter->read(buffer.data(), buffer.size(), n);
        out.assign(reinterpret_cast<char*>(buffer.data()), n);
        return r;
    }
    std::shared_ptr<XorProcessor> processor;
    std::shared_ptr<ScriptedBelow> below;
    std::shared_ptr<JSocketPacketFilter> filter;
};

}  // namespace

// The far end returns the wire bytes exactly as they came, so the text is right at the end only if
// output and input were each transformed once, however the stream was cut into pieces on the way.
TEST(JSocketPacketFilter, XorRoundTripThroughALoopbackEcho) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        if (family == AF_INET6 && !vrtest::haveLoopback(family)) continue;  // IPv6 off here
        vrtest::LoopbackListener listener(family);
        ASSERT_TRUE(listener.ok());
        auto socket = vrtest::connectedSocket(listener.address(), -1);
        ASSERT_TRUE(socket);
        int far = listener.accept();
        ASSERT_GE(far, 0);
        socket->pushFilter(std::make_shared<JSocketPacketFilter>(std::make_shared<XorProcessor>(), VrMemStore()));

        std::string plain;
        // 7 has no factor in common with 256, so all 256 byte values occur, zero included, before
        // the pattern repeats. One thread plays both ends in turn, so the whole text has to fit in
        // the kernel's socket buffers.
        for (int i = 0; i < 20000; ++i) plain.push_back(static_cast<char>(i * 7));
        size_t offset = 0;
        while (offset < plain.size()) {
            size_t written = 0;
            VrResult r = socket->write(reinterpret_cast<const uint8_t*>(plain.data()) + offset,
                                       std::min<size_t>(3000, plain.size() - offset), written);
            // Held output blocks a new write, and flushing is what makes room again. `offset` has
            // not moved, so the same bytes are offered once more.
            if (r.getCode() == VrError::eTimeout) {
                (void)socket->flush();
                continue;
            }
            ASSERT_EQ(r.getCode(), VrError::eNoError) << msg(r);
            offset += written;
        }
        // A write can succeed while the filter still holds transformed bytes. They must be flushed
        // before the shutdown below, which acts on the descriptor directly and would cut off the
        // tail.
        for (int i = 0; i < 100 && socket->flush().getCode() != VrNetworkStatus::eFlushAll; ++i)
            (void)socket->_waitWritable(50);
        ::shutdown(socket->getDescriptor(), SHUT_WR);

        // The wire carries the transformed bytes; echo them back.
        std::string wire = vrtest::receiveUntilClosed(far);
        EXPECT_EQ(wire, xorText(plain));
        ASSERT_TRUE(vrtest::sendAll(far, wire));
        ::close(far);

        std::string back;
        uint8_t buffer[1500];
        for (int i = 0; i < 1000; ++i) {
            size_t n = 0;
            VrResult r = socket->read(buffer, sizeof(buffer), n);
            // Appends before looking at the code, with `n` reset in each round, so bytes delivered
            // along with any answer are kept.
            back.append(reinterpret_cast<char*>(buffer), n);
            if (r.getCode() == VrError::eEnd) break;
            if (r.getCode() == VrError::eTimeout) {
                (void)socket->waitForData(50);
                continue;
            }
            ASSERT_EQ(r.getCode(), VrError::eNoError) << msg(r);
        }
        EXPECT_EQ(back, plain);
    }
}

// With room for 3 below, "hello" is transformed whole: 5 bytes count as written, 3 reach the wire
// and 2 stay held. `written` therefore means plain bytes taken over by the filter, not bytes sent.
TEST(JSocketPacketFilter, HeldOutputBlocksNewWrites) {
    PacketRig rig;
    rig.below->room = 3;
    size_t written = 0;
    VrResult r = rig.filter->write(reinterpret_cast<const uint8_t*>("hello"), 5, written);
    EXPECT_EQ(r.getCode(), VrError::eNoError);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(rig.below->wire, xorText("hel"));
    EXPECT_EQ(rig.filter->hasPendingOutput(), VrStatus::eYes);

    // Nothing processed while earlier output is held.
    r = rig.filter->write(reinterpret_cast<const uint8_t*>("again"), 5, written);
    EXPECT_EQ(r.getCode(), VrError::eTimeout);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(rig.processor->outputCalls, 1);
    EXPECT_EQ(rig.filter->flush().getCode(), VrNetworkStatus::eFlushNone);

    // One of the two held bytes gets out, so the flush reports partial progress; the next one,
    // with ample room, sends the last.
    rig.below->room = 1;
    EXPECT_EQ(rig.filter->flush().getCode(), VrNetworkStatus::eFlushSome);
    rig.below->room = 100;
    EXPECT_EQ(rig.filter->flush().getCode(), VrNetworkStatus::eFlushAll);
    EXPECT_EQ(rig.filter->hasPendingOutput(), VrStatus::eNo);
    EXPECT_EQ(rig.filter->flush().getCode(), VrNetworkStatus::eFlushAll);

    r = rig.filter->write(reinterpret_cast<const uint8_t*>("again"), 5, written);
    EXPECT_EQ(r.getCode(), VrError::eNoError);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(rig.below->wire, xorText("helloagain"));
}

TEST(JSocketPacketFilter, ProcessorFailures) {
    PacketRig rig;
    rig.processor->failOutput = true;
    // Starts above zero, so the check below shows that the filter itself resets the count on
    // failure.
    size_t written = 9;
    VrResult r = rig.filter->write(reinterpret_cast<const uint8_t*>("x"), 1, written);
    EXPECT_EQ(r.getCode(), VrError::eBadFormat);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(rig.below->wire, "");

    rig.processor->failInput = true;
    // The bytes need no XOR, because the processor fails before it looks at them. The earlier
    // output failure must not colour this read: the input error is expected, not eBadFormat.
    rig.below->script(VrError::eNoError, "abc");
    std::string got;
    EXPECT_EQ(rig.read(got).getCode(), VrError::eBadProtocol);
    EXPECT_EQ(got, "");
}

// One raw read decodes to "tail" and the end together. The caller gets "ta" and "il", both with
// success, and only then eEnd, so code that stops at eEnd loses no data.
TEST(JSocketPacketFilter, LastBytesComeWithSuccessThenTheEnd) {
    PacketRig rig;
    rig.processor->endMarker = true;
    rig.below->script(VrError::eNoError, xorText("tail#ignored"));
    std::string got;
    EXPECT_EQ(rig.read(got, 2).getCode(), VrError::eNoError);
    EXPECT_EQ(got, "ta");
    EXPECT_EQ(rig.read(got, 64).getCode(), VrError::eNoError);
    EXPECT_EQ(got, "il");
    // From here on the end is kept in the filter, and further reads must not reach the level
    // below.
    const int readsBefore = rig.below->reads;
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
    EXPECT_EQ(got, "");
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
    EXPECT_EQ(rig.below->reads, readsBefore);
}

TEST(JSocketPacketFilter, EndBelowWithBytes) {
    PacketRig rig;
    rig.below->script(VrError::eEnd, xorText("last"));
    std::string got;
    EXPECT_EQ(rig.read(got).getCode(), VrError::eNoError);
    EXPECT_EQ(got, "last");
    // The script is empty and `ended` is false, so a read passed down would answer eTimeout.
    // Getting eEnd twice shows that the filter remembers the end that came with the bytes.
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
}

TEST(JSocketPacketFilter, EndBelowWithNothingBuffered) {
    PacketRig rig;
    rig.below->ended = true;
    std::string got;
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
    // The end is final: bytes that turn up below afterwards are not delivered.
    rig.below->ended = false;
    rig.below->script(VrError::eNoError, xorText("late"));
    EXPECT_EQ(rig.read(got).getCode(), VrError::eEnd);
}

// Unlike the end, eTimeout leaves no trace in the filter, and the next read goes below again.
TEST(JSocketPacketFilter, NothingYet) {
    PacketRig rig;
    std::string got;
    EXPECT_EQ(rig.read(got).getCode(), VrError::eTimeout);
    rig.below->script(VrError::eNoError, xorText("now"));
    EXPECT_EQ(rig.read(got).getCode(), VrError::eNoError);
    EXPECT_EQ(got, "now");
}

// "early" is stored as plain text and comes out unchanged, so bytes given to the constructor count
// as decoded already. Only "later" passes through the processor.
TEST(JSocketPacketFilter, BytesGivenAtConstructionComeFirst) {
    auto processor = std::make_shared<XorProcessor>();
    VrMemStore received;
    VrMemWriter writer(received);
    ASSERT_EQ(writer.write("early", 5), VrError::eNoError);
    auto below = std::make_shared<ScriptedBelow>();
    below->script(VrError::eNoError, xorText("later"));
    JSocketPacketFilter filter(processor, received);
    filter.setNext(below);
    uint8_t buffer[3];
    std::string got;
    // Three bytes at a time, the ten bytes take four reads if the two sources are not joined:
    // "ear", "ly", "lat", "er". The next read answers eTimeout and ends the loop.
    for (int i = 0; i < 6; ++i) {
        size_t n = 0;
        VrResult r = filter.read(buffer, sizeof(buffer), n);
        if (r.getCode() != VrError::eNoError) break;
        got.append(reinterpret_cast<char*>(buffer), n);
    }
    EXPECT_EQ(got, "earlylater");
}

TEST(JSocketPacketFilter, NoForwardingFilter) {
    JSocketPacketFilter filter(std::make_shared<XorProcessor>(), VrMemStore());
    uint8_t buffer[4];
    size_t n = 0;
    VrResult r = filter.read(buffer, 4, n);
    EXPECT_EQ(r.getCode(), VrError::eNotInitialized);
    EXPECT_NE(msg(r).find("No forwarding filter"), std::string::npos);
    EXPECT_EQ(filter.write(buffer, 4, n).getCode(), VrError::eNotInitialized);
}

// Kept and fresh bytes are not joined in one read: the second read has room for 8 but returns just
// "t", and the third goes below. Writes and close pass straight through.
TEST(JSocketBufferingFilter, ServesItsBytesThenForwards) {
    auto below = std::make_shared<ScriptedBelow>();
    below->script(VrError::eNoError, "fresh");
    JSocketBufferingFilter filter(reinterpret_cast<const uint8_t*>("kept"), 4);
    filter.setNext(below);
    uint8_t buffer[8];
    size_t n = 0;
    ASSERT_EQ(filter.read(buffer, 3, n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "kep");
    ASSERT_EQ(filter.read(buffer, 8, n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "t");
    ASSERT_EQ(filter.read(buffer, 8, n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "fresh");
    ASSERT_EQ(filter.write(reinterpret_cast<const uint8_t*>("out"), 3, n).getCode(), VrError::eNoError);
    EXPECT_EQ(below->wire, "out");
    filter.close();
    EXPECT_EQ(below->closes, 1);
}

namespace {

// A grant that a test sets by hand.
class FixedThrottle : public IStreamThrottle {
public:
    VrResult start(IScheduler*) override { return VrResult(VrError::eNoError); }
    void stop() override {}
    // No listener is kept, so raising `grant` wakes nobody; the test has to call read or write
    // again itself.
    void setListener(const std::weak_ptr<IStreamThrottleListener>&) override {}
    void removeListener(const std::weak_ptr<IStreamThrottleListener>&) override {}
    bool canTransfer() override { return used < grant; }
    // Gives the same figure as return value and in `granted`: with `grant` 4 and `used` 3, a wish
    // for 10 yields 1. Testing `used >= grant` first keeps the unsigned subtraction from wrapping.
    size_t getAllowance(size_t wanted, size_t& granted) override {
        granted = used >= grant ? 0 : std::min<size_t>(wanted, grant - used);
        return granted;
    }
    // `used` only grows, so `grant` is a total over the whole test and not an allowance per call.
    void consume(size_t bytes) override { used += bytes; }
    size_t grant = 0;
    size_t used = 0;
};

}  // namespace

TEST(JSocketTerminalFilter, ThrottlesLimitRawIo) {
    vrtest::SocketPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto socket = pair.socket;
    const int far = pair.far;
    auto writeThrottle = std::make_shared<FixedThrottle>();
    auto readThrottle = std::make_shared<FixedThrottle>();
    socket->setWriteThrottle(writeThrottle);
    socket->setReadThrottle(readThrottle);
    EXPECT_EQ(socket->getWriteThrottle(), writeThrottle);

    size_t n = 9;
    // The grant is still 0, so the write is refused with eTimeout as if the descriptor were full,
    // and nothing is sent.
    EXPECT_EQ(socket->write(reinterpret_cast<const uint8_t*>("0123456789"), 10, n).getCode(), VrError::eTimeout);
    EXPECT_EQ(n, 0u);
    writeThrottle->grant = 4;
    EXPECT_EQ(socket->write(reinterpret_cast<const uint8_t*>("0123456789"), 10, n).getCode(), VrError::eNoError);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(writeThrottle->used, 4u);
    EXPECT_EQ(socket->write(reinterpret_cast<const uint8_t*>("45"), 2, n).getCode(), VrError::eTimeout);
    ::shutdown(socket->getDescriptor(), SHUT_WR);
    EXPECT_EQ(vrtest::receiveUntilClosed(far), "0123");

    ASSERT_TRUE(vrtest::sendAll(far, "abcdef"));
    // The descriptor is readable now, so the eTimeout from the next read comes from the throttle
    // alone.
    ASSERT_EQ(socket->waitForData(2000).getCode(), VrError::eNoError);
    uint8_t buffer[16];
    EXPECT_EQ(socket->read(buffer, sizeof(buffer), n).getCode(), VrError::eTimeout);
    readThrottle->grant = 2;
    EXPECT_EQ(socket->read(buffer, sizeof(buffer), n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "ab");
    EXPECT_EQ(readThrottle->used, 2u);
}

// Closing twice with a filter on top must be harmless, and the descriptor stays at -1, the mark of
// a closed socket.
TEST(JSocketTerminalFilter, ClosingTheChainClosesOnce) {
    vrtest::LoopbackListener listener(AF_INET);
    auto socket = vrtest::connectedSocket(listener.address(), -1);
    ASSERT_TRUE(socket);
    socket->pushFilter(std::make_shared<JSocketPacketFilter>(std::make_shared<XorProcessor>(), VrMemStore()));
    EXPECT_EQ(socket->flush().getCode(), VrNetworkStatus::eFlushAll);
    socket->close();
    EXPECT_EQ(socket->getDescriptor(), -1);
    socket->close();
    EXPECT_EQ(socket->getDescriptor(), -1);
}

TEST(JSocketPacketFilter, PendingInputTellsTheDecodedBytesAndTheEnd) {
    PacketRig rig;
    rig.processor->endMarker = true;
    EXPECT_EQ(VrStatus::eNo, rig.filter->hasPendingInput());
    // The first read of 2 decodes the whole piece, so "cd" and the end are both left in the filter
    // for hasPendingInput to tell.
    rig.below->script(VrError::eNoError, xorText("abcd#"));
    std::string got;
    EXPECT_EQ(rig.read(got, 2).getCode(), VrError::eNoError);
    EXPECT_EQ(VrStatus::eYes, rig.filter->hasPendingInput());
    EXPECT_EQ(rig.read(got, 2).getCode(), VrError::eNoError);
    // Everything decoded is taken; the end the processor found is still to be told.
    EXPECT_EQ(VrStatus::eYes, rig.filter->hasPendingInput());
}

namespace {

// Counts events without reading, so the end stays in the filter for the test to fetch afterwards.
class ReadableListener : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) override {
        if (mask & 2) ++readable;
    }
    int readable = 0;
};

}  // namespace

// An end kept inside a filter (a TLS close_notify on an open connection) makes no descriptor
// readable; a readable registration still hears of it, and a later change of registration
// cancels the news.
TEST(JSocketPacketFilter, HeldEndReachesAReadableListener) {
    vrtest::SocketPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto processor = std::make_shared<XorProcessor>();
    processor->endMarker = true;
    pair.socket->pushFilter(std::make_shared<JSocketPacketFilter>(processor, VrMemStore()));
    const std::string wire = xorText("body#");
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::send(pair.far, wire.data(), wire.size(), 0));
    uint8_t buffer[64];
    size_t n = 0;
    // Polls for up to 500 rounds of 2 ms until the text arrives. `pair.far` stays open, so the end
    // can come only from the marker that the processor decodes.
    for (int i = 0; i < 500 && n == 0; ++i) {
        pair.socket->read(buffer, sizeof(buffer), n);
        if (n == 0) usleep(2000);
    }
    ASSERT_EQ("body", std::string(reinterpret_cast<char*>(buffer), n));

    JScheduler scheduler;
    auto listener = std::make_shared<ReadableListener>();
    // The raw bytes have been taken off the descriptor by now, so a readable event has to come
    // from the end held in the filter.
    ASSERT_EQ(VrError::eNoError, pair.socket->monitor(&scheduler, 2, listener).getCode());
    EXPECT_TRUE(vrtest::runUntil(scheduler, [&]() { return listener->readable > 0; }, 5000));
    EXPECT_EQ(VrError::eEnd, pair.socket->read(buffer, sizeof(buffer), n).getCode());

    // Registered, then unregistered at once: nothing is told.
    auto late = std::make_shared<ReadableListener>();
    pair.socket->monitor(&scheduler, 2, late);
    // Mask 0 takes the registration back before the scheduler has run again, so a notice already
    // queued must be dropped.
    pair.socket->monitor(&scheduler, 0, std::weak_ptr<ISocketEvent>());
    // The condition is never true, so the scheduler runs for the full time and a stray event gets
    // its chance to show.
    vrtest::runUntil(scheduler, []() { return false; }, 50);
    EXPECT_EQ(0, late->readable);
}
