// Socket providers and their creators: the validation of the server lists, the creators' codes,
// the remembered last good address (set by the staggered coordinator's advice only when the
// provider chose the addresses; forgotten after a failure of that address alone; a failure of all
// addresses reports the spec failure), and the synchronous connect with its cancel flag.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "JCommProviderCreator.h"
#include "JConnSpecProviders.h"
#include "JConnectTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JInetConfig.h"
#include "JInetInstance.h"
#include "JInetServiceInstallers.h"
#include "JScheduler.h"
#include "VrAssert.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// Starts one asynchronous connect and runs the scheduler until its outcome is reported. An index
// of 0 or more asks for that address, -1 leaves the choice to the provider. The loop waits 40000
// against a connect budget of 30000, so a connect that times out is seen as a result code and not
// as a loop that gave up. The handle stays alive until the function returns.
std::shared_ptr<vrtest::SocketConnectOutcome> connectOnce(JScheduler& scheduler, IHttpsSocketProvider& provider, vrint32 index) {
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    ISocketConnectorPtr handle;
    EXPECT_EQ(2000, provider.connectToServer(&scheduler, 30000, outcome, handle, index));
    EXPECT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 40000));
    return outcome;
}

// Sets the flag when a socket of the library is connected.
class FlagOnConnect : public IJInetServiceSocketEventMonitor {
public:
    class Monitor : public ISocketEventMonitor {
    public:
        explicit Monitor(bool* flag) : _flag(flag) {}
        void onSocketCreated(JSocket&) override {}
        void onConnecting(const sockaddr_storage&) override {}
        // The store is atomic although the flag is a plain bool, because the same variable is
        // passed to connect() as its cancel flag.
        void onConnected() override { __atomic_store_n(_flag, true, __ATOMIC_RELEASE); }
        void onClosed() override {}
        void onDataWritten(const uint8_t*, size_t) override {}
        void onDataRead(const uint8_t*, size_t) override {}
        void onWriteError(int, const VrString&) override {}
        void onReadError(int, const VrString&) override {}

    private:
        bool* _flag;
    };
    explicit FlagOnConnect(bool* flag) : _flag(flag) {}
    // Each call makes a new monitor, but they all share the one flag, so whichever socket connects
    // first sets it. The flag must outlive them.
    std::shared_ptr<ISocketEventMonitor> createMonitor() override { return std::make_shared<Monitor>(_flag); }

private:
    bool* _flag;
};

}  // namespace

