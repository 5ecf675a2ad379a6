// The WebSocket filter on a loopback socket with a raw server end: messages and streams read
// through the filter, violations and the server's close met in order after the data before
// them, the answers the server gets (pongs, close frames, decoded by python3-websockets), the
// close handshake and the bounds against a hostile server.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "JManualClockTestUtil.h"
#include "JScheduler.h"
#include "JWebSocketFilter.h"
#include "JWebSocketTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocket;
using sockets::jscheduler::JSocketFilter;

namespace {

// An unmasked frame as a server sends it.
std::string frame(int opcode, bool fin, const std::string& payload) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    return out + payload;
}

std::string closeFrame(uint16_t code) { return frame(8, true, std::string{char(code >> 8), char(code & 0xFF)}); }

struct WsSocket {
    WsSocket(bool messageMode, bool binary) {
        if (!pair.ok()) return;
        VrResult r = JWebSocketFilter::create(messageMode, binary, filter);
        if (r.isError()) return;
        ws = static_cast<JWebSocketFilter*>(filter.get());
        pair.socket->pushFilter(filter);
    }
    bool ok() const { return ws != NULL; }
    void send(const std::string& bytes) { ASSERT_TRUE(vrtest::sendAll(pair.far, bytes)); }
    // A read through the socket, waiting up to 2 s while it answers 2024.
    VrResult read(std::string& out, size_t length = 1 << 21, int tries = 200) {
        std::vector<uint8_t> buffer(length);
        size_t got = 0;
        VrResult r;
        for (int i = 0; i < tries; ++i) {
            r = pair.socket->read(buffer.data(), length, got);
            if (r.getCode() != VrError::eTimeout) break;
            struct pollfd p = {pair.socket->getDescriptor(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        // A message too long for the buffer reports its size, not bytes read.
        out.assign(reinterpret_cast<const char*>(buffer.data()), got < length ? got : length);
        lastCount = got;
        return r;
    }
    // One read, no waiting.
    VrResult readNow(std::string& out) { return read(out, 1 << 21, 1); }
    // The frames the server end has received so far (waiting briefly for them).
    std::vector<vrtest::WsFrame> serverGot(int waitMs = 50, bool python = false) {
        struct pollfd p = {pair.far, POLLIN, 0};
        ::poll(&p, 1, waitMs);
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(pair.far, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        vrtest::WsDecoded d = python ? vrtest::pythonDecode(bytes) : vrtest::localDecode(bytes);
        EXPECT_EQ("", d.error);
        EXPECT_EQ(0u, d.leftOver);
        return d.frames;
    }

    vrtest::SocketPair pair;
    std::shared_ptr<JSocketFilter> filter;
    JWebSocketFilter* ws = NULL;
    size_t lastCount = 0;
};

bool has(const VrResult& r, const std::string& text) { return std::string(r.getMessage()).find(text) != std::string::npos; }

}  // namespace

TEST(JWebSocketFilter, MessageModeJoinsFragments) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    s.send(frame(2, false, "one ") + frame(0, false, "two "));
    std::string got;
    usleep(20000);
    EXPECT_EQ(VrError::eTimeout, s.readNow(got).getCode());
    s.send(frame(0, true, "three"));
    ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
    EXPECT_EQ("one two three", got);
    // A 10-byte message and a 4-byte buffer: 2033 with its size, then the message.
    s.send(frame(2, true, "0123456789"));
    VrResult r = s.read(got, 4);
    EXPECT_EQ(VrError::eTooLong, r.getCode());
    EXPECT_EQ(10u, s.lastCount);
    ASSERT_EQ(VrError::eNoError, s.read(got, 10).getCode());
    EXPECT_EQ("0123456789", got);
    // An empty message is a message.
    s.send(frame(2, true, ""));
    ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
    EXPECT_EQ("", got);
}

TEST(JWebSocketFilter, StreamModeReadsAcrossFrames) {
    WsSocket s(false, true);
    ASSERT_TRUE(s.ok());
    s.send(frame(2, true, "abc") + frame(2, true, "defgh"));
    std::string got;
    // Wait until both frames are there, then one read of 8.
    struct pollfd p = {s.pair.socket->getDescriptor(), POLLIN, 0};
    ::poll(&p, 1, 1000);
    usleep(20000);
    ASSERT_EQ(VrError::eNoError, s.read(got, 8).getCode());
    EXPECT_EQ("abcdefgh", got);
    s.send(frame(2, false, "12") + frame(0, true, "345"));
    ASSERT_EQ(VrError::eNoError, s.read(got, 2).getCode());
    EXPECT_EQ("12", got);
    ASSERT_EQ(VrError::eNoError, s.read(got, 10).getCode());
    EXPECT_EQ("345", got);
}

TEST(JWebSocketFilter, ServerCloseAfterDataIsAnsweredAndMetAtEveryRead) {
    for (bool messageMode : {true, false}) {
        WsSocket s(messageMode, true);
        ASSERT_TRUE(s.ok());
        s.send(frame(2, true, "last words") + closeFrame(1000));
        std::string got;
        ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
        EXPECT_EQ("last words", got);
        for (int i = 0; i < 3; ++i) {
            VrResult r = s.read(got);
            EXPECT_EQ(VrError::eEnd, r.getCode());
            EXPECT_TRUE(has(r, "Socket closed because of (2014)")) << r.getMessage();
            EXPECT_TRUE(has(r, "WebSocket closed by peer with reason=1000")) << r.getMessage();
        }
        // Our close frame answers with the server's code, then our sending side ends.
        std::vector<vrtest::WsFrame> frames = s.serverGot(50, true);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(8, frames[0].opcode);
        EXPECT_EQ(std::string("\x03\xe8"), frames[0].payload);
        char c;
        EXPECT_EQ(0, ::recv(s.pair.far, &c, 1, MSG_DONTWAIT));
    }
}

TEST(JWebSocketFilter, ServerCloseCodesAnswered) {
    struct Case {
        std::string payload;
        VrResultCode result;
        uint16_t answer;
    };
    auto code = [](uint16_t c) { return std::string{char(c >> 8), char(c & 0xFF)}; };
    std::vector<Case> cases = {
        // Valid: the code comes back when it may be sent, else 1000.
        {code(1000), 2014, 1000}, {code(1001), 2035, 1001}, {code(1003), 2017, 1003},
        {code(1007), 2034, 1007}, {code(1008), 2022, 1008}, {code(1011), 2020, 1011},
        {code(1012), 2001, 1000}, {code(1014), 2001, 1000}, {code(3000), 2001, 3000},
        {code(4999), 2001, 4999}, {code(1000) + "bye \xe2\x82\xac", 2014, 1000}, {"", 2001, 1000},
        // Invalid close frames are a protocol error of their own: 1002.
        {code(0), 2001, 1002}, {code(999), 2001, 1002}, {code(1004), 2001, 1002},
        {code(1005), 2001, 1002}, {code(1006), 2001, 1002}, {code(1015), 2001, 1002},
        {code(1016), 2001, 1002}, {code(2999), 2001, 1002}, {code(5000), 2001, 1002},
        {"x", 2001, 1002}, {code(1000) + "\xc3\x28", 2014, 1002}, {code(1000) + "\xe2\x82", 2014, 1002},
    };
    for (const Case& c : cases) {
        const std::string name = vrtest::toHex(c.payload);
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        s.send(frame(8, true, c.payload));
        std::string got;
        VrResult r = s.read(got);
        EXPECT_EQ(VrError::eEnd, r.getCode()) << name;
        EXPECT_TRUE(has(r, "(" + std::to_string(c.result) + ")")) << name << ": " << r.getMessage();
        std::vector<vrtest::WsFrame> frames = s.serverGot();
        ASSERT_EQ(1u, frames.size()) << name;
        EXPECT_EQ(code(c.answer), frames[0].payload) << name;
    }
    // A close frame with a 1-byte payload: no close reason.
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    s.send(frame(8, true, "x"));
    std::string got;
    VrResult r = s.read(got);
    EXPECT_EQ(VrError::eEnd, r.getCode());
    EXPECT_TRUE(has(r, "WebSocket closed by peer with no close reason")) << r.getMessage();
}

// Each violation fails the connection as RFC 6455 section 7.1.7 asks: our close frame with its
// code goes out during the read that met it, before the reader asks again, and every later read
// gets the failure.
TEST(JWebSocketFilter, ViolationsAfterTheDataBeforeThem) {
    struct Case {
        const char* name;
        bool binary;
        std::string bad;
        VrResultCode code;
        const char* text;
        uint16_t closeCode;
    };
    std::vector<Case> cases = {
        {"masked", true, "\x82\x81\x01\x02\x03\x04" "a", 2025, "received masked packet from the server", 1002},
        {"rsv1", true, frame(0x42, true, "a"), 2025, "reserved bits set", 1002},
        {"rsv3 on a ping", true, frame(0x19, true, ""), 2025, "reserved bits set", 1002},
        {"ping of 126", true, std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), 2025,
         "limited to 125 bytes of payload", 1002},
        {"fragmented ping", true, frame(9, false, "p"), 2025, "FIN bit not set for a control packet", 1002},
        {"opcode 3", true, frame(3, true, ""), 2025, "invalid opcode [3]", 1002},
        {"opcode 11", true, frame(11, true, ""), 2025, "invalid opcode [11]", 1002},
        {"length with its top bit", true, std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), 2025,
         "most significant bit", 1002},
        {"frame over the limit", true, std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10), 2011,
         "exceeds the operational limit", 1009},
        {"continuation without message", true, frame(0, true, "x"), 2035, "Fragmented message not being defragmented",
         1002},
        {"second first fragment", true, frame(2, false, "x") + frame(2, true, "y"), 2035,
         "Fragmented message already being defragmented", 1002},
        {"text in binary mode", true, frame(1, true, "t"), 2017, "Textual data not supported", 1003},
        {"binary in text mode", false, frame(2, true, "b"), 2017, "Binary data not supported", 1003},
        {"C3 28", false, frame(1, true, "\xc3\x28"), 2034, "not valid UTF-8", 1007},
        {"surrogate", false, frame(1, true, "\xed\xa0\x80"), 2034, "not valid UTF-8", 1007},
        {"above U+10FFFF", false, frame(1, true, "\xf4\x90\x80\x80"), 2034, "not valid UTF-8", 1007},
        {"overlong", false, frame(1, true, "\xc0\xaf"), 2034, "not valid UTF-8", 1007},
        {"cut at the end", false, frame(1, false, "ab\xe2\x82") + frame(0, true, ""), 2034, "not valid UTF-8", 1007},
    };
    for (bool messageMode : {true, false}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (messageMode ? "" : " (stream)");
            WsSocket s(messageMode, c.binary);
            ASSERT_TRUE(s.ok());
            // A ping after the violation is not answered: no frame after it is taken.
            s.send(frame(c.binary ? 2 : 1, true, "before") + c.bad + frame(9, true, "late"));
            std::string got;
            ASSERT_EQ(VrError::eNoError, s.read(got).getCode()) << name;
            // A stream also hands out the fragments taken before the violation.
            EXPECT_EQ(0u, got.find("before")) << name;
            std::vector<vrtest::WsFrame> frames = s.serverGot(1000);
            ASSERT_EQ(1u, frames.size()) << name;
            EXPECT_EQ(8, frames[0].opcode) << name;
            EXPECT_EQ((std::string{char(c.closeCode >> 8), char(c.closeCode & 0xFF)}), frames[0].payload) << name;
            VrResult r = s.read(got);
            EXPECT_EQ(c.code, r.getCode()) << name << ": " << r.getMessage();
            // The stream collector words its sequence checks its own way.
            if (messageMode || c.code != 2035) {
                EXPECT_TRUE(has(r, c.text)) << name << ": " << r.getMessage();
            }
            EXPECT_EQ(c.code, s.read(got).getCode()) << name;
            // Our sending side ends after the close frame.
            char end;
            EXPECT_EQ(0, ::recv(s.pair.far, &end, 1, MSG_DONTWAIT)) << name;
        }
    }
}

