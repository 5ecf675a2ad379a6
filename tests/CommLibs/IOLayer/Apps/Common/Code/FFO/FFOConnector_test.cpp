// The FFO connector against tools/ffo_server.py through the FFO provider of session 0: the
// handshake's answers, good, odd and hostile, in one table served by one connector in order; the
// request on the wire; the log lines; an empty provider; and destruction with a request waiting
// for its answer and two queued.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "FFOConnector.h"
#include "FFOTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTime.h"

using comm::io::ffo::CFFOConnector;
using vrtest::FFOConnectCall;
using vrtest::FFOEntry;

namespace {

// Drives one connector through scripted servers and compares the result of each handshake with an
// expected row. The script for connection i is row i of the table, which works because the
// connector opens one connection at a time in queue order. The recording listener keeps the calls
// and the accepted sockets, so the tests can go on to exchange bytes over a connection after its
// handshake. Two further tests cover arguments refused before anything is queued and the
// destruction of a connector in the middle of a request.
vrtest::FFONetwork* g_network = vrtest::FFONetwork::registerOnce();

// The exact bytes expected from the connector: one line and an empty one, with nothing after them
// until the accepted socket is used.
const char kRequest[] = "JEDI request=ffo&jedi=100 HTTP/1.0\r\n\r\n";

// One row: what the server does, and what the listener must be told about it.
struct Case {
    const char* what;
    FFOEntry entry;
    vrint32 code;
    // NULL leaves the reason open, so just the tail with address and name is compared. Rows that
    // succeed carry an empty text, which is not looked at.
    const char* message;  // the reason, before "Failed to connect ..."
    // Compared only when the code is 2000; in the other rows the 0 is a filler.
    vrint32 cookie;
    // Compared in every row, so successes and malformed answers must report 0.
    vrint32 wait;
};

// Sends the answer in the given parts, with a pause for each. No line end is added here, so a
// caller that wants one puts it into the last part.
FFOEntry pieces(const std::vector<std::string>& parts, const std::vector<int>& pausesMs) {
    FFOEntry e;
    e.answer = parts;
    e.pausesMs = pausesMs;
    return e;
}

// Takes the entry by value and returns the changed copy; the answer stays as it was and just the
// ending differs.
FFOEntry closing(FFOEntry e) {
    e.then = "close";
    return e;
}

// The line comes first, then the trailing text, and after that the server does what then names:
// "open" or "flood" in the table.
FFOEntry withTrailing(const std::string& line, const std::string& trailing, const std::string& then) {
    FFOEntry e = FFOEntry::answering(line, then);
    e.trailing = trailing;
    return e;
}

// The last part of each failure message. With the address "h:1" and the name "path2" it ends in
// "h:1 [path2]".
std::string failureTail(const std::string& address, const std::string& name) {
    return "Failed to connect to FFO server address: " + address + " [" + name + "]";
}

// Writes one unit and reads it back within a second.
std::string echoOf(const sockets::jscheduler::JSocketPtr& socket, const std::string& unit) {
    size_t written = 0;
    EXPECT_EQ(2000, socket->write(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), written).getCode());
    std::string got;
    // The loop gives up after 2,000 ms and returns what it has, so a short or missing echo shows
    // as a difference in the caller's comparison.
    const vruint64 until = VrTime::getMonotonicMilliseconds() + 2000;
    while (got.size() < unit.size() && VrTime::getMonotonicMilliseconds() < until) {
        // No data within 100 ms is not an error yet; the loop tries again until the deadline.
        if (socket->waitForData(100).getCode() != 2000) continue;
        // Limits the helper to units of at most 16 bytes, since the read below asks for as many
        // bytes as the unit still lacks.
        uint8_t buffer[16];
        size_t n = 0;
        // Asks for no more than the rest of the unit, so bytes beyond it stay in the socket and
        // are not taken for part of the echo.
        VrResult r = socket->read(buffer, unit.size() - got.size(), n);
        if (r.getCode() != 2000) break;
        got.append(reinterpret_cast<char*>(buffer), n);
    }
    return got;
}

}  // namespace