TEST(JCommProviderCreator, ValidationTable) {
    struct Case {
        const char* name;
        TAddressList hosts;
        TAddressList ipv4;
        TPortList ports;
        VrResultCode code;
        size_t count;
        const char* line;      // level 3 (failures) or 0 (success)
        bool warning;
    } cases[] = {
        {"name, then address", {"a.test"}, {"", "10.0.0.1"}, {443}, 2000, 2, "validated server [", false},
        {"pair, then name", {"a.test", "b.test"}, {"10.0.0.1"}, {443}, 2000, 2, "validated server [", false},
        {"unusable pair", {"", "c.test"}, {"bad", ""}, {443}, 2000, 1, "validated server [", true},
        {"both empty", {}, {}, {}, 2005, 0, "both hostname and IPv4 addresses lists are empty", false},
        {"no ports", {"a.test"}, {}, {}, 2005, 0, "empty port list", false},
        {"nothing usable", {""}, {"300.1.1.1"}, {443}, 2005, 0, "no valid addresses", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrtest::LogCapture log;
        JAddressList out;
        EXPECT_EQ(c.code, validateServerLists("creator", c.hosts, c.ipv4, c.ports, nullptr, out));
        EXPECT_EQ(c.count, out.size());
        EXPECT_TRUE(log.contains(c.code == 2000 ? 0 : 3, c.line)) << log.text();
        // The warning is expected only when some pairs are dropped and others kept. When nothing
        // is left, the error line stands alone.
        EXPECT_EQ(c.warning, log.contains(2, "creator: invalid address(es) encountered"));
    }
    JAddressList out;
    ASSERT_EQ(2000, validateServerLists("creator", {"A.Test", ""}, {"", "10.0.0.1"}, {443}, nullptr, out));
    // Host names are put into lower case; an entry without a name uses its address as host text.
    EXPECT_STREQ("a.test", out[0]->getHostText().c_str());
    EXPECT_STREQ("10.0.0.1", out[1]->getHostText().c_str());
}

TEST(JCommProviderCreator, CreatorsAnswerTheirCodes) {
    JInetInstance instance;
    ASSERT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    // Without the spec-provider creators the broker has nothing to give.
    ASSERT_EQ(2000, instance.installService(std::make_shared<JHttpsSocketProviderCreator>()));
    ASSERT_EQ(2000, instance.installService(std::make_shared<JProbeSocketProviderCreator>()));
    IHttpsSocketProviderPtr https;
    // Valid lists get as far as the missing spec provider and give 2018. The next call, with empty
    // lists, gives 2005 in the same state, which shows that the lists are checked first.
    EXPECT_EQ(2018, instance.createHttpsSocketProvider({"127.0.0.1"}, {}, {443}, https));
    EXPECT_EQ(2005, instance.createHttpsSocketProvider({}, {}, {443}, https));
    EXPECT_FALSE(https);

    // The cast is not checked at run time, so it relies on service 110 being the probe creator
    // installed above.
    auto probe = std::static_pointer_cast<JProbeSocketProviderCreator>(instance.getService(110));
    ISimpleSocketProviderPtr simple;
    vrtest::LogCapture log;
    EXPECT_EQ(2005, probe->createSocketProvider("", "", {443}, simple));
    EXPECT_TRUE(log.contains(3, ": empty host\n"));
    // A malformed address is refused even though a usable host name comes with it; the name is not
    // taken as a substitute.
    EXPECT_EQ(2005, probe->createSocketProvider("1.2.3.x", "host.test", {443}, simple));
    EXPECT_TRUE(log.contains(3, ": invalid host IPv4 address\n"));
    EXPECT_EQ(2005, probe->createSocketProvider("1.2.3.4", "", {}, simple));
    EXPECT_TRUE(log.contains(3, ": empty port list"));
    // An empty host name is fine as long as the address is valid, so this call passes the checks
    // and fails only for want of a spec provider.
    EXPECT_EQ(2018, probe->createSocketProvider("1.2.3.4", "", {443}, simple));
    EXPECT_FALSE(simple);

    // Once the installers have run, the same valid calls that gave 2018 above succeed.
    ASSERT_EQ(2000, JHttpsInstaller().install(&instance));
    ASSERT_EQ(2000, JJediInstaller(false).install(&instance));
    ASSERT_EQ(2000, JUdpInstaller().install(&instance));
    EXPECT_EQ(2000, instance.createHttpsSocketProvider({"127.0.0.1"}, {}, {443}, https));
    EXPECT_EQ(2000, probe->createSocketProvider("1.2.3.4", "", {443}, simple));
    ASSERT_TRUE(simple);
    for (vrint32 n : {108, 109}) {
        ISocketProviderPtr provider;
        auto creator = std::static_pointer_cast<ISocketProviderCreator>(instance.getService(n));
        EXPECT_EQ(2000, creator->createSocketProvider({"127.0.0.1"}, {"a.test"}, {443}, provider));
        EXPECT_TRUE(provider);
    }
    IWebSocketSocketProviderPtr ws;
    auto wsCreator = std::static_pointer_cast<IWebSocketSocketProviderCreator>(instance.getService(115));
    EXPECT_EQ(2000, wsCreator->createWebSocketSocketProvider({"127.0.0.1"}, {}, {443}, "h", "/p", "chat", {}, true,
                                                            false, ws));
    EXPECT_TRUE(ws);
    // A simple provider cannot be made without a spec provider.
    EXPECT_THROW(JSimpleSocketProvider("X connect", true, false, IConnectionSpecProviderPtr(), JAddressPtr()),
                 VrRequireException);
}

TEST(JCommProviderCreator, LastGoodAddressComesAndGoes) {
    vrtest::TlsNginxRig rig(16);
    JScheduler scheduler;
    auto provider = std::make_shared<JHttpsSocketProvider>();
    provider->setConfig(&rig.config);
    // Each address carries the name localhost but its own number, so the entries differ only in
    // where they connect. The resolver is empty because the numbers are already known.
    auto addressAt = [&](const char* ip) {
        auto a = vrtest::ipv4Address(ip);
        return std::make_shared<JAddress>(IAddressResolverPtr(), VrString("localhost"), a->getIpv4(), a->getIpv6());
    };
    // The address that answers comes last, so a successful fail-over has to end with index 2.
    provider->setAddresses({addressAt("127.0.0.2"), addressAt("127.0.0.3"), addressAt("127.0.0.1")});
    auto specs = std::make_shared<JConnSpecProviderDirect>(std::make_shared<JInetProtocolHttps>());
    specs->setPorts({rig.nginx.port()});
    provider->setSpecProvider(specs, true);

    // An explicit index connects there and leaves the last index alone.
    auto explicitOne = connectOnce(scheduler, *provider, 2);
    ASSERT_EQ(2000, explicitOne->code) << rig.nginx.errors();
    EXPECT_EQ(2, explicitOne->index);
    // -1 means that nothing is remembered. Success at an address the caller chose does not count
    // as the provider's own finding.
    EXPECT_EQ(-1, provider->getLastIndex());

    auto first = connectOnce(scheduler, *provider, -1);
    ASSERT_EQ(2000, first->code);
    // Left to choose, the provider passes over indexes 0 and 1, connects at 2 and, this time,
    // remembers it.
    EXPECT_EQ(2, first->index);
    EXPECT_EQ(2, provider->getLastIndex());

    // The capture starts only after the first search, whose lines would otherwise spoil the check
    // for index 0 below.
    vrtest::LogCapture log;
    auto again = connectOnce(scheduler, *provider, -1);
    EXPECT_EQ(2, again->index);
    // No line for index 0 means that the attempt went directly to the remembered address and did
    // not start from the head of the list.
    EXPECT_FALSE(log.contains(5, "(index=0)"));

    // The remembered address fails alone: forgotten, and the spec is kept.
    rig.nginx.stop();
    log.clear();
    // Only the remembered address is tried. Its failure says nothing about the other two, so it
    // clears the index but is no evidence against the spec.
    auto alone = connectOnce(scheduler, *provider, -1);
    EXPECT_EQ(4002, alone->code);
    EXPECT_EQ(-1, provider->getLastIndex());
    EXPECT_TRUE(log.contains(0, "last index=2"));
    EXPECT_FALSE(log.contains(0, "report spec failure"));

    // Every address fails with nothing remembered: the spec failure is reported.
    log.clear();
    // With the index back at -1 the search starts again from index 0. Now all three addresses
    // fail, and that does count against the spec.
    auto all = connectOnce(scheduler, *provider, -1);
    EXPECT_EQ(4002, all->code);
    EXPECT_TRUE(log.contains(5, "(index=0)"));
    // The expected text contains the full signature of the handler, so renaming it or changing its
    // signature breaks this check.
    EXPECT_TRUE(log.contains(0, "virtual void sockets::jinet::JFailOverSocketProviderBase::handleConnectFailed(): "
                                "report spec failure"));
}

TEST(JCommProviderCreator, SynchronousConnectAndItsCancelFlag) {
    vrtest::TlsNginxRig rig(16);
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    bool flagOnConnect = false;
    rig.config.setSocketEventMonitor(std::make_shared<FlagOnConnect>(&flagOnConnect));
    auto provider = std::make_shared<JJediSocketProvider>();
    provider->setConfig(&rig.config);
    provider->setAddresses({vrtest::ipv4Address("127.0.0.5"), vrtest::ipv4Address("127.0.0.1")});
    auto specs = std::make_shared<JConnSpecProviderDirect>(std::make_shared<JInetProtocolJedi>(false));
    specs->setPorts({silent.port()});
    provider->setSpecProvider(specs, true);

    // No flag: the socket of the address asked for.
    JSocketPtr socket;
    // 99 cannot be an index into a list of two, so reading 1 afterwards proves that connect()
    // wrote it.
    vruint32 index = 99;
    // The listener is not polled anywhere in this test, so for this protocol an open TCP
    // connection is enough for success.
    EXPECT_EQ(2000, provider->connect(10000, false, false, socket, 1, &index, NULL));
    EXPECT_TRUE(socket);
    EXPECT_EQ(1u, index);

    // The flag set as the connection completes: the connection is kept.
    socket.reset();
    flagOnConnect = false;
    // The monitor sets this very variable while the call is running. A connection that is complete
    // wins over a cancellation arriving with it: the result is 2000, not 2028.
    EXPECT_EQ(2000, provider->connect(10000, false, false, socket, 1, &index, &flagOnConnect));
    EXPECT_TRUE(flagOnConnect);
    EXPECT_TRUE(socket);

    // The flag set before anything came (the address refuses; the staggered coordinator holds its
    // failure back): 2028, and the binder cancelled.
    socket.reset();
    bool cancelled = true;
    vrtest::LogCapture log;
    // The index output may be NULL. The caller gets 2028, while the log keeps 2020, the result as
    // it stood when the flag was noticed.
    EXPECT_EQ(2028, provider->connect(10000, false, false, socket, 0, NULL, &cancelled));
    EXPECT_FALSE(socket);
    EXPECT_TRUE(log.contains(0, "Connection cancelled, current result is 2020"));

    // Set by another thread while the attempt waits on an address that does not answer.
    bool later = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&later, true, __ATOMIC_RELEASE);
    });
    // The flag changes after about 300 ms and the budget is 20000 ms, so the call must look at the
    // flag while it waits; the time-out cannot be what ends it.
    EXPECT_EQ(2028, provider->connect(20000, false, false, socket, 0, NULL, &later));
    // The thread writes to a local variable, so it must be joined before that goes out of scope.
    setter.join();
    // The list has two addresses, so 2 is one past the last valid index, and it is refused with
    // 2016.
    EXPECT_EQ(2016, provider->connect(1000, false, false, socket, 2, NULL, NULL));
}
