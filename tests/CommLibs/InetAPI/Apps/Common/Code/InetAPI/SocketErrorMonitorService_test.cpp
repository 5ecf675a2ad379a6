// Socket error monitor and telemetry lines: a peer that resets gives the read-error line of a
// real socket, an error before any connect names no peer; tagged lines, events without values,
// the multicast code names and the server address record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "HttpServerAddressLists.h"
#include "JSocketCreator.h"
#include "JSocketTestPeer.h"
#include "SocketErrorMonitorService.h"
#include "TelemetryEvent.h"
#include "VrLogCaptureTestUtil.h"
#include "VrMulticastErrorNames.h"

using namespace InetAPI;
using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

std::string telemetryLine(vrtest::LogCapture& log) {
    for (const vrtest::LogRecord& r : log.records())
        if (r.component == "TelemetryEvent") return std::to_string(r.level) + " " + r.message;
    return "<none>";
}

}  // namespace

TEST(SocketErrorMonitor, PeerResetGivesTheReadErrorLine) {
    // Runs once for each address family and skips a family whose loopback this machine does not
    // have.
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        if (!vrtest::haveLoopback(family)) continue;
        vrtest::LoopbackListener listener(family);
        ASSERT_TRUE(listener.ok());
        JTcpSocketCreator creator(false);
        auto service = std::make_shared<SocketErrorMonitorService>();
        EXPECT_EQ(301, service->getServiceId());
        // The monitor has to be on the creator before createSocket, because the socket made below
        // is expected to carry one already.
        creator.setEventMonitor(service);
        std::shared_ptr<JSocket> socket = creator.createSocket(family);
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->getEventMonitor());
        ASSERT_EQ(2000, socket->connect(listener.address(), 5000).getCode());
        int far = listener.accept();
        ASSERT_GE(far, 0);
        // A reset, unlike an orderly close, makes the next read fail; after a plain close it would
        // just report the end of the stream.
        vrtest::resetConnection(far);

        // Capturing starts only after the connect, so the line found below can come only from the
        // read.
        vrtest::LogCapture log;
        // Waits until the reset has reached this end; a read made earlier could find nothing to
        // report yet.
        struct pollfd p = {socket->getDescriptor(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 10000));
        uint8_t buffer[16];
        size_t read = 0;
        VrResult r = socket->read(buffer, sizeof(buffer), read);
        EXPECT_TRUE(r.isError());
        std::string port = std::to_string(listener.port());
        std::string address = family == AF_INET ? "127.0.0.1" : "::1";
        // The number and text come from ECONNRESET and strerror, so the expected line follows the
        // platform. The IPv6 address is written bare, without brackets.
        EXPECT_EQ("5 [eventType=socket-read-error, errCode=" + std::to_string(ECONNRESET) +
                      ", errMsg=" + strerror(ECONNRESET) + ", remoteAddress=" + address + ", remotePort=" + port + "]",
                  telemetryLine(log));
    }
}

TEST(SocketErrorMonitor, ErrorsBeforeAConnectNameNoPeer) {
    SocketErrorMonitor monitor;
    vrtest::LogCapture log;
    // With no onConnecting before it, the monitor has no peer: the address is empty and the port
    // 0.
    monitor.onReadError(9, "Bad file descriptor");
    EXPECT_EQ("5 [eventType=socket-read-error, errCode=9, errMsg=Bad file descriptor, remoteAddress=, remotePort=0]",
              telemetryLine(log));
    log.clear();
    sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    // A family that is neither IPv4 nor IPv6 gives "<unknown>", which keeps it apart from the
    // empty address of a monitor that never saw a connect.
    other.ss_family = AF_UNIX;
    monitor.onConnecting(other);
    monitor.onWriteError(32, "Broken pipe");
    EXPECT_EQ("5 [eventType=socket-write-error, errCode=32, errMsg=Broken pipe, remoteAddress=<unknown>, remotePort=0]",
              telemetryLine(log));
    log.clear();
    // A normal connection life, including a read of no bytes, writes no telemetry line.
    monitor.onConnecting(vrtest::loopbackAddress(AF_INET, 443));
    monitor.onConnected();
    monitor.onDataRead(NULL, 0);
    monitor.onClosed();
    EXPECT_EQ("<none>", telemetryLine(log));
    monitor.onWriteError(32, "Broken pipe");
    EXPECT_EQ("5 [eventType=socket-write-error, errCode=32, errMsg=Broken pipe, remoteAddress=127.0.0.1, remotePort=443]",
              telemetryLine(log));
}

