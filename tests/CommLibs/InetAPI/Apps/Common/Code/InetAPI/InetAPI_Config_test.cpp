// The network start-up: the registry path check, one start-up per process with the parameters
// of the command line, the monitors, the fast fail-over warning, the ordered shut-down that
// leaves no library thread and lets a new start-up work, and the first connection made as the
// uploader makes it (its spec from detection): an HTTPS socket provider for nginx (TLS 1.2, a chain minted at run time, its
// root in SSL_CERT_FILE) and a 10 MiB GET over the socket; the fail-over to the second address and
// the failures of a closed port, a foreign name and bad indexes.
#include <gtest/gtest.h>
#include <dirent.h>

#include <string>

#include "FFOInterface.h"
#include "InetAPI_Config.h"
#include "JConnectTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JInetProductConfig.h"
#include "JScheduler.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "VrThreadTestUtil.h"
#include "VrTime.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocketPtr;

namespace {

// The process's threads except GLib's own ("gmain", "dconf worker"): reading GNOME's proxy settings
// starts them once and they stay for the process, whatever the library does. Their names go to
// names when given.
int threadCount(std::string* names = NULL) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string name = vrtest::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (name == "gmain\n" || name == "dconf worker\n") continue;
        if (names != NULL) *names += name;
        ++count;
    }
    closedir(dir);
    return count;
}

InetAPI::InetConfig settings() {
    InetAPI::InetConfig config;
    config.regPath = "Software/Vantrel/TestProduct";
    config.oldRegPath = "Software/Vantrel/TestProduct_old";
    config.productUrl = "https://www.vantrel.test";
    config.useSsl = true;
    return config;
}

class InetStartup : public ::testing::Test {
protected:
    void SetUp() override {
        vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
    }
    void TearDown() override {
        InetAPI::shutdown();
        vrplatform::Preferences::shared().setRoots("", "");
    }
    vrtest::TempDir dir;
};

// One connect through the provider on the test's scheduler.
std::shared_ptr<vrtest::SocketConnectOutcome> connect(JScheduler& scheduler, const IHttpsSocketProviderPtr& provider, vrint32 index,
                                 vruint32 timeoutMs = 30000) {
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    ISocketConnectorPtr handle;
    EXPECT_EQ(2000, provider->connectToServer(&scheduler, timeoutMs, outcome, handle, index));
    EXPECT_TRUE(handle);
    EXPECT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 40000));
    return outcome;
}

}  // namespace