TEST(JWebSocketFilter, Utf8AcrossFragments) {
    for (bool messageMode : {true, false}) {
        WsSocket s(messageMode, false);
        ASSERT_TRUE(s.ok());
        // A 3-byte character (U+20AC) cut over two fragments.
        s.send(frame(1, false, "price \xe2\x82") + frame(0, true, "\xac 5"));
        std::string got, all;
        for (int i = 0; i < 3 && all.size() < 11; ++i) {
            ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
            all += got;
        }
        EXPECT_EQ("price \xe2\x82\xac 5", all);
    }
}

TEST(JWebSocketFilter, PingsAnsweredPongsIgnored) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    s.send(frame(2, false, "a") + frame(9, true, "hey") + frame(10, true, "x") + frame(0, true, "b"));
    std::string got;
    ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
    EXPECT_EQ("ab", got);
    std::vector<vrtest::WsFrame> frames = s.serverGot(50, true);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(10, frames[0].opcode);
    EXPECT_EQ("hey", frames[0].payload);
    // A burst of ten pings in one segment: ten pongs, in order.
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += frame(9, true, "burst " + std::to_string(i));
    s.send(burst + frame(2, true, "after"));
    ASSERT_EQ(VrError::eNoError, s.read(got).getCode());
    EXPECT_EQ("after", got);
    frames = s.serverGot(50, true);
    ASSERT_EQ(10u, frames.size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(10, frames[i].opcode);
        EXPECT_EQ("burst " + std::to_string(i), frames[i].payload);
    }
}

