/*
 * Checks a socket class over real loopback connections: connecting, reading, line reading with its
 * read-ahead buffer, writing, time-outs, closing and event reporting. The parameterised tests run
 * for IPv4 and IPv6 and talk to a far descriptor that they drive directly or to an echo server;
 * the remaining tests cover address records, options, monitors, pushed filters and scheduler
 * events. Data passes from the descriptor through any pushed filters into the read-ahead, which
 * line reads and plain reads share, so bytes left by one call are served by the next. An eTimeout
 * answer often means "nothing at this moment" and not a failure, which is why helpers and loops
 * retry on it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IScheduler.h"
#include "ISocketEvent.h"
#include "JScheduler.h"
#include "JSocket.h"
#include "JSocketTestPeer.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;
using vrtest::connectedSocket;
using vrtest::LoopbackListener;

namespace {

std::string msg(const VrResult& r) { return r.getMessage(); }
bool contains(const VrResult& r, const std::string& part) { return msg(r).find(part) != std::string::npos; }

// Builds the system-error part of a message from the running platform's own strerror text and
// error number, so the expectations do not fix either one.
std::string systemPart(int err) { return std::string(strerror(err)) + ", err=" + std::to_string(err); }

typedef vrtest::SocketPair Pair;

// readLine, waiting for data while it answers 2024.
VrResult readLineWaiting(JSocket& s, char* buffer, size_t size, size_t& consumed, bool* end) {
    // Answers other than eTimeout go straight back to the caller, errors included. The bound of
    // 500 rounds makes a test fail instead of hang when the data never comes.
    for (int i = 0; i < 500; ++i) {
        VrResult r = s.readLine(buffer, size, consumed, end);
        if (r.getCode() != VrError::eTimeout) return r;
        (void)s.waitForData(20);
    }
    return VrResult(VrError::eTimeout);
}

// Returns at the first read that does not answer eTimeout, so `got` may be less than `size`; a
// caller that needs a fixed amount has to loop.
VrResult readWaiting(JSocket& s, uint8_t* buffer, size_t size, size_t& got) {
    for (int i = 0; i < 500; ++i) {
        VrResult r = s.read(buffer, size, got);
        if (r.getCode() != VrError::eTimeout) return r;
        (void)s.waitForData(20);
    }
    return VrResult(VrError::eTimeout);
}

class JSocketFamilies : public ::testing::TestWithParam<int> {
protected:
    // A skip in SetUp keeps the test body from running, so a host without IPv6 reports these cases
    // as skipped and not as failed.
    void SetUp() override {
        if (!vrtest::haveLoopback(GetParam())) GTEST_SKIP() << "no loopback address of this family here";
    }
};

}  // namespace

// Writes and reads take turns on one thread. Sending everything first could lock up: the echoes
// would fill the buffers on the way back, the server would stop reading, and the writes would find
// no more room.
TEST_P(JSocketFamilies, EchoesOneMebibyteWithoutWaiting) {
    vrtest::EchoServer server(GetParam());
    ASSERT_TRUE(server.ok());
    auto socket = connectedSocket(server.address(), -1);
    ASSERT_TRUE(socket);

    std::vector<uint8_t> data(1 << 20);
    // The low byte of `i * 131` repeats after 256 positions; the shifted part changes it every
    // 512. Index 1 gives 131 and index 513 gives 130, so a lost or repeated block shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    std::vector<uint8_t> back(data.size());
    size_t sent = 0, received = 0;
    while (received < data.size()) {
        bool progress = false;
        if (sent < data.size()) {
            size_t written = 0;
            VrResult w = socket->write(data.data() + sent, data.size() - sent, written);
            ASSERT_TRUE(w.getCode() == VrError::eNoError || w.getCode() == VrError::eTimeout) << msg(w);
            // Without waiting, eTimeout means that no byte was taken. A write that takes some of
            // the data answers success with a smaller count.
            if (w.getCode() == VrError::eTimeout) {
                EXPECT_EQ(written, 0u);
            }
            sent += written;
            progress |= written > 0;
        }
        size_t got = 0;
        VrResult r = socket->read(back.data() + received, back.size() - received, got);
        ASSERT_TRUE(r.getCode() == VrError::eNoError || r.getCode() == VrError::eTimeout) << msg(r);
        received += got;
        progress |= got > 0;
        // Waits only when neither direction moved, which avoids spinning without slowing down a
        // transfer that is under way.
        if (!progress) (void)socket->waitForData(50);
    }
    // Compared as a plain bool, so a mismatch does not print a mebibyte of bytes as EXPECT_EQ
    // would try to.
    EXPECT_TRUE(data == back);
    socket->close();
    EXPECT_EQ(socket->getDescriptor(), -1);
}

// A row gives the bytes sent and the answers of successive readLine calls. CR belongs to the line
// ending only directly before LF or at the end of data: "a\rb\r\n" keeps its inner CR, while
// "end\r" before the close yields "end".
TEST_P(JSocketFamilies, ReadLineTable) {
    struct Case {
        std::string sent;
        // Includes the closing zero byte: 8 is enough for "1234567" but not for "12345678".
        size_t bufferSize;
        // Shuts down the peer's sending side, which turns an unterminated tail into a last line;
        // without it the call would go on answering eTimeout.
        bool closeAfter;
        std::vector<std::pair<VrResultCode, std::string>> lines;  // code and line per call
        // Bytes taken per call, line ending included, so "abc\r\n" counts 5. For a line that
        // outgrows the read-ahead the count is 4096, even where 10002 bytes are dropped before
        // "ok" is reached.
        std::vector<size_t> consumed;
    } cases[] = {
        {"abc\r\n", 4095, false, {{VrError::eNoError, "abc"}}, {5}},
        {"abc\n", 4095, false, {{VrError::eNoError, "abc"}}, {4}},
        {"\r\n", 4095, false, {{VrError::eNoError, ""}}, {2}},
        {"a\rb\r\n", 4095, false, {{VrError::eNoError, "a\rb"}}, {5}},
        {"one\ntwo\r\nthree\n", 4095, false,
         {{VrError::eNoError, "one"}, {VrError::eNoError, "two"}, {VrError::eNoError, "three"}}, {4, 5, 6}},
        // End of data: the unterminated last line, then 2014 with nothing consumed.
        {"last", 4095, true, {{VrError::eNoError, "last"}, {VrError::eEnd, ""}}, {4, 0}},
        {"x\nend\r", 4095, true, {{VrError::eNoError, "x"}, {VrError::eNoError, "end"}, {VrError::eEnd, ""}},
         {2, 4, 0}},
        {"", 4095, true, {{VrError::eEnd, ""}}, {0}},
        // Exactly the caller's room, then one byte more (refused whole, next line intact).
        {"1234567\nok\n", 8, false, {{VrError::eNoError, "1234567"}, {VrError::eNoError, "ok"}}, {8, 3}},
        {"12345678\r\nok\n", 8, false, {{VrError::eTooLong, ""}, {VrError::eNoError, "ok"}}, {10, 3}},
        // 4095 bytes and LF fill the read-ahead exactly.
        {std::string(4095, 'a') + "\nok\n", 4096, false,
         {{VrError::eNoError, std::string(4095, 'a')}, {VrError::eNoError, "ok"}}, {4096, 3}},
        // A line longer than the read-ahead is refused and dropped through its LF.
        {std::string(4096, 'b') + "\nok\n", 4096, false, {{VrError::eTooLong, ""}, {VrError::eNoError, "ok"}},
         {4096, 3}},
        {std::string(10000, 'c') + "\r\nok\n", 65536, false,
         {{VrError::eTooLong, ""}, {VrError::eNoError, "ok"}}, {4096, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 20) + " size " + std::to_string(c.sent.size()));
        // A new connection per row keeps bytes left over from one row out of the next.
        Pair pair(GetParam());
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(vrtest::sendAll(pair.far, c.sent));
        if (c.closeAfter) ::shutdown(pair.far, SHUT_WR);
        std::vector<char> buffer(c.bufferSize);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // Starts at a value no row expects, so a call that leaves the count untouched is
            // noticed.
            size_t consumed = 99;
            bool end = true;
            VrResult r = readLineWaiting(*pair.socket, buffer.data(), buffer.size(), consumed, &end);
            EXPECT_EQ(r.getCode(), c.lines[i].first) << "line " << i << ": " << msg(r);
            if (r.getCode() == VrError::eNoError) {
                EXPECT_EQ(std::string(buffer.data()), c.lines[i].second);
            } else {
                // Without a line the buffer must hold an empty string, so text from an earlier
                // call cannot be mistaken for a new line.
                EXPECT_EQ(buffer[0], '\0');
            }
            EXPECT_EQ(consumed, c.consumed[i]) << "line " << i;
            if (c.closeAfter && i + 1 == c.lines.size()) {
                EXPECT_TRUE(end);
            }
        }
    }
}

TEST_P(JSocketFamilies, ReadLineWithoutLineFeedWaits) {
    Pair pair(GetParam());
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(vrtest::sendAll(pair.far, "abc"));
    ASSERT_EQ(pair.socket->waitForData(2000).getCode(), VrError::eNoError);
    char line[64];
    size_t consumed = 7;
    bool end = true;
    // Repeating the call shows that a fruitless attempt consumes nothing and leaves the partial
    // line in place.
    for (int i = 0; i < 3; ++i) {
        VrResult r = pair.socket->readLine(line, sizeof(line), consumed, &end);
        EXPECT_EQ(r.getCode(), VrError::eTimeout);
        EXPECT_EQ(consumed, 0u);
        EXPECT_FALSE(end);
    }
    // The partial line stays buffered for the next call.
    EXPECT_EQ(pair.socket->getReadAheadCount(), 3u);
    ASSERT_TRUE(vrtest::sendAll(pair.far, "def\r\nrest"));
    ASSERT_EQ(readLineWaiting(*pair.socket, line, sizeof(line), consumed, &end).getCode(), VrError::eNoError);
    EXPECT_STREQ(line, "abcdef");
    // The count covers both arrivals: 3 bytes already buffered, 3 new ones, and CR LF.
    EXPECT_EQ(consumed, 8u);
    // Bytes read ahead are served to plain reads first.
    uint8_t bytes[16];
    size_t got = 0;
    ASSERT_EQ(readWaiting(*pair.socket, bytes, sizeof(bytes), got).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "rest");
}

// What a sender looks for before each write: bytes taken without waiting land in the line reader,
// where the next line or plain read gets them; then the end, which stays to be read.
TEST_P(JSocketFamilies, WaitingInputIsTakenForTheNextReadsWithoutWaiting) {
    Pair pair(GetParam());
    ASSERT_TRUE(pair.ok());
    size_t held = 9;
    EXPECT_EQ(VrError::eTimeout, pair.socket->takeWaitingInput(held).getCode());
    EXPECT_EQ(0u, held);
    ASSERT_TRUE(vrtest::sendAll(pair.far, "HTTP/1.1 200 OK\r\nX"));
    ASSERT_EQ(pair.socket->waitForData(2000).getCode(), VrError::eNoError);
    EXPECT_EQ(VrError::eNoError, pair.socket->takeWaitingInput(held).getCode());
    // 15 characters of the status line, CR LF, and the "X" make 18.
    EXPECT_EQ(18u, held);
    // `held` is the total waiting in the line reader, not what this call added, so it stays at 18
    // when nothing new has come.
    EXPECT_EQ(VrError::eTimeout, pair.socket->takeWaitingInput(held).getCode());
    EXPECT_EQ(18u, held);
    ::close(pair.far);
    pair.far = -1;
    ASSERT_EQ(pair.socket->waitForData(2000).getCode(), VrError::eNoError);
    // Meeting the end does not discard the 18 held bytes. The calls below get the line, then "X",
    // and only then eEnd.
    EXPECT_EQ(VrError::eEnd, pair.socket->takeWaitingInput(held).getCode());
    char line[64];
    size_t consumed = 0;
    ASSERT_EQ(VrError::eNoError, pair.socket->readLine(line, sizeof(line), consumed, NULL).getCode());
    EXPECT_STREQ("HTTP/1.1 200 OK", line);
    uint8_t bytes[8];
    size_t got = 0;
    EXPECT_EQ(VrError::eNoError, pair.socket->read(bytes, sizeof(bytes), got).getCode());
    EXPECT_EQ("X", std::string(reinterpret_cast<char*>(bytes), got));
    EXPECT_EQ(VrError::eEnd, pair.socket->read(bytes, sizeof(bytes), got).getCode());
}

TEST_P(JSocketFamilies, PeerCloseEndsTheStream) {
    Pair pair(GetParam());
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(vrtest::sendAll(pair.far, "bye"));
    ::close(pair.far);
    // The system may hand this number to another descriptor after the close, so it must not be
    // kept as the far end.
    pair.far = -1;
    uint8_t buffer[16];
    size_t got = 0;
    ASSERT_EQ(readWaiting(*pair.socket, buffer, sizeof(buffer), got).getCode(), VrError::eNoError);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(readWaiting(*pair.socket, buffer, sizeof(buffer), got).getCode(), VrError::eEnd);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(pair.socket->isEndOfStream());
    // Every later read ends at once, without a system call.
    EXPECT_EQ(pair.socket->read(buffer, sizeof(buffer), got).getCode(), VrError::eEnd);
}

TEST_P(JSocketFamilies, ResetOnRead) {
    Pair pair(GetParam());
    ASSERT_TRUE(pair.ok());
    vrtest::resetConnection(pair.far);
    pair.far = -1;
    uint8_t buffer[16];
    size_t got = 0;
    // Waits until the reset has arrived; reading earlier could just answer eTimeout.
    ASSERT_EQ(pair.socket->waitForData(2000).getCode(), VrError::eNoError);
    VrResult r = pair.socket->read(buffer, sizeof(buffer), got);
    EXPECT_EQ(r.getCode(), VrError::eIOError);
    // rfind with position 0 matches only at the start, so this is a prefix check. It stops after
    // the source file name and the colon, which leaves open what follows them.
    EXPECT_EQ(msg(r).rfind(systemPart(ECONNRESET) + " in , jsocket.cpp:", 0), 0u) << msg(r);
}

TEST_P(JSocketFamilies, ResetOnWrite) {
    Pair pair(GetParam());
    ASSERT_TRUE(pair.ok());
    vrtest::resetConnection(pair.far);
    pair.far = -1;
    // Without this wait the write could go out before the reset arrives, and succeed.
    ASSERT_EQ(pair.socket->waitForData(2000).getCode(), VrError::eNoError);
    size_t written = 5;
    const uint8_t data[4] = {1, 2, 3, 4};
    VrResult r = pair.socket->write(data, sizeof(data), written);
    // The same reset that a read reports as eIOError is reported by a write as eUserCanceled, so
    // code that tells the two apart depends on which call met it.
    EXPECT_EQ(r.getCode(), VrError::eUserCanceled) << msg(r);
    EXPECT_TRUE(contains(r, "Connection reset by peer")) << msg(r);
    EXPECT_EQ(written, 0u);
}

TEST_P(JSocketFamilies, PeerThatNeverReadsFillsThenRefuses) {
    Pair pair(GetParam(), -1, 4096);
    ASSERT_TRUE(pair.ok());
    // A small send buffer fills after little data and keeps the loop below short.
    pair.socket->setOption(JSocket::eOptionSendBuffer, 4096);
    std::vector<uint8_t> block(256 * 1024, 0x5a);
    size_t total = 0;
    bool partial = false;
    VrResult r;
    // Writes until one is refused. The bound stops a socket that never refuses: it would take all
    // 1000 blocks, which the last check rules out.
    for (int i = 0; i < 1000; ++i) {
        size_t written = 0;
        r = pair.socket->write(block.data(), block.size(), written);
        if (r.getCode() != VrError::eNoError) {
            EXPECT_EQ(written, 0u);
            break;
        }
        EXPECT_GT(written, 0u);
        // The buffers fill up in the middle of a block at some point, and that write must answer
        // success with the smaller count, not eTimeout.
        if (written < block.size()) partial = true;
        total += written;
    }
    EXPECT_EQ(r.getCode(), VrError::eTimeout) << msg(r);
    EXPECT_TRUE(partial);
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, block.size() * 1000);
}

TEST_P(JSocketFamilies, WriteTimeOutIsOneDeadlineForTheWholeCall) {
    Pair pair(GetParam(), 300, 4096);
    ASSERT_TRUE(pair.ok());
    pair.socket->setOption(JSocket::eOptionSendBuffer, 4096);
    // A reader that keeps taking a little, so every single wait for room succeeds.
    std::atomic<bool> stop{false};
    // Takes at most 512 bytes per round with a 5 ms pause, about 100 KB a second. At that pace 16
    // MiB would need over two and a half minutes, so the write cannot finish within its time.
    std::thread trickle([&]() {
        char buffer[512];
        while (!stop.load()) {
            struct pollfd p = {pair.far, POLLIN, 0};
            // The short poll lets the thread notice `stop` soon, where a bare recv could block
            // after the writer has given up.
            if (::poll(&p, 1, 10) == 1 && ::recv(pair.far, buffer, sizeof(buffer), 0) <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<uint8_t> block(16 * 1024 * 1024, 0x33);
    size_t written = 0;
    // A steady clock keeps the measured time right when the system time is changed during the run.
    auto start = std::chrono::steady_clock::now();
    VrResult r = pair.socket->write(block.data(), block.size(), written);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The thread uses `stop` and `pair` by reference and must be joined before they go. No ASSERT
    // may stand between its start and this join: an early return would destroy a joinable
    // std::thread, which ends the program.
    stop = true;
    trickle.join();
    EXPECT_EQ(r.getCode(), VrError::eTimeout) << msg(r);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    // The call fails, yet the bytes that went out are still reported, with the same figure in
    // `written` and in the message.
    std::string expected = "Timed out while sending, " + std::to_string(written) + " of " +
                           std::to_string(block.size()) + " bytes sent";
    EXPECT_TRUE(contains(r, expected)) << msg(r);
    // Fresh time-outs after each wait would keep it going for minutes.
    EXPECT_LT(elapsed.count(), 5000);
}

TEST_P(JSocketFamilies, ConnectRefused) {
    // Held, not listening: refused, and no other socket can take it meanwhile.
    vrtest::ReservedPort closed(GetParam());
    sockaddr_storage address = vrtest::loopbackAddress(GetParam(), closed.port());
    for (vrint32 timeout : {5000, 0}) {
        // Each round needs a socket of its own: create() refuses one that is already open, and
        // POSIX leaves the state of a socket unspecified after a failed connect.
        JSocket socket;
        ASSERT_EQ(socket.create(GetParam(), true).getCode(), VrError::eNoError);
        VrResult r = socket.connect(address, timeout);
        EXPECT_EQ(r.getCode(), VrNetworkError::eConnectError) << msg(r);
        // The system text may or may not be followed by a closing bracket before the source
        // position; both forms are accepted.
        EXPECT_TRUE(contains(r, systemPart(ECONNREFUSED) + "] in , jsocket.cpp:") ||
                    contains(r, systemPart(ECONNREFUSED) + " in , jsocket.cpp:"))
            << msg(r);
    }
}

TEST_P(JSocketFamilies, ConnectWithoutWaitingCompletesLater) {
    LoopbackListener listener(GetParam());
    ASSERT_TRUE(listener.ok());
    auto socket = std::make_shared<JSocket>();
    ASSERT_EQ(socket->create(GetParam(), true).getCode(), VrError::eNoError);
    // On loopback a connect that does not wait may be complete at once or still be under way, so
    // the test takes either answer. An eTimeout here leaves the attempt running, which
    // isConnectPending() then tells.
    VrResult r = socket->connect(listener.address(), -1);
    if (r.getCode() == VrError::eTimeout) {
        EXPECT_TRUE(contains(r, "connect timed out"));
        EXPECT_TRUE(socket->isConnectPending());
        EXPECT_EQ(socket->waitConnected(5000).getCode(), VrError::eNoError);
        // Settles the attempt after the wait has succeeded; from then on it no longer counts as
        // pending.
        socket->_finishConnect();
        EXPECT_FALSE(socket->isConnectPending());
    } else {
        EXPECT_EQ(r.getCode(), VrError::eNoError) << msg(r);
    }
    // The kernel completes the handshake for a listening socket by itself, so the client can be
    // connected before accept is called.
    int far = listener.accept();
    ASSERT_GE(far, 0);
    ::close(far);
}

TEST_P(JSocketFamilies, AddressHelpers) {
    sockaddr_storage address = vrtest::loopbackAddress(GetParam(), 8443);
    EXPECT_EQ(getSockAddrFamily(address), GetParam());
    EXPECT_EQ(getSockAddrPort(address), 8443);
    // These are the sizes of sockaddr_in and sockaddr_in6, the length that belongs to the family
    // and not that of the whole storage record.
    EXPECT_EQ(getSockAddrLength(address), GetParam() == AF_INET ? 16u : 28u);
    EXPECT_STREQ(sockAddrToString(address).c_str(), GetParam() == AF_INET ? "127.0.0.1" : "::1");
}

// The name function gives the cases the suffixes v4 and v6 in place of an index. GoogleTest needs
// these names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Loopback, JSocketFamilies, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == AF_INET ? std::string("v4") : std::string("v6");
                         });

TEST(JSocket, SockAddrRecords) {
    sockaddr_storage a;
    // Filled with ones first, so that any byte clearSockAddr leaves alone is found by the loop
    // below.
    memset(&a, 0xff, sizeof(a));
    clearSockAddr(a);
    for (size_t i = 0; i < sizeof(a); ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&a)[i], 0);
    // With no known family the length falls back to the full storage record, and the port reads as
    // 0.
    EXPECT_EQ(getSockAddrLength(a), 128u);
    EXPECT_EQ(getSockAddrPort(a), 0);
    EXPECT_STREQ(sockAddrToString(a).c_str(), "<unknown>");

    IPV4 v4 = 0;
    ASSERT_EQ(JDnsUtil::parseIpv4Address("192.0.2.1", v4).getCode(), VrError::eNoError);
    makeSockAddrIpv4(a, v4, 443);
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_port, htons(443));
    // The parsed value is compared byte for byte with the record, so `v4` is already in network
    // byte order; the port is given in host order and converted.
    EXPECT_EQ(memcmp(&in->sin_addr, &v4, 4), 0);
    EXPECT_STREQ(sockAddrToString(a).c_str(), "192.0.2.1");

    IPV6 v6;
    ASSERT_EQ(JDnsUtil::parseIpv6Address("2001:db8::7", v6).getCode(), VrError::eNoError);
    // The record still holds the IPv4 address from before. In sockaddr_in6 the flow information
    // lies where that address was, so the zero checks below show that the old bytes are cleared.
    makeSockAddrIpv6(a, v6, 80);
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_port, htons(80));
    EXPECT_EQ(in6->sin6_flowinfo, 0u);
    EXPECT_EQ(in6->sin6_scope_id, 0u);
    EXPECT_EQ(getSockAddrPort(a), 80);
    EXPECT_STREQ(sockAddrToString(a).c_str(), "2001:db8::7");
}

TEST(JSocket, Options) {
    JSocket socket;
    ASSERT_EQ(socket.create(AF_INET, true).getCode(), VrError::eNoError);
    // -1 stands for lingering switched off, both when read and when set.
    EXPECT_EQ(socket.getOption(JSocket::eOptionLinger), -1);
    socket.setOption(JSocket::eOptionLinger, 5);
    EXPECT_EQ(socket.getOption(JSocket::eOptionLinger), 5);
    socket.setOption(JSocket::eOptionLinger, -1);
    EXPECT_EQ(socket.getOption(JSocket::eOptionLinger), -1);
    socket.setOption(JSocket::eOptionNoDelay, 1);
    // Compared with 0 and not with 1, because a system may report a switched-on option as some
    // other nonzero value.
    EXPECT_NE(socket.getOption(JSocket::eOptionNoDelay), 0);
    socket.setOption(JSocket::eOptionKeepAlive, 1);
    EXPECT_NE(socket.getOption(JSocket::eOptionKeepAlive), 0);
    socket.setOption(JSocket::eOptionReuseAddr, 1);
    EXPECT_NE(socket.getOption(JSocket::eOptionReuseAddr), 0);
    EXPECT_EQ(socket.getOption(JSocket::eOptionIoTimeout), 0);
    socket.setOption(JSocket::eOptionIoTimeout, -1);
    EXPECT_EQ(socket.getOption(JSocket::eOptionIoTimeout), -1);
    EXPECT_EQ(socket.getOption(JSocket::eOptionError), 0);
    // An option number the class does not know is ignored when set and reads as 0, without an
    // error.
    socket.setOption(42, 1);
    EXPECT_EQ(socket.getOption(42), 0);
    EXPECT_EQ(socket.getOption(0), 0);
    socket.addFlags(0x10);
    socket.addFlags(0x01);
    // addFlags adds to what is set already: 0x10 and then 0x01 give 0x11.
    EXPECT_EQ(socket.getFlags(), 0x11u);
}

// A socket that was never created acts like a closed one. The codes differ by call: read gives
// eSocketError, write gives eIOError, and the waits give eEnd.
TEST(JSocket, ClosedSocket) {
    JSocket socket;
    uint8_t buffer[8] = {0};
    size_t n = 3;
    VrResult r = socket.read(buffer, sizeof(buffer), n);
    EXPECT_EQ(r.getCode(), VrNetworkError::eSocketError);
    EXPECT_TRUE(contains(r, "Socket closed"));
    EXPECT_EQ(n, 0u);
    r = socket.write(buffer, sizeof(buffer), n);
    EXPECT_EQ(r.getCode(), VrError::eIOError);
    EXPECT_TRUE(contains(r, "Socket closed["));
    EXPECT_EQ(socket.waitForData(0).getCode(), VrError::eEnd);
    EXPECT_EQ(socket._waitWritable(-1).getCode(), VrError::eEnd);
    socket.close();
    socket.close();
    EXPECT_EQ(socket.create(AF_INET, true).getCode(), VrError::eNoError);
    // Creating again on an open socket is refused, whereas the create before it succeeds after two
    // closes.
    EXPECT_EQ(socket.create(AF_INET, true).getCode(), VrError::eBadState);
}

TEST(JSocket, TimeOutConventionOfWaits) {
    Pair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair.socket->_waitReadable(-1).getCode(), VrError::eTimeout);
    EXPECT_EQ(pair.socket->_waitReadable(-2).getCode(), VrError::eTimeout);
    EXPECT_EQ(pair.socket->_waitReadable(30).getCode(), VrError::eTimeout);
    EXPECT_EQ(pair.socket->_waitWritable(-1).getCode(), VrError::eNoError);
    // The line before shows that there is room to write, so a time-out of -5 answers eTimeout
    // whatever the state of the socket, while -1 looks at it once.
    EXPECT_EQ(pair.socket->_waitWritable(-5).getCode(), VrError::eTimeout);
    ASSERT_TRUE(vrtest::sendAll(pair.far, "x"));
    EXPECT_EQ(pair.socket->_waitReadable(0).getCode(), VrError::eNoError);
    size_t written = 9;
    // A write of no bytes answers eTimeout and not success, so a caller with nothing left to send
    // should not make the call.
    EXPECT_EQ(pair.socket->write(reinterpret_cast<const uint8_t*>("x"), 0, written).getCode(), VrError::eTimeout);
    EXPECT_EQ(written, 0u);
}

TEST(JSocket, DescriptorZeroIsASocket) {
    // With standard input closed the next socket gets descriptor 0, which is open, not closed.
    vrtest::EchoServer server(AF_INET);
    ASSERT_TRUE(server.ok());
    // Keeps a copy of standard input to put back at the end. POSIX hands out the lowest free
    // number, so the next descriptor opened after the close is 0.
    int saved = ::dup(0);
    ::close(0);
    auto socket = std::make_shared<JSocket>();
    VrResult created = socket->create(AF_INET, true);
    ASSERT_EQ(created.getCode(), VrError::eNoError);
    ASSERT_EQ(socket->getDescriptor(), 0);
    ASSERT_EQ(socket->connect(server.address(), 5000).getCode(), VrError::eNoError);
    socket->setOption(JSocket::eOptionIoTimeout, 2000);
    size_t n = 0;
    ASSERT_EQ(socket->write(reinterpret_cast<const uint8_t*>("zero"), 4, n).getCode(), VrError::eNoError);
    uint8_t back[8];
    ASSERT_EQ(socket->read(back, 4, n).getCode(), VrError::eNoError);
    // A read may return fewer than the 4 bytes asked for, so only the part that came is compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), std::string("zero").substr(0, n));
    socket->close();
    EXPECT_EQ(socket->getDescriptor(), -1);
    // dup gives -1 if standard input was closed to begin with, and then there is nothing to put
    // back.
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    }
}

namespace {

// Turns each callback into one text entry in order of arrival, so a test can compare both the
// sequence and the bytes.
class RecordingMonitor : public ISocketEventMonitor {
public:
    void onSocketCreated(JSocket&) override { events.push_back("created"); }
    void onConnecting(const sockaddr_storage& a) override {
        events.push_back("connecting " + std::string(sockAddrToString(a).c_str()));
    }
    void onConnected() override { events.push_back("connected"); }
    void onClosed() override { events.push_back("closed"); }
    void onDataWritten(const uint8_t* d, size_t n) override {
        events.push_back("written " + std::string(reinterpret_cast<const char*>(d), n));
    }
    void onDataRead(const uint8_t* d, size_t n) override {
        events.push_back("read " + std::string(reinterpret_cast<const char*>(d), n));
    }
    void onWriteError(int e, const VrString&) override { events.push_back("write error " + std::to_string(e)); }
    void onReadError(int e, const VrString&) override { events.push_back("read error " + std::to_string(e)); }
    std::vector<std::string> events;
};

// A filter above everything that records what it sees.
class PassFilter : public JSocketFilter {
public:
    VrResult write(const uint8_t* d, size_t n, size_t& w) override { return _next->write(d, n, w); }
    VrResult read(uint8_t* b, size_t n, size_t& r) override {
        VrResult res = _next->read(b, n, r);
        // Records whatever count the level below set, before the code is looked at, so `r` has to
        // be valid on failure as well.
        seen.append(reinterpret_cast<char*>(b), r);
        return res;
    }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }
    std::string seen;
};

// Only monitorSocket does anything: it keeps the socket and the mask it was given and returns
// `answer`, which a test can replace with an error.
class RecordingScheduler : public IScheduler {
public:
    void addTimedTask(const ISchedulerTaskPtr&, vruint32) override {}
    void addPeriodicTask(const ISchedulerTaskPtr&, vruint32) override {}
    void addTriggeredTask(const ISchedulerTaskPtr&, const std::shared_ptr<VrEvent>&) override {}
    void postTask(const ISchedulerTaskPtr&) override {}
    void cancelTask(const ISchedulerTaskPtr&) override {}
    void runInterThreadTask(const std::shared_ptr<JInterThreadTask>&) override {}
    void cancelInterThreadTask(const std::shared_ptr<JInterThreadTask>&) override {}
    void runDetachedTask(const std::shared_ptr<VrTask>&) override {}
    void runOnce(vruint32) override {}
    VrResult monitorSocket(const std::shared_ptr<JSocket>& s, vruint32 mask,
                           const std::weak_ptr<ISocketEvent>&) override {
        // This is a strong reference, so the socket stays alive until it is reset or the scheduler
        // goes.
        socket = s;
        lastMask = mask;
        return answer;
    }
    std::shared_ptr<JSocket> socket;
    vruint32 lastMask = 99;
    VrResult answer = VrResult(VrError::eNoError);
};

}  // namespace

TEST(JSocket, EventMonitorSeesLifeAndTraffic) {
    vrtest::EchoServer server(AF_INET);
    ASSERT_TRUE(server.ok());
    auto monitor = std::make_shared<RecordingMonitor>();
    auto socket = std::make_shared<JSocket>();
    // Has to be set before create(), or the "created" event would have nobody to go to.
    socket->setEventMonitor(monitor);
    ASSERT_EQ(socket->create(AF_INET, true).getCode(), VrError::eNoError);
    ASSERT_EQ(socket->connect(server.address(), 5000).getCode(), VrError::eNoError);
    socket->setOption(JSocket::eOptionIoTimeout, -1);
    size_t n = 0;
    ASSERT_EQ(socket->write(reinterpret_cast<const uint8_t*>("ping"), 4, n).getCode(), VrError::eNoError);
    uint8_t back[4];
    ASSERT_EQ(readWaiting(*socket, back, 4, n).getCode(), VrError::eNoError);
    socket->close();
    socket->close();
    // Created, connecting, connected, written, at least one read, and closed. How many read
    // entries there are depends on arrival, so the closing event is looked up from the back.
    ASSERT_GE(monitor->events.size(), 6u);
    EXPECT_EQ(monitor->events[0], "created");
    EXPECT_EQ(monitor->events[1], "connecting 127.0.0.1");
    EXPECT_EQ(monitor->events[2], "connected");
    EXPECT_EQ(monitor->events[3], "written ping");
    EXPECT_EQ(monitor->events.back(), "closed");
    EXPECT_EQ(std::count(monitor->events.begin(), monitor->events.end(), "closed"), 1);
}

namespace {

// Replaces the write callback with a plain sum, which avoids copying megabytes into text entries.
class ByteCountingMonitor : public RecordingMonitor {
public:
    void onDataWritten(const uint8_t*, size_t n) override { writtenBytes += n; }
    size_t writtenBytes = 0;
};

}  // namespace

TEST(JSocket, EventMonitorSeesTheBytesOfATimedOutWrite) {
    // The peer reads nothing: the write sends what fits and times out. What went out is
    // reported, or a byte count kept from the reports falls short of the wire.
    Pair pair(AF_INET, 200, 4096);
    ASSERT_TRUE(pair.ok());
    pair.socket->setOption(JSocket::eOptionSendBuffer, 4096);
    auto monitor = std::make_shared<ByteCountingMonitor>();
    pair.socket->setEventMonitor(monitor);
    std::vector<uint8_t> block(8 * 1024 * 1024, 0x5a);
    size_t written = 0;
    VrResult r = pair.socket->write(block.data(), block.size(), written);
    EXPECT_EQ(VrError::eTimeout, r.getCode()) << msg(r);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
    // A monitor told only about successful writes would count less than `written` here, because
    // this write sends part of the block and then fails.
    EXPECT_EQ(written, monitor->writtenBytes);
}

TEST(JSocket, PushedFilterGetsTheReadAheadFirst) {
    Pair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(vrtest::sendAll(pair.far, "HTTP/1.1 200 Connection established\r\n\r\nHANDSHAKE"));
    char line[128];
    size_t consumed = 0;
    ASSERT_EQ(readLineWaiting(*pair.socket, line, sizeof(line), consumed, NULL).getCode(), VrError::eNoError);
    EXPECT_STREQ(line, "HTTP/1.1 200 Connection established");
    ASSERT_EQ(readLineWaiting(*pair.socket, line, sizeof(line), consumed, NULL).getCode(), VrError::eNoError);
    EXPECT_STREQ(line, "");
    // Depending on arrival, the handshake bytes may already sit in the read-ahead.
    auto filter = std::make_shared<PassFilter>();
    // Bytes already read ahead have left the descriptor. Pushing the filter has to hand them to
    // it, or it would miss the start of its own input.
    pair.socket->pushFilter(filter);
    EXPECT_EQ(pair.socket->getReadAheadCount(), 0u);
    ASSERT_TRUE(vrtest::sendAll(pair.far, "MORE"));
    std::string got;
    uint8_t buffer[64];
    // 13 is the length of "HANDSHAKE" and "MORE" together; the bytes may come in one read or in
    // several.
    while (got.size() < 13) {
        size_t n = 0;
        ASSERT_EQ(readWaiting(*pair.socket, buffer, sizeof(buffer), n).getCode(), VrError::eNoError);
        got.append(reinterpret_cast<char*>(buffer), n);
    }
    EXPECT_EQ(got, "HANDSHAKEMORE");
    // Shows that the bytes read ahead went through the new filter and not around it.
    EXPECT_EQ(filter->seen, "HANDSHAKEMORE");
}

TEST(JSocket, MonitorRegistersTheOwningPointer) {
    RecordingScheduler scheduler;
    // Lives on the stack, so no shared pointer owns it and monitor() has none to register. It
    // answers eNotInitialized without calling the scheduler.
    JSocket unowned;
    VrResult r = unowned.monitor(&scheduler, ISocketEvent::eReadable, std::weak_ptr<ISocketEvent>());
    EXPECT_EQ(r.getCode(), VrError::eNotInitialized);
    EXPECT_FALSE(scheduler.socket);

    auto socket = std::make_shared<JSocket>();
    socket->pushFilter(std::make_shared<PassFilter>());
    EXPECT_EQ(socket->monitor(&scheduler, ISocketEvent::eReadable | ISocketEvent::eWritable,
                              std::weak_ptr<ISocketEvent>())
                  .getCode(),
              VrError::eNoError);
    // The registration names the socket itself, although a filter sits on top of it.
    EXPECT_EQ(scheduler.socket, socket);
    EXPECT_EQ(scheduler.lastMask, 3u);
    scheduler.socket.reset();

    scheduler.answer = VrResult(VrError::eTooMany, "full");
    r = socket->monitor(&scheduler, ISocketEvent::eReadable, std::weak_ptr<ISocketEvent>());
    EXPECT_EQ(r.getCode(), VrError::eTooMany);
    // An error from the scheduler comes back with its code unchanged, and the place it passed
    // through is added on a line of its own.
    EXPECT_TRUE(contains(r, "full\n\tError returned at , jsocketfilter.cpp:")) << msg(r);
}

TEST(JSocket, ShutdownReportsWithoutClosing) {
    Pair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto monitor = std::make_shared<RecordingMonitor>();
    pair.socket->setEventMonitor(monitor);
    // Only the sending side is shut. The monitor is told "closed" at this point although the
    // descriptor stays open, so a "read" entry can still follow.
    pair.socket->shutdown(SHUT_WR);
    EXPECT_GE(pair.socket->getDescriptor(), 0);
    ASSERT_EQ(monitor->events.size(), 1u);
    EXPECT_EQ(monitor->events[0], "closed");
    EXPECT_EQ(vrtest::receiveUntilClosed(pair.far), "");
    // The other direction still works.
    ASSERT_TRUE(vrtest::sendAll(pair.far, "still"));
    uint8_t buffer[8];
    size_t n = 0;
    ASSERT_EQ(readWaiting(*pair.socket, buffer, sizeof(buffer), n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "still");
    EXPECT_EQ(monitor->events.back(), "read still");
}

TEST(JSocket, DatagramSockets) {
    JSocket a, b;
    ASSERT_EQ(a.create(AF_INET, false).getCode(), VrError::eNoError);
    ASSERT_EQ(b.create(AF_INET, false).getCode(), VrError::eNoError);
    EXPECT_FALSE(a.isStream());
    // Port 0 lets the system choose a free port for each socket; getsockname then tells which one
    // it was.
    sockaddr_storage any = vrtest::loopbackAddress(AF_INET, 0);
    ASSERT_EQ(::bind(a.getDescriptor(), reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::bind(b.getDescriptor(), reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    sockaddr_storage addressA, addressB;
    socklen_t length = sizeof(addressA);
    ::getsockname(a.getDescriptor(), reinterpret_cast<sockaddr*>(&addressA), &length);
    // getsockname overwrites the length with the size it used, so it has to be set again before
    // the second call.
    length = sizeof(addressB);
    ::getsockname(b.getDescriptor(), reinterpret_cast<sockaddr*>(&addressB), &length);
    // Connecting a datagram socket fixes its peer and sends nothing, so neither side has to be
    // waiting for the other.
    ASSERT_EQ(a.connect(addressB, 1000).getCode(), VrError::eNoError);
    ASSERT_EQ(b.connect(addressA, 1000).getCode(), VrError::eNoError);
    a.setOption(JSocket::eOptionIoTimeout, 2000);
    b.setOption(JSocket::eOptionIoTimeout, 2000);
    size_t n = 0;
    ASSERT_EQ(a.write(reinterpret_cast<const uint8_t*>("dgram"), 5, n).getCode(), VrError::eNoError);
    EXPECT_EQ(n, 5u);
    uint8_t buffer[16];
    ASSERT_EQ(b.read(buffer, sizeof(buffer), n).getCode(), VrError::eNoError);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "dgram");
}

namespace {

// Holds its input above the descriptor and hands out one piece per event, answering 2024 while
// it still holds more, as a WebSocket read that stops after a bounded number of reads does.
class RationingFilter : public JSocketFilter {
public:
    explicit RationingFilter(const std::string& held) : held(held) {}
    VrResult write(const uint8_t* d, size_t n, size_t& w) override { return _next->write(d, n, w); }
    // Alternates between a piece of at most 100 bytes and an eTimeout. `spent` is cleared by the
    // refusal, so the next round gets the next piece: 1000 held bytes take ten rounds.
    VrResult read(uint8_t* b, size_t n, size_t& r) override {
        r = 0;
        if (spent || held.empty()) {
            spent = false;
            return VrResult(VrError::eTimeout);
        }
        r = std::min(n, std::min<size_t>(100, held.size()));
        memcpy(b, held.data(), r);
        held.erase(0, r);
        spent = true;
        return VrResult(VrError::eNoError);
    }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }
    // Still says yes after an eTimeout while bytes are left. The descriptor is quiet, so this is
    // the only sign that another read would pay.
    VrResultCode hasPendingInput() override { return held.empty() ? VrStatus::eNo : VrStatus::eYes; }
    std::string held;
    bool spent = false;
};

// Registers once and reads until 2024 on every readable event.
class DrainingReader : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32) override {
        // Counted before reading, so an event that brings no bytes is seen too.
        ++events;
        uint8_t buffer[4096];
        size_t n = 0;
        while (socket->read(buffer, sizeof(buffer), n).getCode() == VrError::eNoError)
            got.append(reinterpret_cast<char*>(buffer), n);
    }
    std::string got;
    int events = 0;
};

}  // namespace

// Every read that answers 2024 while a filter still holds input is followed by a readable
// event, though the descriptor stays quiet.
TEST(JSocket, InputHeldInAFilterAfterWouldBlockBringsAnEvent) {
    Pair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    std::string held;
    for (int i = 0; i < 1000; ++i) held += static_cast<char>('a' + i % 26);
    pair.socket->pushFilter(std::make_shared<RationingFilter>(held));
    JScheduler scheduler;
    auto reader = std::make_shared<DrainingReader>();
    ASSERT_EQ(pair.socket->monitor(&scheduler, ISocketEvent::eReadable, reader).getCode(), VrError::eNoError);
    for (int i = 0; i < 2000 && reader->got.size() < held.size(); ++i) scheduler.runOnce(1);
    EXPECT_EQ(reader->got, held);
    // An event yields one piece of at most 100 bytes before the eTimeout, so 1000 bytes need at
    // least ten events; an extra one is allowed.
    EXPECT_GE(reader->events, 10);
    // Once nothing is held, a 2024 brings no event.
    const int events = reader->events;
    // Gives the scheduler more rounds in which a needless event would raise the count.
    for (int i = 0; i < 20; ++i) scheduler.runOnce(1);
    EXPECT_EQ(reader->events, events);
    pair.socket->monitor(&scheduler, 0, std::weak_ptr<ISocketEvent>());
}

// A readable event queued for input a filter holds does not reach the caller after its close,
// whether the close shuts the descriptor at once or a filter keeps it open a while.
TEST(JSocket, CloseEndsTheEventsQueuedForHeldInput) {
    Pair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    pair.socket->pushFilter(std::make_shared<RationingFilter>("held"));
    JScheduler scheduler;
    auto reader = std::make_shared<DrainingReader>();
    ASSERT_EQ(pair.socket->monitor(&scheduler, ISocketEvent::eReadable, reader).getCode(), VrError::eNoError);
    // The scheduler has not run yet, so an event for the held bytes may already be queued when the
    // socket closes.
    pair.socket->close();
    for (int i = 0; i < 20; ++i) scheduler.runOnce(1);
    EXPECT_EQ(reader->events, 0);
}