TEST_F(InetStartup, RegistryPathParametersAndOnce) {
    // The monitors need the stack.
    EXPECT_EQ(2007, InetAPI::initializeConnectionSpecMonitor().getCode());
    EXPECT_EQ(2007, InetAPI::initializeSocketMonitor().getCode());
    EXPECT_FALSE(JInetInterface::getService(0, 302));

    InetAPI::InetConfig config = settings();
    config.regPath = "";
    VrResult refused = InetAPI::initializeWithConfig(config, VrQueryString());
    EXPECT_EQ(2005, refused.getCode());
    std::string message = refused.getMessage();
    EXPECT_EQ(0u, message.find("Parameter check \"config.regPath.isEmpty() == VrStatus::eNo\" failed at ")) << message;
    EXPECT_NE(std::string::npos, message.find(".\n\tMissing registry path")) << message;
    EXPECT_FALSE(InetAPI::isStarted());
    EXPECT_FALSE(JInetInterface::getService(0, 401));

    VrQueryString parameters;
    parameters["customParam_WpadFreq"] = "";
    parameters["customParam_UseHTTP10"] = "On";
    parameters["wizardParam_AllowPort443"] = "Off";
    parameters["customParam_Unknown"] = "On";
    vrtest::LogCapture log;
    ASSERT_EQ(2000, InetAPI::initializeWithConfig(settings(), parameters).getCode());
    EXPECT_TRUE(log.contains(0, "VrResult InetAPI::initializeWithConfig(const InetAPI::InetConfig &, const VrQueryString &)"));
    EXPECT_TRUE(InetAPI::isStarted());
    IJInetParam* params = JInetInterface::getParamInterface(0);
    ASSERT_NE(nullptr, params);
    JInetConfig defaults;
    EXPECT_EQ(1, params->getParameter(IJInetParam::eUseHttp10));
    EXPECT_EQ(0, params->getParameter(IJInetParam::eAllowPort443));
    EXPECT_NE(0, defaults.getParameter(IJInetParam::eAllowPort443));
    EXPECT_EQ(defaults.getParameter(IJInetParam::eWpadFreq), params->getParameter(IJInetParam::eWpadFreq));

    auto product = std::dynamic_pointer_cast<JInetProductConfig>(JInetInterface::getService(0, 202));
    ASSERT_TRUE(product);
    for (vrint32 n : {100, 101, 102, 103, 106, 107, 108, 109, 110, 111, 114, 115, 122, 401, 402, 404, 405, 406, 407, 408})
        EXPECT_TRUE(JInetInterface::getService(0, n)) << n;
    auto config401 = std::static_pointer_cast<JInetConfig>(JInetInterface::getService(0, 401));
    EXPECT_TRUE(config401->useSslOnOtherPorts());
    EXPECT_STREQ("https://www.vantrel.test", config401->getProductUrl().c_str());

    // A second start-up changes nothing.
    params->setParameter(IJInetParam::eUseHttp10, 0);
    InetAPI::InetConfig other = settings();
    other.useSsl = false;
    other.productUrl = "https://elsewhere.test";
    EXPECT_EQ(2000, InetAPI::initializeWithConfig(other, parameters).getCode());
    EXPECT_EQ(product, JInetInterface::getService(0, 202));
    EXPECT_EQ(0, params->getParameter(IJInetParam::eUseHttp10));
    EXPECT_EQ(2005, InetAPI::initializeWithConfig(config, parameters).getCode());

    // The monitors, once each.
    EXPECT_EQ(2000, InetAPI::initializeConnectionSpecMonitor().getCode());
    IJInetServicePtr monitor = JInetInterface::getService(0, 302);
    EXPECT_TRUE(monitor);
    EXPECT_EQ(2000, InetAPI::initializeSocketMonitor().getCode());
    IJInetServicePtr socketMonitor = JInetInterface::getService(0, 301);
    EXPECT_TRUE(socketMonitor);
    EXPECT_EQ(2000, InetAPI::initializeSocketMonitor().getCode());
    EXPECT_EQ(socketMonitor, JInetInterface::getService(0, 301));
    EXPECT_EQ(2000, InetAPI::initializeConnectionSpecMonitor().getCode());
    EXPECT_EQ(monitor, JInetInterface::getService(0, 302));
}

TEST_F(InetStartup, ShutdownLeavesNoThreadAndStartsAgain) {
    InetAPI::shutdown();
    EXPECT_FALSE(comm::io::ffo::isInitialized());
    int before = threadCount();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        vrtest::LogCapture log;
        ASSERT_EQ(2000, InetAPI::initializeWithConfig(settings(), VrQueryString()).getCode());
        // The transport's two threads, once.
        EXPECT_FALSE(log.contains(2, "failed to initialize Fast Failover"));
        EXPECT_TRUE(comm::io::ffo::isInitialized());
        EXPECT_EQ(2020, comm::io::ffo::initialize().getCode());
        EXPECT_EQ(2000, InetAPI::initializeConnectionSpecMonitor().getCode());
        EXPECT_EQ(2000, InetAPI::initializeSocketMonitor().getCode());
        EXPECT_GT(threadCount(), before);  // the link monitor's dispatcher, the reaper

        // A provider made and dropped while the stack runs.
        IHttpsSocketProviderPtr provider;
        EXPECT_EQ(2000, JInetInterface::createHttpsSocketProvider(0, {"127.0.0.1"}, {"localhost"}, {443}, provider));
        provider.reset();

        InetAPI::shutdown();
        EXPECT_FALSE(InetAPI::isStarted());
        EXPECT_FALSE(JInetInterface::getService(0, 401));
        EXPECT_FALSE(comm::io::ffo::isInitialized());
        // A pool released on one of its own threads is stopped by a short-lived thread of its own.
        std::string left;
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return threadCount() == before; }, 5))
            << (threadCount(&left), left);
    }
    InetAPI::shutdown();  // twice is harmless

    // A transport that exists already: a warning, and still 2000.
    ASSERT_EQ(2000, comm::io::ffo::initialize().getCode());
    vrtest::LogCapture log;
    ASSERT_EQ(2000, InetAPI::initializeWithConfig(settings(), VrQueryString()).getCode());
    EXPECT_TRUE(log.contains(2, "failed to initialize Fast Failover"));
    InetAPI::shutdown();
    EXPECT_EQ(before, threadCount());
}