TEST(JWebSocketFilter, ShutdownReadAndHalves) {
    {
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        s.send(frame(2, true, "unread"));
        usleep(20000);
        s.pair.socket->shutdown(SHUT_RD);
        std::string got;
        VrResult r = s.read(got);
        EXPECT_EQ(VrError::eUnexpected, r.getCode());
        EXPECT_TRUE(has(r, "Socket shutdown for read")) << r.getMessage();
        EXPECT_TRUE(s.serverGot().empty());
    }
    {
        // Both halves: the sending half first (close 1000, then the end), then the reading.
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        s.pair.socket->shutdown(SHUT_RDWR);
        std::vector<vrtest::WsFrame> frames = s.serverGot();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(std::string("\x03\xe8"), frames[0].payload);
        char c;
        EXPECT_EQ(0, ::recv(s.pair.far, &c, 1, MSG_DONTWAIT));
        std::string got;
        EXPECT_EQ(VrError::eUnexpected, s.read(got).getCode());
    }
    {
        // Any other value does nothing.
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        s.pair.socket->shutdown(5);
        EXPECT_TRUE(s.serverGot().empty());
        size_t written = 0;
        EXPECT_EQ(VrError::eNoError, s.pair.socket->write(reinterpret_cast<const uint8_t*>("ok"), 2, written).getCode());
        EXPECT_EQ(1u, s.serverGot().size());
    }
}

