// The connection library's configuration: its parameters, service slots, creators and installer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "JAddressResolver.h"
#include "JAsyncSemaphore.h"
#include "JInetConfig.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JInetTestUtil.h"
#include "JLinkConnectMonitorBase.h"
#include "JProxySnifferCreators.h"
#include "JSocketCreator.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;

namespace {

// Drives JInetConfig from outside: parameters are written as numbers or text and read back,
// service slots are filled through their setters, and the installer puts the object into a host.
// Outcomes are compared as plain codes: 2000 for success, 2005 for a rejected value or a null
// host, 2009 for filling a slot twice, 2016 for an index outside 0 to 7. The slot test runs on a
// fixture that redirects the shared Preferences into a temporary folder, and the log checks need
// their capture to exist before the call they look at.
typedef IJInetParam::EJInetParam P;

// A rejected write must leave the old value, which here is the default of a new object: for index
// 1 the text "4" answers 2005 and reads back 60, while "5" is accepted and reads back 5.
TEST(JInetConfig, ParameterEdgeCases) {
    struct Case {
        vrint32 index;
        const char* text;  // NULL: setParameter with value
        // Plays no part in rows that have text; the 0 there is a filler.
        vrint32 value;
        VrResultCode code;
        vrint64 stored;    // what getParameter answers afterwards (for a valid index)
    };
    // The text rows pin down how lenient parsing is. "  +7x" gives 7, because leading blanks, a
    // plus sign and trailing letters are tolerated. "On" gives 1, but "on" gives 0, since the word
    // is case-sensitive and other words count as 0 without an error. "12abc" is refused for index
    // 4 because it parses to 12, which is out of range there, whereas "1abc" passes for index 7 as
    // 1.
    const Case cases[] = {
        {1, "4", 0, 2005, 60},
        {1, "3600", 0, 2000, 3600},
        {1, "5", 0, 2000, 5},
        {1, "  +7x", 0, 2000, 7},
        {0, NULL, -1, 2005, 1},
        {0, NULL, 2, 2000, 2},
        {0, NULL, 3, 2005, 1},
        {2, NULL, 2, 2005, 0},
        {2, "On", 0, 2000, 1},
        {2, "on", 0, 2000, 0},
        {2, "Off", 0, 2000, 0},
        {4, "1", 0, 2000, 1},
        {4, "12abc", 0, 2005, 0},
        {7, "1abc", 0, 2000, 1},
        {5, "word", 0, 2000, 0},
        {6, NULL, -1, 2005, 1},
        {8, NULL, 0, 2016, 0},
        {-1, NULL, 0, 2016, 0},
        {8, "On", 0, 2016, 0},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no row sees another's value, and built before the capture,
        // so construction messages stay out of the log check.
        JInetConfig config;
        SCOPED_TRACE(std::to_string(c.index) + " " + (c.text ? c.text : std::to_string(c.value)));
        vrtest::LogCapture log;
        // The casts let -1 and 8 through to the method, whose own range check must answer 2016.
        VrResultCode code = c.text ? config.setParameterFromText(static_cast<P>(c.index), c.text)
                                   : config.setParameter(static_cast<P>(c.index), c.value);
        EXPECT_EQ(c.code, code);
        // An invalid index has nothing to read back, so the stored column of those rows is not
        // checked.
        if (c.index >= 0 && c.index < 8) {
            EXPECT_EQ(c.stored, config.getParameter(static_cast<P>(c.index)));
        }
        // The prefix names setParameter for the text rows too, so rejected text must be reported
        // from there. Rows answering 2016 must not produce this entry.
        bool logged = log.startsWith(0, "virtual VrResultCode sockets::jinet::JInetConfig::setParameter(");
        EXPECT_EQ(c.code == 2005, logged);
    }
    // The Part's example: the rejected frequency is logged with its index and value.
    JInetConfig config;
    vrtest::LogCapture log;
    config.setParameterFromText(IJInetParam::eWpadFreq, "4");
    EXPECT_TRUE(log.contains(0, ": 1=4"));
    EXPECT_EQ(VrError::eBadParameter, config.setParameterFromText(IJInetParam::eWpadUsage, NULL));
}

// Position in both arrays is the parameter's index, so defaults[1] = 60 belongs to
// customParam_WpadFreq. Inserting a parameter in the middle shifts these arrays and the indexes in
// the table of edge cases alike.
TEST(JInetConfig, DefaultsAndNames) {
    JInetConfig config;
    const vrint64 defaults[] = {1, 60, 0, 0, 0, 1, 1, 0};
    const char* names[] = {"customParam_WpadUsage",         "customParam_WpadFreq",
                           "customParam_ForceMultProv",     "customParam_DisablePacWinHttp",
                           "customParam_DisablePacParsing", "wizardParam_AllowPACparsing",
                           "wizardParam_AllowPort443",      "customParam_UseHTTP10"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(defaults[i], config.getParameter(static_cast<P>(i))) << i;
        EXPECT_STREQ(names[i], config.getParameterNames()[i]);
    }
    EXPECT_STREQ("customParam_UseHTTP10", config.getParameterNames()[7]);
    EXPECT_EQ(401, config.getServiceId());
    IJInetParam* params = &config;
    EXPECT_EQ(2000, params->setParameter(IJInetParam::eWpadFreq, 90));
    EXPECT_EQ(90, params->getParameter(IJInetParam::eWpadFreq));
}

TEST(JInetConfig, ConstructionLogsAndCreatorLists) {
    // Must come before the configuration, because the expected messages are written by its
    // constructor.
    vrtest::LogCapture log;
    JInetConfig config;
    EXPECT_TRUE(log.has(1, "sockets::jinet::JInetConfig::JInetConfig()-IOSPROXY; Creating JInetConfig object."));
    EXPECT_TRUE(log.has(1, "void sockets::jinet::JInetConfig::createSniffers()-IOSPROXY; Creating Safari Sniffers."));
    EXPECT_TRUE(log.has(1, "void sockets::jinet::JInetConfig::createSniffers()-IOSPROXY; Pushing onto sniffer list."));

    auto sniffers = config.getSniffers();
    ASSERT_TRUE(sniffers);
    std::vector<std::string> names;
    for (const auto& creator : *sniffers) names.push_back(creator->getName());
    EXPECT_EQ(std::vector<std::string>({"Safari", "Safari script", "Firefox", "Firefox script", "Registry"}), names);
    // The cast proves the type behind the name "Registry", and the pointer check below proves that
    // this creator refers back to the configuration that made it.
    auto registry = std::dynamic_pointer_cast<JRegistrySnifferCreator>(sniffers->back());
    ASSERT_TRUE(registry);
    EXPECT_EQ(&config, registry->getConfig());

    auto& processors = config.getScriptProcessorCreators();
    ASSERT_EQ(2u, processors.size());
    // The order is part of the expectation: the script parser comes first, the PAC processor
    // second.
    auto parser = std::dynamic_pointer_cast<JScriptParserCreator>(processors[0]);
    ASSERT_TRUE(parser);
    EXPECT_EQ(&config, parser->getConfig());
    EXPECT_TRUE(std::dynamic_pointer_cast<JPacProcessorCreator>(processors[1]));
    EXPECT_TRUE(isPlatformPacAvailable());

    ASSERT_TRUE(config.getConnectSemaphore());
    EXPECT_EQ(2u, config.getConnectSemaphore()->getCount());
    EXPECT_EQ('.', config.getDomainSuffix().charAt(0));
}

class NamedService : public IJInetService {
public:
    explicit NamedService(vrint32 id) : _id(id) {}
    vrint32 getServiceId() override { return _id; }

private:
    vrint32 _id;
};

// Counts the calls of setConfig and still passes them to the base class, so a test can tell an
// accepted monitor from a refused one.
class CountingMonitor : public JLinkConnectMonitorBase {
public:
    bool isLinkConnected(vrint32*) override { return true; }
    void setConfig(JInetConfig* config) override {
        ++setConfigCalls;
        JLinkConnectMonitorBase::setConfig(config);
    }
    int setConfigCalls = 0;
};

class ProductStore : public ::testing::Test {
protected:
    void SetUp() override { vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system")); }
    // The Preferences object is shared by the whole process; without this reset later tests would
    // keep roots inside this fixture's folder.
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }
    // Both flags default to true because the configuration reports both options as false while it
    // has no product, so a change becomes visible.
    IJInetProductConfigPtr product(bool allUsers = true, bool sslOther = true) {
        return std::make_shared<JInetProductConfig>(1, 0, "Software/Vantrel/TestProduct",
                                                    "Software/Vantrel/TestProduct_old", "http://www.example.com/",
                                                    allUsers, sslOther);
    }
    vrtest::TempDir dir;
};

// Every slot follows one pattern: empty at first, 2000 for the first service, 2009 for the second,
// and the first one stays in place.
TEST_F(ProductStore, ServiceSlotsAreSetOnce) {
    JInetConfig config;
    EXPECT_FALSE(config.hasSslConnectorFactory());
    EXPECT_FALSE(config.hasFakeSslConnectorFactory());
    EXPECT_FALSE(config.hasLinkConnectMonitor());
    EXPECT_FALSE(config.getPersistentStorage());
    EXPECT_FALSE(config.getProductUrl().length());
    EXPECT_FALSE(config.getProductOption1());
    EXPECT_FALSE(config.useSslOnOtherPorts());
    // Without both services the nodes cannot be opened.
    EXPECT_FALSE(config.getStorageNodes().openLinkMonitorNode());

    auto storage = std::make_shared<JInetPersistentRegistryStorage>();
    EXPECT_EQ(2000, config.setPersistentStorage(storage));
    EXPECT_EQ(2009, config.setPersistentStorage(std::make_shared<JInetPersistentRegistryStorage>()));
    EXPECT_EQ(storage, config.getPersistentStorage());
    EXPECT_EQ(storage, config.getStorageNodes().getStorage());

    auto first = product();
    EXPECT_EQ(2000, config.setProductConfig(first));
    // The refused product carries false for both flags, so a wrongful replacement would also show
    // in the two option checks below.
    EXPECT_EQ(2009, config.setProductConfig(product(false, false)));
    EXPECT_EQ(first, config.getProductConfig());
    EXPECT_EQ(first, config.getStorageNodes().getProductConfig());
    EXPECT_TRUE(config.getProductOption1());
    EXPECT_TRUE(config.useSslOnOtherPorts());
    EXPECT_STREQ("http://www.example.com/", config.getProductUrl().c_str());
    // The same call gave null before storage and product were set. The path is the product's key
    // with "/LinkMonitor" appended.
    auto node = config.getStorageNodes().openLinkMonitorNode();
    ASSERT_TRUE(node);
    EXPECT_STREQ("Software/Vantrel/TestProduct/LinkMonitor", node->getPath().c_str());

    auto monitor = std::make_shared<CountingMonitor>();
    EXPECT_EQ(2000, config.setLinkConnectMonitor(monitor));
    EXPECT_EQ(1, monitor->setConfigCalls);
    EXPECT_TRUE(config.hasLinkConnectMonitor());
    auto second = std::make_shared<CountingMonitor>();
    EXPECT_EQ(2009, config.setLinkConnectMonitor(second));
    // A refused monitor must not be told about the configuration, so the slot has to be checked
    // before setConfig is called.
    EXPECT_EQ(0, second->setConfigCalls);
    EXPECT_EQ(monitor, config.getLinkConnectMonitor());

    EXPECT_FALSE(config.getAddressResolver());
    auto resolver = std::make_shared<JAddressResolver>();
    EXPECT_EQ(2000, config.setAddressResolver(resolver));
    EXPECT_EQ(2009, config.setAddressResolver(std::make_shared<JAddressResolver>()));
    EXPECT_EQ(resolver, config.getAddressResolver());
    EXPECT_EQ(408, config.getAddressResolver()->getServiceId());

}

// Supplies no monitor at all; the test needs the service's identity, and a socket must still come
// out with it in place.
class FakeEventMonitorService : public IJInetServiceSocketEventMonitor {
public:
    std::shared_ptr<sockets::jscheduler::ISocketEventMonitor> createMonitor() override { return nullptr; }
};

TEST(JInetConfig, SocketCreatorsCarryTheEventMonitorAndTheirFlags) {
    JInetConfig config;
    auto service = std::make_shared<FakeEventMonitorService>();
    EXPECT_EQ(2000, config.setSocketEventMonitor(service));
    EXPECT_EQ(2009, config.setSocketEventMonitor(std::make_shared<FakeEventMonitorService>()));
    EXPECT_EQ(service, config.getSocketEventMonitor());

    auto tcp = config.createTcpSocketCreator(true);
    ASSERT_TRUE(tcp);
    EXPECT_TRUE(tcp->isStream());
    EXPECT_TRUE(tcp->getReusePort());
    // The first creator is still held, so its address cannot be reused and the inequality really
    // shows that a new object is built per call.
    EXPECT_NE(tcp, config.createTcpSocketCreator(true));
    EXPECT_FALSE(config.createTcpSocketCreator(false)->getReusePort());
    auto udp = config.createUdpSocketCreator();
    ASSERT_TRUE(udp);
    EXPECT_FALSE(udp->isStream());
    EXPECT_FALSE(udp->getReusePort());
    auto socket = tcp->createSocket(AF_INET);
    EXPECT_TRUE(socket);
}

typedef vrtest::ServiceMapHost MapHost;

// Each block uses its own host, because a service left in the map would turn the next installation
// into a skip.
TEST(JInetConfig, InstallerOutcomes) {
    JInetConfigInstaller installer;
    EXPECT_EQ(0, installer.getServiceId());
    {
        MapHost host;
        vrtest::LogCapture log;
        EXPECT_EQ(2000, installer.install(&host));
        EXPECT_TRUE(log.has(1, "Installing service JInet Configuration"));
        ASSERT_TRUE(std::dynamic_pointer_cast<JInetConfig>(host.getService(401)));
        // Installed already: nothing new.
        auto held = host.getService(401);
        EXPECT_EQ(2000, installer.install(&host));
        // The count stays at 1, so the second run found service 401 and did not call the host's
        // installation again.
        EXPECT_EQ(1, host.installCalls);
        EXPECT_EQ(held, host.getService(401));
    }
    {
        MapHost host;
        // Makes the host refuse; the installer must pass on a failure code and leave nothing under
        // 401.
        host.answer = VrError::eNotImplemented;
        vrtest::LogCapture log;
        EXPECT_EQ(2018, installer.install(&host));
        EXPECT_TRUE(log.has(2, "Failed to install service JInet Configuration"));
        EXPECT_FALSE(host.getService(401));
    }
    {
        MapHost host;
        host.answer = VrStatus::eYes;  // a status, no failure: reported as success
        EXPECT_EQ(2000, installer.install(&host));
    }
    EXPECT_EQ(2005, installer.install(NULL));
}

}  // namespace