TEST(FFOConnector, HandshakeTable) {
    ASSERT_EQ(2000, g_network->started.getCode());
    // 23 characters, 1,100 digits and 9 more make 1,132, too long for the connector's line buffer.
    // The line is otherwise well formed, so its length is what gets it refused.
    const std::string longLine = "JEDI response=0&cookie=" + std::string(1100, '7') + " HTTP/1.0";
    // Numbers are read as far as their digits go: "12x" is 12, "x" and "soon" are 0. For
    // response=1 the wait decides the code: -1 is a rejection, 2014, while 30, 4 or none at all is
    // busy, 2012. The cookie 99999999999 keeps its low 32 bits, which are 1215752191. The position
    // of a row matters, because it gives the request its name and picks the server's connection.
    const std::vector<Case> cases = {
        {"accepted", FFOEntry::accepting("77"), 2000, "", 77, 0},
        {"blanks, tabs and words after the version",
         FFOEntry::answering(" \tJEDI  \t response=0&cookie=77 \t\t HTTP/1.0 and more words"), 2000, "", 77, 0},
        {"busy with a wait", FFOEntry::answering("JEDI response=1&wait=30 HTTP/1.0"), 2012, "Server busy", 0, 30},
        {"rejected", FFOEntry::answering("JEDI response=1&wait=-1 HTTP/1.0"), 2014, "JEDI handshake rejected", 0, -1},
        {"busy without a wait", FFOEntry::answering("JEDI response=1 HTTP/1.0"), 2012, "Server busy", 0, 0},
        {"busy with a wait that is no number", FFOEntry::answering("JEDI response=1&wait=soon HTTP/1.0"), 2012,
         "Server busy", 0, 0},
        {"unknown response", FFOEntry::answering("JEDI response=2 HTTP/1.0"), 2025, "Unrecognized JEDI response", 0, 0},
        {"no URL decoding", FFOEntry::answering("JEDI response=%30 HTTP/1.0"), 2025, "Unrecognized JEDI response", 0,
         0},
        {"the later value counts", FFOEntry::answering("JEDI response=0&response=1&wait=4 HTTP/1.0"), 2012,
         "Server busy", 0, 4},
        {"a cookie alone", FFOEntry::answering("JEDI cookie=5 HTTP/1.0"), 2025, "Malformed JEDI response", 0, 0},
        {"an empty response", FFOEntry::answering("JEDI response=&cookie=5 HTTP/1.0"), 2025, "Malformed JEDI response",
         0, 0},
        {"a response without =", FFOEntry::answering("JEDI response&cookie=5 HTTP/1.0"), 2025,
         "Malformed JEDI response", 0, 0},
        {"lower-case first word", FFOEntry::answering("jedi response=0 HTTP/1.0"), 2025, "Malformed JEDI response", 0,
         0},
        {"another version", FFOEntry::answering("JEDI response=0 HTTP/1.1"), 2025, "Malformed JEDI response", 0, 0},
        {"two fields", FFOEntry::answering("JEDI response=0"), 2025, "Malformed JEDI response", 0, 0},
        {"two fields and a blank", FFOEntry::answering("JEDI response=0 "), 2025, "Malformed JEDI response", 0, 0},
        {"an empty line", FFOEntry::answering(""), 2025, "Malformed JEDI response", 0, 0},
        {"runs of &", FFOEntry::answering("JEDI &&response=0&&cookie=12x HTTP/1.0"), 2000, "", 12, 0},
        {"a cookie without digits", FFOEntry::answering("JEDI response=0&cookie=x HTTP/1.0"), 2000, "", 0, 0},
        {"a negative cookie", FFOEntry::answering("JEDI response=0&cookie=-5 HTTP/1.0"), 2000, "", -5, 0},
        {"a cookie past 32 bits", FFOEntry::answering("JEDI response=0&cookie=99999999999 HTTP/1.0"), 2000, "",
         static_cast<vrint32>(99999999999LL & 0xFFFFFFFFLL), 0},
        {"the line in three pieces", pieces({"JEDI respo", "nse=0&cookie=9 HT", "TP/1.0\r\n"}, {0, 50, 50}), 2000, "",
         9, 0},
        {"the answer, then a close", FFOEntry::answering("JEDI response=0&cookie=3 HTTP/1.0", "close"), 2010,
         "Server closed the socket after JEDI handshake", 0, 0},
        // An unterminated answer line followed by the close is still the line, then the end.
        {"a close without a line feed", closing(pieces({"JEDI response=0&cookie=3 HTTP/1.0"}, {})), 2010,
         "Server closed the socket after JEDI handshake", 0, 0},
        {"bytes after the answer", withTrailing("JEDI response=0&cookie=4 HTTP/1.0", "\r\nextra bytes", "open"), 2000,
         "", 4, 0},
        {"bytes without end", withTrailing("JEDI response=0&cookie=4 HTTP/1.0", "", "flood"), 2025,
         "Unexpected data after JEDI handshake", 0, 0},
        {"a line longer than the buffer", FFOEntry::answering(longLine), 2033, NULL, 0, 0},
        {"a close before any answer", closing(FFOEntry()), 2014, NULL, 0, 0},
    };
    const std::vector<Case>& table = cases;
    // Index of the row "bytes after the answer", counted from 0. A row added or removed above it
    // changes this number.
    const size_t kTrailingCase = 24;

    std::vector<FFOEntry> entries;
    // Copies the scripts in table order, one for each connection the server will accept.
    for (const Case& c : table) entries.push_back(c.entry);
    auto server = g_network->server(entries);
    ASSERT_TRUE(server->started());
    auto provider = g_network->provider(server->host());
    ASSERT_TRUE(provider);
    auto refusing = g_network->provider("127.0.0.1");
    ASSERT_TRUE(refusing);

    vrtest::LogCapture log;
    CFFOConnector connector;
    auto listener = std::make_shared<vrtest::RecordingFFOListener>(&connector);
    const std::string address = server->address();
    // The whole table is queued before any result is looked at, so the connector also has to keep
    // the order of a long queue.
    for (size_t i = 0; i < table.size(); ++i)
        ASSERT_EQ(2000, connector.enqueue(("path" + std::to_string(i)).c_str(), address.c_str(), provider, listener)
                            .getCode());
    const std::string refusedAddress = g_network->refusingAddress();
    // Queued last, to show that the connector still works after the hostile answers. It also makes
    // one call more than the table has rows.
    ASSERT_EQ(2000, connector.enqueue("refused", refusedAddress.c_str(), refusing, listener).getCode());
    const vruint64 started = VrTime::getMonotonicMilliseconds();
    ASSERT_TRUE(listener->waitFor(table.size() + 1, 20000)) << log.text();
    auto calls = listener->calls();
    ASSERT_EQ(table.size() + 1, calls.size());

    vruint64 previous = started;
    // Call i belongs to row i because requests are served one at a time in order; the name check
    // below confirms it.
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        const FFOConnectCall& call = calls[i];
        SCOPED_TRACE(c.what);
        const std::string name = "path" + std::to_string(i);
        EXPECT_EQ(name, call.name);
        EXPECT_EQ(address, call.address);
        EXPECT_TRUE(call.onConnectorThread);
        EXPECT_EQ(c.code, call.code);
        EXPECT_EQ(c.code == 2000, call.connected);
        EXPECT_EQ(c.wait, call.wait);
        if (c.code == 2000) {
            EXPECT_EQ(c.cookie, call.cookie);
            // Fatal, because the next line uses the socket.
            ASSERT_TRUE(call.socket);
            EXPECT_EQ(-1, call.socket->getIoTimeout());
        } else {
            // A failed handshake must not hand out a socket, even when the connection itself had
            // been made.
            EXPECT_FALSE(call.socket);
            const std::string tail = failureTail(address, name);
            // Without this, a message shorter than the tail would make the subtraction below wrap
            // around and substr throw.
            ASSERT_GE(call.message.size(), tail.size()) << call.message;
            EXPECT_EQ(tail, call.message.substr(call.message.size() - tail.size())) << call.message;
            if (c.message != NULL && *c.message) {
                // The reason stands first and the tail follows after a line feed and a tab:
                // "Server busy", then "Failed to connect to FFO server address: ... [path2]".
                EXPECT_EQ(std::string(c.message) + "\n\t" + tail, call.message);
            }
        }
        // Hostile servers cost no more than a second each.
        EXPECT_LT(call.atMs - previous, 1000u) << call.message;
        previous = call.atMs;
        EXPECT_TRUE(log.has(0, "Connecting to FFO server address: " + address + " [" + name + "]"));
    }
    // The request on the wire, exactly; a unit comes back on the accepted socket.
    EXPECT_EQ(std::string(kRequest), server->recorded(0));
    // The length 4 is given because the unit ends in a zero byte, at which a string made from the
    // literal alone would stop.
    EXPECT_EQ(std::string("\x41\x42\x01\x00", 4), echoOf(calls[0].socket, std::string("\x41\x42\x01\x00", 4)));
    // The server has now seen the request and the unit with nothing in between, so the connector
    // wrote no further bytes of its own.
    EXPECT_EQ(std::string(kRequest) + std::string("\x41\x42\x01\x00", 4), server->recorded(0));
    // The bytes after the answer were discarded: the next unit still comes back whole.
    EXPECT_EQ(std::string("\x41\x42\x02\x00", 4), echoOf(calls[kTrailingCase].socket, std::string("\x41\x42\x02\x00", 4)));

    // The refused request is the last call, after those of the table.
    const FFOConnectCall& refused = calls.back();
    EXPECT_EQ(2010, refused.code);
    // The message starts with the provider's failure, and the usual tail follows it on its own
    // line.
    EXPECT_EQ(0u, refused.message.find("FFO provider failed to connect: ")) << refused.message;
    EXPECT_NE(std::string::npos, refused.message.find("\n\t" + failureTail(refusedAddress, "refused")));

    // Every line of a request is the connector thread's; "Connecting ..." comes first.
    size_t connecting = 0;
    for (const vrtest::LogRecord& r : log.records()) {
        if (r.message.compare(0, 34, "Connecting to FFO server address: ") != 0) continue;
        ++connecting;
        EXPECT_EQ("FFOConnector", r.thread);
    }
    // One line for each row and one for the refused request, so none was tried twice.
    EXPECT_EQ(table.size() + 1, connecting);
    // The echo checks needed open connections, so the listener lets go of its sockets only now.
    listener->releaseSockets();
}