TEST(JWebSocketFilter, CloseTwiceQueuesOneFrame) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    s.ws->getShutdownHandler()->close(1003);
    s.ws->getShutdownHandler()->close(1003);
    std::vector<vrtest::WsFrame> frames = s.serverGot();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(std::string("\x03\xeb"), frames[0].payload);
    size_t written = 0;
    EXPECT_EQ(VrError::eBadState, s.pair.socket->write(reinterpret_cast<const uint8_t*>("x"), 1, written).getCode());
}

TEST(JWebSocketFilter, ShutdownAfterAMegabyteSendsAllThenCloseThenEnd) {
    JScheduler scheduler;
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    auto user = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, user).getCode());
    std::string message(1048576, 'm');
    for (size_t i = 0; i < message.size(); i += 7) message[i] = static_cast<char>(i);
    size_t written = 0;
    ASSERT_EQ(VrError::eNoError,
              s.pair.socket->write(reinterpret_cast<const uint8_t*>(message.data()), message.size(), written).getCode());
    s.pair.socket->shutdown(SHUT_WR);
    std::string bytes;
    char buffer[65536];
    for (int i = 0; i < 5000; ++i) {
        scheduler.runOnce(1);
        ssize_t n = ::recv(s.pair.far, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
    }
    vrtest::WsDecoded d = vrtest::pythonDecode(bytes);
    EXPECT_EQ("", d.error);
    ASSERT_GE(d.frames.size(), 2u);
    std::string joined;
    for (size_t i = 0; i + 1 < d.frames.size(); ++i) joined += d.frames[i].payload;
    EXPECT_TRUE(joined == message);
    EXPECT_EQ(8, d.frames.back().opcode);
    EXPECT_EQ(std::string("\x03\xe8"), d.frames.back().payload);
}