TEST_F(InetStartup, FirstConnectionAsTheUploaderMakesIt) {
    vrtest::TlsNginxRig rig(10 * 1024 * 1024);
    InetAPI::setSslLibraryInit(1);
    ASSERT_EQ(2000, InetAPI::initializeWithConfig(settings(), VrQueryString()).getCode());
    EXPECT_EQ(2000, InetAPI::initializeConnectionSpecMonitor().getCode());
    EXPECT_EQ(2000, InetAPI::initializeSocketMonitor().getCode());
    JScheduler scheduler;
    const vruint32 port = rig.nginx.port();

    vrtest::LogCapture log;
    IHttpsSocketProviderPtr provider;
    ASSERT_EQ(2000, JInetInterface::createHttpsSocketProvider(0, {}, {"localhost"}, {port}, provider));
    EXPECT_TRUE(log.contains(1, "Creating the singleton connection spec provider"));
    {
        auto outcome = connect(scheduler, provider, -1);
        ASSERT_EQ(2000, outcome->code) << log.text() << rig.nginx.errors();
        EXPECT_EQ(0, outcome->index);
        // Its spec came from detection: nothing was stored, so a full run found the direct route.
        EXPECT_TRUE(log.contains(0, "CDA Startup finished with 0 spec(s)")) << log.text();
        EXPECT_TRUE(log.contains(0, "Publish spec to 1 acquirers")) << log.text();
        vrtest::AsyncConsumer consumer;
        vrtest::getOverSocket(scheduler, outcome->socket, "/one.bin", consumer);
        EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
        EXPECT_EQ(200u, consumer.status);
        EXPECT_EQ(rig.data.size(), consumer.body.size());
        EXPECT_EQ(vrtest::sha256Hex(rig.data), vrtest::sha256Hex(consumer.body));
    }

    // A refusing first address: the second wins, and the next connect goes there only. Ports
    // other than the detecting provider's get the direct provider, whose spec takes the address
    // (detection's spec connects by name, and both entries name "localhost").
    vrtest::ReservedPort other;
    IHttpsSocketProviderPtr failOver;
    log.clear();
    ASSERT_EQ(2000, JInetInterface::createHttpsSocketProvider(0, {"127.0.0.2", "127.0.0.1"},
                                                              {"localhost", "localhost"}, {port, other.port()},
                                                              failOver));
    EXPECT_TRUE(log.contains(1, "Port mismatch - returning direct connection spec provider"));
    {
        auto outcome = connect(scheduler, failOver, -1);
        ASSERT_EQ(2000, outcome->code) << log.text();
        EXPECT_EQ(1, outcome->index);
        log.clear();
        auto again = connect(scheduler, failOver, -1);
        ASSERT_EQ(2000, again->code) << log.text();
        EXPECT_EQ(1, again->index);
        EXPECT_TRUE(log.contains(5, "(index=1)"));
        EXPECT_FALSE(log.contains(5, "(index=0)"));
    }

    // Indexes outside the list.
    {
        auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
        ISocketConnectorPtr handle;
        log.clear();
        EXPECT_EQ(2016, failOver->connectToServer(&scheduler, 30000, outcome, handle, 2));
        EXPECT_TRUE(log.contains(3, "connectToServer: invalid address requested: index=2"));
        EXPECT_EQ(2016, failOver->connectToServer(&scheduler, 30000, outcome, handle, -2));
        EXPECT_TRUE(log.contains(3, "connectToServer: invalid address requested: index=-2"));
        EXPECT_FALSE(handle);
    }

    // A closed port: 4002 and the spec failure reported.
    {
        vrtest::ReservedPort closed;
        IHttpsSocketProviderPtr refusing;
        ASSERT_EQ(2000, JInetInterface::createHttpsSocketProvider(0, {"127.0.0.1"}, {"localhost"},
                                                                  {closed.port()}, refusing));
        log.clear();
        auto outcome = connect(scheduler, refusing, -1);
        EXPECT_EQ(4002, outcome->code);
        EXPECT_TRUE(log.contains(0, "report spec failure"));
    }

    // A leaf for another name: the verification code, which no caller retries.
    {
        IHttpsSocketProviderPtr foreign;
        ASSERT_EQ(2000, JInetInterface::createHttpsSocketProvider(0, {"127.0.0.1"}, {"elsewhere.test"}, {port},
                                                                  foreign));
        auto outcome = connect(scheduler, foreign, 0);
        EXPECT_EQ(9000, outcome->code);
    }
}