TEST(FFOConnector, EmptyProviderOrListener) {
    CFFOConnector connector;
    auto listener = std::make_shared<vrtest::RecordingFFOListener>(&connector);
    // Refused by enqueue itself with 2021; the request does not enter the queue and the listener
    // that was passed is not told.
    EXPECT_EQ(2021, connector.enqueue("p", "127.0.0.1:1", sockets::jinet::ISimpleSocketProviderPtr(), listener)
                        .getCode());
    EXPECT_EQ(2021, connector.enqueue("p", "127.0.0.1:1", g_network->provider("127.0.0.1"),
                                      std::shared_ptr<comm::io::ffo::IFFOConnectListener>())
                        .getCode());
    // Time for a call that should not come; without it the count could be read too early to notice
    // one.
    VrThread::sleep(50);
    EXPECT_EQ(0u, listener->count());
}

TEST(FFOConnector, DestructionCancelsTheRunningRequestAndDropsTheQueued) {
    auto server = g_network->server({FFOEntry::silent()});
    ASSERT_TRUE(server->started());
    auto provider = g_network->provider(server->host());
    // Made without the connector, which this test destroys while the listener is still in use.
    auto listener = std::make_shared<vrtest::RecordingFFOListener>();
    // Held by pointer so that the destruction can be started and timed at a chosen point.
    std::unique_ptr<CFFOConnector> connector(new CFFOConnector());
    // The address is just a text here and appears in the failure message. The provider, made for
    // the server's host, decides where the connection goes.
    for (const char* name : {"waiting", "queued1", "queued2"})
        ASSERT_EQ(2000, connector->enqueue(name, "silent", provider, listener).getCode());
    // The first request waits for its answer.
    const vruint64 until = VrTime::getMonotonicMilliseconds() + 5000;
    // Once the server has the complete request, the first one is past its connect and the other
    // two are still queued behind it.
    while (server->recorded(0).size() < strlen(kRequest) && VrTime::getMonotonicMilliseconds() < until)
        VrThread::sleep(5);
    ASSERT_EQ(std::string(kRequest), server->recorded(0));
    // Lets the connector go from sending into waiting for the answer, which is the state to be
    // interrupted.
    VrThread::sleep(150);

    const vruint64 before = VrTime::getMonotonicMilliseconds();
    connector.reset();
    // The wait for an answer would last up to 10,000 ms, so ending within 200 shows that it was
    // cut short and not sat out.
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - before, 200u);
    auto calls = listener->calls();
    // The running request is told of its end with 2028. The two queued ones are dropped without a
    // call, so a caller cannot count on hearing about each request it queued.
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("waiting", calls[0].name);
    EXPECT_EQ(2028, calls[0].code);
    // Searched for anywhere in the message, since the reason stands before it.
    EXPECT_NE(std::string::npos, calls[0].message.find(failureTail("silent", "waiting"))) << calls[0].message;
    VrThread::sleep(100);
    EXPECT_EQ(1u, listener->count());
    // One connection in total: the queued requests did not reach the server while the connector
    // was being destroyed.
    EXPECT_EQ(1, server->accepted());
}