TEST(JWebSocketFilter, HostileServerBounds) {
    {
        // A 64-bit length of 2^62: refused at the header.
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        s.send(std::string("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10) + std::string(60000, 'z'));
        std::string got;
        VrResult r = s.read(got);
        EXPECT_EQ(VrError::eTooMany, r.getCode()) << r.getMessage();
    }
    {
        // Endless continuations in message mode: 2011 once the joined message passes 1 MiB, and
        // the server gets 1009.
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        const size_t heapBefore = mallinfo2().uordblks;
        size_t heapPeak = heapBefore;
        std::thread sender([&s]() {
            std::string piece = frame(2, false, std::string(60000, 'c'));
            std::string more = frame(0, false, std::string(60000, 'c'));
            if (!vrtest::sendAll(s.pair.far, piece)) return;
            for (int i = 0; i < 40; ++i)
                if (!vrtest::sendAll(s.pair.far, more)) return;
        });
        std::string got;
        VrResult r(VrError::eTimeout);
        for (int i = 0; i < 2000 && r.getCode() == VrError::eTimeout; ++i) {
            r = s.read(got, 4096);
            size_t now = mallinfo2().uordblks;
            if (now > heapPeak) heapPeak = now;
            if (r.getCode() == VrError::eTimeout) usleep(1000);
        }
        EXPECT_EQ(VrError::eTooMany, r.getCode()) << r.getMessage();
        EXPECT_TRUE(has(r, "Received message whose size exceeds the operational limit")) << r.getMessage();
        EXPECT_LT(heapPeak, heapBefore + 2 * 1024 * 1024);
        std::vector<vrtest::WsFrame> frames = s.serverGot();
        ::shutdown(s.pair.far, SHUT_RDWR);
        sender.join();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(std::string("\x03\xf1"), frames[0].payload);
    }
    {
        // A ping flood: one read returns after at most 16 socket reads (64 KiB), with the
        // socket still readable, so other sockets of the scheduler get their turn.
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        std::thread sender([&s]() {
            std::string flood;
            for (int i = 0; i < 50000; ++i) flood += frame(9, true, "");
            vrtest::sendAll(s.pair.far, flood);
        });
        struct pollfd p = {s.pair.socket->getDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        usleep(50000);
        std::string got;
        VrResult r = s.readNow(got);
        EXPECT_EQ(VrError::eTimeout, r.getCode());
        p.revents = 0;
        EXPECT_EQ(1, ::poll(&p, 1, 0)) << "the read took everything";
        ::shutdown(s.pair.far, SHUT_RDWR);
        sender.join();
    }
}

TEST(JWebSocketFilter, EndlessContinuationsInStreamModeStayFlat) {
    WsSocket s(false, true);
    ASSERT_TRUE(s.ok());
    std::atomic<bool> stop{false};
    std::thread sender([&s, &stop]() {
        if (!vrtest::sendAll(s.pair.far, frame(2, false, std::string(60000, 's')))) return;
        const std::string more = frame(0, false, std::string(60000, 's'));
        while (!stop.load())
            if (!vrtest::sendAll(s.pair.far, more)) return;
    });
    const size_t heapBefore = mallinfo2().uordblks;
    size_t heapPeak = heapBefore;
    size_t total = 0;
    std::string got;
    while (total < 8 * 1024 * 1024) {
        VrResult r = s.read(got, 4096);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        total += got.size();
        size_t now = mallinfo2().uordblks;
        if (now > heapPeak) heapPeak = now;
    }
    stop = true;
    ::shutdown(s.pair.far, SHUT_RDWR);
    sender.join();
    EXPECT_LT(heapPeak, heapBefore + 2 * 1024 * 1024);
}

namespace {
class JWebSocketFilterClockTest : public vrtest::ManualClockTest {
protected:
    JWebSocketFilterClockTest() : vrtest::ManualClockTest(5000000) {}
};
}  // namespace

TEST_F(JWebSocketFilterClockTest, UnansweredCloseEndsTheReader) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    auto user = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, user).getCode());
    s.ws->getShutdownHandler()->close(1000);
    EXPECT_TRUE(s.ws->getShutdownHandler()->isWaitingForAnswer());
    std::string got;
    EXPECT_EQ(VrError::eTimeout, s.readNow(got).getCode());
    advance(9999);
    EXPECT_EQ(VrError::eTimeout, s.readNow(got).getCode());
    advance(1);
    VrResult r = s.read(got);
    EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
}

