// The FFO connector serves its requests one at a time in the order they came: a silent server
// (2024 after the answer's 10,000 ms), a refusing one and a good one queued together, each
// listener called once, on the connector thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FFOConnector.h"
#include "FFOTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTime.h"

using comm::io::ffo::CFFOConnector;
using vrtest::FFOEntry;

namespace {
// Queues three requests on one connector and checks that a slow first request holds the others
// back without harming them. Three listeners, one for each request, record the code, the time and
// the thread of their calls. Order is then proved twice: by the times of the calls and by the
// order of the captured "Connecting ..." lines.
vrtest::FFONetwork* g_network = vrtest::FFONetwork::registerOnce();
}

TEST(FFOConnectorOrder, SilentRefusingGoodInTurn) {
    ASSERT_EQ(2000, g_network->started.getCode());
    auto silent = g_network->server({FFOEntry::silent()});
    auto good = g_network->server({FFOEntry::accepting("5")});
    ASSERT_TRUE(silent->started());
    ASSERT_TRUE(good->started());
    // Starts before the connector exists, so that no line of its thread is missed.
    vrtest::LogCapture log;
    CFFOConnector connector;
    auto silentListener = std::make_shared<vrtest::RecordingFFOListener>(&connector);
    auto refusedListener = std::make_shared<vrtest::RecordingFFOListener>(&connector);
    auto goodListener = std::make_shared<vrtest::RecordingFFOListener>(&connector);
    // Taken before the first enqueue, so the time measured for the silent server covers its whole
    // wait.
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    ASSERT_EQ(2000, connector.enqueue("silent", silent->address().c_str(), g_network->provider(silent->host()),
                                      silentListener).getCode());
    ASSERT_EQ(2000, connector.enqueue("refused", g_network->refusingAddress().c_str(),
                                      g_network->provider("127.0.0.1"), refusedListener).getCode());
    ASSERT_EQ(2000, connector.enqueue("good", good->address().c_str(), g_network->provider(good->host()),
                                      goodListener).getCode());

    // The good request is last in the queue, so its call means that the other two are done. 14,000
    // ms leaves 4,000 beyond the silent server's wait.
    ASSERT_TRUE(goodListener->waitFor(1, 14000));
    // Gives a wrong second call time to arrive before the counts are taken.
    VrThread::sleep(50);
    ASSERT_EQ(1u, silentListener->count());
    ASSERT_EQ(1u, refusedListener->count());
    ASSERT_EQ(1u, goodListener->count());
    const vrtest::FFOConnectCall s = silentListener->calls()[0];
    const vrtest::FFOConnectCall r = refusedListener->calls()[0];
    const vrtest::FFOConnectCall g = goodListener->calls()[0];
    EXPECT_TRUE(s.onConnectorThread && r.onConnectorThread && g.onConnectorThread);

    EXPECT_EQ(2024, s.code);
    EXPECT_EQ("Failed to connect to FFO server address: " + silent->address() + " [silent]", s.message);
    EXPECT_GE(s.atMs - start, 9500u);
    EXPECT_LE(s.atMs - start, 10500u);
    // The silent server did get the complete request, so the failure is a missing answer and not a
    // failed connect.
    EXPECT_EQ("JEDI request=ffo&jedi=100 HTTP/1.0\r\n\r\n", silent->recorded(0));

    EXPECT_EQ(2010, r.code);
    // Position 0 means that the message starts with this text; what follows it is left open.
    EXPECT_EQ(0u, r.message.find("FFO provider failed to connect: ")) << r.message;
    EXPECT_EQ(2000, g.code);
    EXPECT_EQ(5, g.cookie);
    // Not strictly less, because two calls can fall in the same millisecond.
    EXPECT_LE(s.atMs, r.atMs);
    EXPECT_LE(r.atMs, g.atMs);

    // One "Connecting ..." line per request, in the queue's order, on the connector thread.
    std::vector<std::string> order;
    for (const vrtest::LogRecord& line : log.records()) {
        // 34 is the length of this prefix, including its last blank; both change together.
        if (line.message.compare(0, 34, "Connecting to FFO server address: ") != 0) continue;
        EXPECT_EQ("FFOConnector", line.thread);
        order.push_back(line.message.substr(line.message.rfind('[')));
    }
    EXPECT_EQ((std::vector<std::string>{"[silent]", "[refused]", "[good]"}), order);
}
