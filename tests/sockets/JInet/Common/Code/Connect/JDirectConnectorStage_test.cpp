// The direct connect stages on a real connect manager over loopback: the manager's failure for
// a refused port, fresh connections for a second direct stage and for the reconnector, cancel
// after the connection, and the kind bits the stages OR into the manager.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "JDirectConnectorStage.h"
#include "JInetConfig.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "JUnifiedAddressSource.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// With no resolver and an empty name there is nothing to look up. inet_pton stores the address in
// network byte order, which is the form passed on.
JAddressPtr literal4(const char* text) {
    IPV4 ip = 0;
    inet_pton(AF_INET, text, &ip);
    IPV6 none;
    // The IPv6 part has to be cleared by hand; as a plain local it would otherwise hold whatever
    // was on the stack.
    memset(&none, 0, sizeof(none));
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString(""), ip, none);
}

// One instance for the whole process that is never deleted, so the stages and managers that are
// given its address cannot outlive it.
JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

// A manager with the configuration's TCP socket creator, as the plan builder sets it up.
std::shared_ptr<JSocketConnectManager> newManager() {
    std::shared_ptr<JSocketConnectManager> manager;
    EXPECT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
    manager->setSocketCreator(config().createTcpSocketCreator(false));
    return manager;
}

// The manager is shared with the caller and is where the result ends up. Stages made with the same
// manager therefore act on the same connection.
std::shared_ptr<JDirectConnectorStage> directStage(const std::shared_ptr<JSocketConnectManager>& manager,
                                                   uint16_t port) {
    auto stage = std::make_shared<JDirectConnectorStage>(false, false, false);
    stage->setConfig(&config());
    stage->setTarget(literal4("127.0.0.1"), port);
    stage->setConnectManager(manager);
    return stage;
}

// Whether the far side of fd has been closed (EOF readable within the time-out).
bool closedByPeer(int fd, int timeoutMs = 5000) {
    if (!vrtest::waitDescriptor(fd, POLLIN, timeoutMs)) return false;
    char c;
    // recv gives 0 only at the end of the stream. A waiting byte gives 1 and is consumed, and a
    // reset gives -1; both count as not closed.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class JDirectConnectorStageTest : public ::testing::Test {
protected:
    JScheduler scheduler;
};

// The outcome of a bare manager, for comparison.
struct ManagerOutcome : public ISocketConnectManagerListener {
    void onSocketConnected(const std::shared_ptr<JSocket>&) override { done = true; }
    void onSocketConnectFailed(const VrResult& r) override {
        done = true;
        result = r;
    }
    bool done = false;
    // Begins as success, so it says nothing until done is set.
    VrResult result = VrResult(VrError::eNoError);
};

}  // namespace

TEST_F(JDirectConnectorStageTest, RefusedPortGivesTheManagersFailure) {
    vrtest::ReservedPort refused;  // bound, nobody listens
    auto bare = newManager();
    auto outcome = std::make_shared<ManagerOutcome>();
    // Built from the same address and the same three false values that directStage uses, so the
    // bare manager and the stage face the same task.
    bare->setAddressSource(std::make_shared<JUnifiedAddressSource>(literal4("127.0.0.1"), false, false, false),
                           refused.port());
    bare->start(&scheduler, outcome);
    // At most 500 turns of 10 ms, so about five seconds before the assertion below gives up.
    for (int i = 0; i < 500 && !outcome->done; ++i) scheduler.runOnce(10);
    ASSERT_TRUE(outcome->done);
    ASSERT_EQ(VrNetworkError::eConnectError, outcome->result.getCode());

    auto manager = newManager();
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(directStage(manager, refused.port()));
    VrResult r = run->run(scheduler);
    // Code and text are both compared, so the stage has to hand on the manager's failure without
    // wrapping or rewording it.
    EXPECT_EQ(outcome->result.getCode(), r.getCode());
    EXPECT_STREQ(outcome->result.getMessage(), r.getMessage());
    EXPECT_FALSE(manager->getSocket());
}