// A server that reads nothing: the user's close goes on sending for 10 s at most, then the socket
// closes with the rest dropped and the scheduler lets it go; the user hears of nothing after its
// close.
TEST_F(JWebSocketFilterClockTest, CloseAfterAWriteGivesUpAfterTenSeconds) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    auto user = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, user).getCode());
    const std::string message(8 * 1024 * 1024, 'w');
    size_t written = 0;
    ASSERT_EQ(VrError::eNoError,
              s.pair.socket->write(reinterpret_cast<const uint8_t*>(message.data()), message.size(), written).getCode());
    s.pair.socket->close();
    EXPECT_TRUE(s.ws->getShutdownHandler()->isClosing());
    EXPECT_NE(-1, s.pair.socket->getDescriptor());
    std::weak_ptr<JSocket> watch = s.pair.socket;
    s.pair.socket.reset();
    s.send(frame(2, true, "unheard"));
    advance(9999);
    ASSERT_FALSE(watch.expired());
    EXPECT_TRUE(s.ws->getShutdownHandler()->isClosing());
    advance(1);
    EXPECT_FALSE(s.ws->getShutdownHandler()->isClosing());
    for (int i = 0; i < 10 && !watch.expired(); ++i) advance(1);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(user->masks.empty());
}

// A close with nothing waiting closes at once, registered or not.
TEST_F(JWebSocketFilterClockTest, CloseWithNothingWaitingClosesAtOnce) {
    for (bool registered : {false, true}) {
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        auto user = std::make_shared<vrtest::RecordingSocketEvent>();
        if (registered) {
            ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, user).getCode());
        }
        size_t written = 0;
        ASSERT_EQ(VrError::eNoError, s.pair.socket->write(reinterpret_cast<const uint8_t*>("last"), 4, written).getCode());
        s.pair.socket->close();
        EXPECT_FALSE(s.ws->getShutdownHandler()->isClosing()) << registered;
        EXPECT_EQ(-1, s.pair.socket->getDescriptor()) << registered;
        std::vector<vrtest::WsFrame> frames = s.serverGot();
        ASSERT_EQ(2u, frames.size()) << registered;
        EXPECT_EQ("last", frames[0].payload);
        EXPECT_EQ(std::string("\x03\xe8"), frames[1].payload);
    }
}