TEST(TelemetryEvent, LinesWithAndWithoutValues) {
    vrtest::LogCapture log;
    // Without values the separator after the event type stays, hence the ", " before the bracket.
    TelemetryEvent("empty").send();
    EXPECT_EQ("5 [eventType=empty, ]", telemetryLine(log));
    log.clear();
    TelemetryEvent event("kinds");
    // Keys differ by case and come out in byte order, not in the order they were set: "B" (0x42),
    // "a" (0x61), "b" (0x62).
    event.setValue("b", "2");
    event.setValue("B", "upper");
    event.setValue("a", "x, ");  // trailing separators of the joined text go, whatever made them
    event.send();
    // Only the end of the joined text is trimmed. The separator inside the value of "a" survives
    // because "b" follows it.
    EXPECT_EQ("5 [eventType=kinds, B=upper, a=x, , b=2]", telemetryLine(log));
}

TEST(TelemetryEvent, TaggedTextForms) {
    vrtest::LogCapture log;
    // Code 0 adds no suffix; a code such as 2008 adds its number and name, and a detail text
    // follows the name after a colon.
    comm::logging::logTaggedText(1, "plain", "Tag", 0, NULL);
    comm::logging::logTaggedText(2, "coded", NULL, 2008, NULL);
    comm::logging::logTaggedText(3, "detailed", "Tag", 2008, "why");
    // A NULL format writes no record, so the five logging calls of this test leave four records.
    comm::logging::logTagged(1, comm::logging::telemetryEventTag(), NULL);
    comm::logging::LogTag tag("Other");
    EXPECT_STREQ("Other", tag.getText());
    EXPECT_STREQ("Other", tag.getNameString().c_str());
    comm::logging::logTagged(0, tag, "n=%d", 7);
    // Records that mention the log capture itself are dropped, so the indexes below count only
    // this test's lines.
    std::vector<vrtest::LogRecord> records;
    for (const vrtest::LogRecord& r : log.records())
        if (r.message.find("log capture") == std::string::npos) records.push_back(r);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ("Tag", records[0].component);
    EXPECT_EQ("plain", records[0].message);
    EXPECT_EQ("", records[1].component);
    EXPECT_EQ("coded [(2008) \"VrError::eNotFound\"]", records[1].message);
    EXPECT_EQ("detailed [(2008) \"VrError::eNotFound\": why]", records[2].message);
    EXPECT_EQ("Other", records[3].component);
    EXPECT_EQ("n=7", records[3].message);
    EXPECT_EQ(0, records[3].level);
}

TEST(VrMulticastErrorNames, TableBounds) {
    // The table covers 6000 to 6018. The codes next to either end, 5999 and 6019, must give null
    // and not read outside it.
    EXPECT_EQ(nullptr, vrMulticastErrorName(5999));
    EXPECT_STREQ("VrMulticastError::eSessionDoesNotExist", vrMulticastErrorName(6000));
    EXPECT_STREQ("VrMulticastError::eUnknownVrXMLTag", vrMulticastErrorName(6013));
    EXPECT_STREQ("VrMulticastError::eSessionHasEnded", vrMulticastErrorName(6018));
    EXPECT_EQ(nullptr, vrMulticastErrorName(6019));
    // Once the table is registered as a resolver, the general lookup finds multicast names as
    // well.
    vrRegisterResultCodeNameResolver(vrMulticastErrorName);
    EXPECT_STREQ("VrMulticastError::eMCSIsDead", vrResultCodeName(6017));
}

TEST(HttpServerAddressLists, ServersAndCopies) {
    comm::http::HttpServerAddressLists lists;
    // The three texts go to ipv4Texts, hostNames and thirdTexts. Empty ones are stored too, which
    // keeps one index per server across the lists. Ports are not part of addServer, so the caller
    // pushes one for each server.
    lists.addServer("10.0.0.1", "", "");
    lists.ports.push_back(443);
    lists.addServer("", "host.test", "");
    lists.ports.push_back(8443);
    ASSERT_EQ(2u, lists.getServerCount());
    EXPECT_STREQ("host.test", lists.hostNames[1].c_str());
    EXPECT_STREQ("10.0.0.1", lists.ipv4Texts[0].c_str());
    comm::http::HttpServerAddressLists copy;
    // The copy starts with a server of its own; a count of 2 after the assignment shows that the
    // lists are replaced, not appended to (which would give 3).
    copy.addServer("x", "y", "z");
    copy = lists;
    const comm::http::HttpServerAddressLists& same = copy;
    copy = same;  // self-assignment keeps the lists
    EXPECT_EQ(2u, copy.getServerCount());
    EXPECT_STREQ("", copy.thirdTexts[1].c_str());
    EXPECT_EQ(8443u, copy.ports[1]);
}