TEST_F(JDirectConnectorStageTest, SecondDirectStageReplacesTheFirstConnection) {
    vrtest::LoopbackListener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    auto manager = newManager();
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(directStage(manager, listener.port()));
    // Uses the same manager on purpose: this stage finds a connected socket there when it starts.
    run->director->addStage(directStage(manager, listener.port()));
    VrResult r = run->run(scheduler);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    // Connections are accepted in the order they were made, so this one belongs to the first stage
    // and the next to the second.
    int first = listener.accept();
    int second = listener.accept();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The first connection was closed when the second stage started; the manager holds the second.
    EXPECT_TRUE(closedByPeer(first));
    ASSERT_TRUE(manager->getSocket());
    // A byte sent from the second far end must arrive at the manager's socket. That proves which
    // connection is held, while a non-null pointer alone would not.
    ASSERT_TRUE(vrtest::sendAll(second, "x"));
    std::string got;
    EXPECT_EQ(VrError::eNoError, vrtest::readUpTo(*manager->getSocket(), got, 1).getCode());
    // Both stages OR in the same bit, and 1 | 1 is still 1.
    EXPECT_EQ(1u, manager->getFlags());
    ::close(first);
    ::close(second);
}

TEST_F(JDirectConnectorStageTest, ReconnectorOpensANewConnectionOverTheSameSource) {
    vrtest::LoopbackListener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    auto manager = newManager();
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(directStage(manager, listener.port()));
    ASSERT_EQ(VrError::eNoError, run->run(scheduler).getCode());
    int first = listener.accept();
    ASSERT_GE(first, 0);
    // Keeping this reference holds the old object in memory, so the pointer comparison below
    // cannot be misled by a reused address. It also means the old connection has to be closed
    // explicitly, as the last reference is not gone.
    std::shared_ptr<JSocket> before = manager->getSocket();

    auto again = vrtest::DirectorRun::create();
    auto reconnector = std::make_shared<JDirectReconnectorStage>();
    // The reconnector gets the manager and nothing else. Address and port have to come from the
    // source the direct stage left there.
    reconnector->setConnectManager(manager);
    again->director->addStage(reconnector);
    VrResult r = again->run(scheduler);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    int second = listener.accept();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closedByPeer(first));
    EXPECT_NE(before, manager->getSocket());
    EXPECT_EQ(1u, reconnector->getStageFlags());
    ::close(first);
    ::close(second);
}

TEST_F(JDirectConnectorStageTest, CancelAfterTheConnectionLeavesTheManagerAlone) {
    // "TCP connect" then "SSL" toward a peer that never answers the ClientHello.
    vrtest::LoopbackListener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    vrtest::MintedCert root = vrtest::mintRootCa("Cancel Root");
    auto manager = newManager();
    std::shared_ptr<linksec::IConnection> connection;
    ASSERT_EQ(VrError::eNoError,
              vrtest::bareConnManager(root)->createConnection(VrMemBlock(), VrString("localhost"), connection).getCode());
    auto tls = std::make_shared<JSslConnectorStage>(connection);
    // The TLS stage takes its socket from the manager, so it has to share the one the direct stage
    // fills and come after it.
    tls->setConnectManager(manager);
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(directStage(manager, listener.port()));
    run->director->addStage(tls);
    run->director->start(&scheduler, 20000);
    int far = -1;
    for (int i = 0; i < 500 && far < 0; ++i) {
        scheduler.runOnce(10);
        // Accepting with a zero time-out keeps this thread free to turn the scheduler, which the
        // client side needs to make progress.
        far = listener.accept(0);
    }
    ASSERT_GE(far, 0);
    // Readable bytes at the far end are the ClientHello, which shows that the run has moved on
    // from the TCP stage to the TLS stage.
    ASSERT_TRUE(vrtest::waitDescriptor(far, POLLIN, 5000));
    for (int i = 0; i < 10; ++i) scheduler.runOnce(5);
    ASSERT_TRUE(manager->getSocket());
    // 17 is 1 for "TCP connect" plus 16 for "SSL". The second bit is there although the handshake
    // never completes.
    EXPECT_EQ(17u, manager->getFlags());

    run->director->cancel();
    EXPECT_EQ(vrtest::DirectorRun::eCancelled, run->outcome);
    EXPECT_EQ(1, run->reports);
    // The manager keeps its connected socket, unmonitored.
    ASSERT_TRUE(manager->getSocket());
    EXPECT_GE(manager->getSocket()->getDescriptor(), 0);
    // No descriptor may still be watched: an event arriving later would otherwise be delivered to
    // a run that is over.
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    EXPECT_FALSE(closedByPeer(far, 100));
    ::close(far);
}