// A close while the server is still sending, the socket dropped at the close: the descriptor
// stays open with our sending side shut, and what arrives is read and dropped, until the
// server's end, or for the 10 s that began when our close frame went (after a violation, the
// frame the violation sent). The descriptor is never closed on unread input: the server sees
// our end, not a reset.
TEST_F(JWebSocketFilterClockTest, CloseWhileTheServerSendsReadsOnUntilItsEnd) {
    struct Case {
        const char* name;
        bool violation;     // the server's frame breaks the protocol; the reader meets it first
        bool serverCloses;  // else the timer ends it
    };
    for (const Case& k : {Case{"server closes", false, true}, Case{"server never closes", false, false},
                          Case{"after a violation", true, false}}) {
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        auto user = std::make_shared<vrtest::RecordingSocketEvent>();
        ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, user).getCode());
        s.send(frame(2, true, "early") + (k.violation ? std::string("\xc2\x01" "a") + frame(2, true, "after") : ""));
        struct pollfd p = {s.pair.socket->getDescriptor(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 2000)) << k.name;
        usleep(20000);
        std::string got;
        if (k.violation) {
            ASSERT_EQ(VrError::eNoError, s.readNow(got).getCode()) << k.name;
            EXPECT_EQ(VrError::eBadProtocol, s.readNow(got).getCode()) << k.name;
            std::vector<vrtest::WsFrame> frames = s.serverGot(50, true);
            ASSERT_EQ(1u, frames.size()) << k.name;
            EXPECT_EQ(std::string("\x03\xea"), frames[0].payload) << k.name;
            advance(4000);
            // The server sends on, unread: the reader took what came with the violation.
            s.send(frame(2, true, "more"));
            ASSERT_EQ(1, ::poll(&p, 1, 2000)) << k.name;
            usleep(20000);
        } else {
            size_t written = 0;
            ASSERT_EQ(VrError::eNoError,
                      s.pair.socket->write(reinterpret_cast<const uint8_t*>("last"), 4, written).getCode())
                << k.name;
        }
        const size_t events = user->masks.size();
        s.pair.socket->close();
        EXPECT_TRUE(s.ws->getShutdownHandler()->isDraining()) << k.name;
        EXPECT_NE(-1, s.pair.socket->getDescriptor()) << k.name;
        std::weak_ptr<JSocket> watch = s.pair.socket;
        s.pair.socket.reset();
        if (!k.violation) {
            // Our message and close frame, then the end of our sending side.
            std::vector<vrtest::WsFrame> frames = s.serverGot(50, true);
            ASSERT_EQ(2u, frames.size()) << k.name;
            EXPECT_EQ("last", frames[0].payload) << k.name;
            EXPECT_EQ(std::string("\x03\xe8"), frames[1].payload) << k.name;
        }
        char byte = 0;
        EXPECT_EQ(0, ::recv(s.pair.far, &byte, 1, MSG_DONTWAIT)) << k.name;
        // More than one event takes.
        s.send(frame(2, true, std::string(40000, 'm')) + frame(2, true, std::string(40000, 'n')));
        if (k.serverCloses) {
            ::shutdown(s.pair.far, SHUT_WR);
            for (int i = 0; i < 200 && !watch.expired(); ++i) advance(5);
        } else {
            advance(k.violation ? 5990 : 9990);
            for (int i = 0; i < 9; ++i) advance(1);
            ASSERT_FALSE(watch.expired()) << k.name;
            EXPECT_TRUE(s.ws->getShutdownHandler()->isDraining()) << k.name;
            advance(1);
            EXPECT_FALSE(s.ws->getShutdownHandler()->isClosing()) << k.name;
            for (int i = 0; i < 10 && !watch.expired(); ++i) advance(1);
        }
        EXPECT_TRUE(watch.expired()) << k.name;
        EXPECT_EQ(events, user->masks.size()) << k.name;
        // Closed on nothing unread: an end, not a reset.
        errno = 0;
        EXPECT_EQ(0, ::recv(s.pair.far, &byte, 1, MSG_DONTWAIT)) << k.name << " errno " << errno;
    }
}

namespace {
// Reads one message per event and registers again, as a reader that takes one at a time does;
// with dropAfter set it unregisters and drops the socket from inside its event.
class OneMessageReader : public sockets::jscheduler::ISocketEvent,
                         public std::enable_shared_from_this<OneMessageReader> {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32) override {
        if (!socket) return;
        uint8_t buffer[256];
        size_t got = 0;
        VrResult r = socket->read(buffer, sizeof(buffer), got);
        if (r.getCode() == VrError::eNoError) messages.push_back(std::string(reinterpret_cast<char*>(buffer), got));
        if (dropAfter) {
            socket->monitor(scheduler, 0, std::weak_ptr<ISocketEvent>());
            socket.reset();
            return;
        }
        socket->monitor(scheduler, 2, shared_from_this());
    }
    std::shared_ptr<JSocket> socket;
    sockets::jscheduler::IScheduler* scheduler = NULL;
    bool dropAfter = false;
    std::vector<std::string> messages;
};
}  // namespace

TEST_F(JWebSocketFilterClockTest, TwoMessagesInOneSegmentBothRead) {
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    auto reader = std::make_shared<OneMessageReader>();
    reader->socket = s.pair.socket;
    reader->scheduler = &scheduler;
    ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, reader).getCode());
    s.send(frame(2, true, "first") + frame(2, true, "second"));
    for (int i = 0; i < 200 && reader->messages.size() < 2; ++i) advance(5);
    EXPECT_EQ(std::vector<std::string>({"first", "second"}), reader->messages);
}

TEST_F(JWebSocketFilterClockTest, SocketDroppedFromItsOwnEventWithTheTimerArmed) {
    auto reader = std::make_shared<OneMessageReader>();
    reader->scheduler = &scheduler;
    reader->dropAfter = true;
    std::weak_ptr<JSocket> watch;
    {
        WsSocket s(true, true);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, reader).getCode());
        EXPECT_TRUE(s.ws->getMonitor()->isTimerPending());
        reader->socket = s.pair.socket;
        watch = s.pair.socket;
        s.send(frame(2, true, "bye"));
        // The test's own reference goes; the reader's is the last but the scheduler's.
        s.pair.socket.reset();
        for (int i = 0; i < 200 && reader->messages.empty(); ++i) advance(5);
    }
    EXPECT_EQ(std::vector<std::string>({"bye"}), reader->messages);
    advance(30000);
    advance(30000);
    EXPECT_TRUE(watch.expired());
}

namespace {
// Reads until the socket has nothing more for now.
class DrainingReader : public sockets::jscheduler::ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32) override {
        uint8_t buffer[4096];
        size_t got = 0;
        while (socket->read(buffer, sizeof(buffer), got).getCode() == VrError::eNoError) ++messages;
        ++events;
    }
    int events = 0;
    int messages = 0;
};

// Runs every 20 ms and keeps the worst lateness.
class LatenessProbe : public sockets::jscheduler::ISchedulerTask, public std::enable_shared_from_this<LatenessProbe> {
public:
    void arm(sockets::jscheduler::IScheduler* scheduler) {
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        scheduler->addTimedTask(shared_from_this(), 20);
    }
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override {
        auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - due).count();
        if (late > worst) worst = late;
        ++runs;
        arm(scheduler);
    }
    std::chrono::steady_clock::time_point due;
    long worst = 0;
    int runs = 0;
};
}  // namespace

TEST(JWebSocketFilter, PingFloodLeavesTheSchedulerOnTime) {
    JScheduler scheduler;
    WsSocket s(true, true);
    ASSERT_TRUE(s.ok());
    auto reader = std::make_shared<DrainingReader>();
    ASSERT_EQ(VrError::eNoError, s.pair.socket->monitor(&scheduler, 2, reader).getCode());
    std::atomic<bool> stop{false};
    std::thread sender([&s, &stop]() {
        std::string flood;
        for (int i = 0; i < 32768; ++i) flood += frame(9, true, "");
        while (!stop.load())
            if (!vrtest::sendAll(s.pair.far, flood)) break;
    });
    auto probe = std::make_shared<LatenessProbe>();
    probe->arm(&scheduler);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) scheduler.runOnce(5);
    stop = true;
    ::shutdown(s.pair.far, SHUT_RDWR);
    sender.join();
    scheduler.cancelTask(probe);
    EXPECT_GT(reader->events, 10);
    EXPECT_GT(probe->runs, 20);  // about 90 on an idle machine
    // Answering every ping of a read made timers about 350 ms late; the bound leaves room for a
    // loaded machine and a sanitizer build.
    EXPECT_LT(probe->worst, 150) << "a timed task waited " << probe->worst << " ms";
}
