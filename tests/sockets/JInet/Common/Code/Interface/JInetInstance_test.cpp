// Connection library instance, session container and installers: codes by number and order,
// wiring of the configuration, broker, monitor host and credentials dialog, the list installer's
// replace-in-place and stop-at-first-failure, and the protocol installers' skipping.
#include <gtest/gtest.h>

#include "CertificateLoader.h"
#include "ConnSpecMonitorService.h"
#include "JAuthProvider.h"
#include "JCommProviderCreator.h"
#include "JConnSpecProviders.h"
#include "JConnectionSpecStore.h"
#include "JCredentialsTestUtil.h"
#include "JInetConfig.h"
#include "JInetInstance.h"
#include "JInetInterface.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JInetServiceInstallers.h"
#include "JSslConnectorFactory.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;

namespace {

// The configuration store in a temporary folder for the test's life.
struct StoreRoot {
    // The member dir is built before this body runs, although it is declared below, so its path is
    // ready here. Tests declare this struct ahead of the instance, so it is destroyed after the
    // instance and the roots stay valid while the services shut down.
    StoreRoot() { vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system"); }
    // Runs before dir is destroyed, so the shared Preferences stop pointing into the folder while
    // it still exists.
    ~StoreRoot() { vrplatform::Preferences::shared().setRoots("", ""); }
    vrtest::TempDir dir;
};

// Reports whatever number it is given without being of the class that belongs to it. That
// separates three cases: 202 is refused with 2005 because the class does not fit, 42 is unknown
// and gives 2018, and 116 or 400 are kept as they come.
class NumberedService : public IJInetService {
public:
    explicit NumberedService(vrint32 number) : _number(number) {}
    vrint32 getServiceId() override { return _number; }

private:
    vrint32 _number;
};

// Returns a new object per call, so pointer comparisons can tell which of two product
// configurations was kept. The base pointer type fits both installService and addService.
IJInetServicePtr product() {
    return std::make_shared<JInetProductConfig>(1u, 1u, VrString("Software/Vantrel/TestProduct"),
                                                VrString("Software/Vantrel/TestProduct_old"), VrString(""), false,
                                                true);
}

// Stands in for a user who fills in the dialog at once; the fixed answers are compared again in
// expectDialogReachesStore, so both places must change together.
class RecordingDialog : public IJInetCredentialsDialog {
public:
    VrResult acquireCredentials(VrResult& out, const char* scheme, const char* scope, VrString* userName,
                                VrString* password, VrString* domain, bool* remember) override {
        // Joins both arguments into one string, so a single comparison also catches swapped
        // arguments.
        shown = std::string(scheme) + "|" + scope;
        *userName = "user";
        *password = "secret";
        *domain = "DOM";
        *remember = true;
        // The result goes out twice, through the reference and as the return value, so a caller
        // may use either.
        out = VrResult(VrError::eNoError);
        return out;
    }
    void cancelAcquisition() override { ++cancels; }
    std::string shown;
    int cancels = 0;
};

// Keeps the credentials UI it is handed and counts shutdowns; the other methods do nothing, since
// these tests look at the wiring and not at stored credentials.
class RecordingStore : public IUserCredentialsStore {
public:
    void setCredentialsUI(const ICredentialsUIPtr& ui_) override { ui = ui_; }
    void setConfig(JInetConfig*) override {}
    void load() override {}
    void reload() override {}
    void shutdown() override { ++shutdowns; }
    bool hasCredentials(const CredentialsKey&, const CredentialsKey&) override { return false; }
    void getCredentials(const CredentialsKey&, const CredentialsKey&, IAcquireCredentialsListener*) override {}
    void acquireCredentials(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*, vruint32,
                            const std::weak_ptr<IAcquireCredentialsListener>&) override {}
    void cancelAcquisition(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*,
                           IAcquireCredentialsListener*) override {}
    void forgetCredentials(const CredentialsKey&, const CredentialsKey&) override {}
    // Stays null until setCredentialsUI is called, which is how a test sees that no dialog has
    // been connected yet.
    ICredentialsUIPtr ui;
    int shutdowns = 0;
};

// The dialog reaches the store through the adapter.
void expectDialogReachesStore(RecordingStore& store, RecordingDialog& dialog) {
    // Leaves this helper before the null pointer is used, but the calling test goes on, because
    // the macro returns from the current function only.
    ASSERT_TRUE(store.ui);
    UserCredentials credentials;
    bool remember = false;
    EXPECT_EQ(2000, store.ui->acquireCredentials(CredentialsKey("NTLM", "proxy : 8080"), credentials, remember).getCode());
    // The two parts of the key arrive as scheme and scope, in that order.
    EXPECT_EQ("NTLM|proxy : 8080", dialog.shown);
    EXPECT_STREQ("user", credentials.userName.c_str());
    EXPECT_STREQ("secret", credentials.password.c_str());
    EXPECT_STREQ("DOM", credentials.domain.c_str());
    // The dialog assigns plain text and sets no mark itself, so the sensitive mark has to be kept
    // or applied on the other side of the call.
    EXPECT_TRUE(credentials.password.isSensitive());
    EXPECT_TRUE(remember);
    store.ui->cancelAcquisition();
    EXPECT_EQ(1, dialog.cancels);
}

// Makes the SSL installer fail on demand: its isLive reports an I/O error, whatever certificates
// are present.
class FailingPolicy : public comm::crypto::ICertificatePolicy {
public:
    VrResult isLive() const override { return VrResult(VrError::eIOError, "policy unreadable"); }
};

}  // namespace

// Most of the wiring hangs on the configuration, so the test first shows the refusals without it
// and then repeats the storage installation with it.
TEST(JInetInstance, ConfigurationFirstAndOnce) {
    StoreRoot root;
    JInetInstance instance;
    EXPECT_EQ(2002, instance.installService(IJInetServicePtr()));
    // Refused with 2008 while there is no configuration, and not remembered for later either: the
    // lookup of 406 stays empty.
    EXPECT_EQ(2008, instance.installService(std::make_shared<JInetPersistentRegistryStorage>()));
    EXPECT_FALSE(instance.getService(406));
    EXPECT_EQ(nullptr, instance.getParamInterface());
    EXPECT_FALSE(instance.getService(122));

    auto config = std::make_shared<JInetConfig>();
    EXPECT_EQ(2000, instance.installService(config));
    EXPECT_EQ(2009, instance.installService(std::make_shared<JInetConfig>()));
    EXPECT_EQ(config, instance.getService(401));
    // The parameter interface is the installed configuration itself, not a copy, so writes through
    // it change the object the other services use.
    EXPECT_EQ(static_cast<IJInetParam*>(config.get()), instance.getParamInterface());

    auto storage = std::make_shared<JInetPersistentRegistryStorage>();
    EXPECT_EQ(2000, instance.installService(storage));
    EXPECT_EQ(storage, instance.getService(406));
    // Installing also passes the storage on to the configuration; keeping it under its number
    // alone would not be enough.
    EXPECT_EQ(storage, config->getPersistentStorage());
    EXPECT_EQ(2009, instance.installService(std::make_shared<JInetPersistentRegistryStorage>()));
    // A service whose class does not fit the number it reports.
    EXPECT_EQ(2005, instance.installService(std::make_shared<NumberedService>(202)));
    EXPECT_FALSE(instance.getService(202));
}

TEST(JInetInstance, UnknownNumbersAndBrokerCreators) {
    StoreRoot root;
    JInetInstance instance;
    EXPECT_EQ(2018, instance.installService(std::make_shared<NumberedService>(42)));
    EXPECT_FALSE(instance.getService(42));

    // Takes its behaviour from a real spec provider creator and fixes the number at 104, so class
    // and number are both under the test's control.
    class Creator104 : public JConnSpecProviderHttpsDirectCreator {
    public:
        vrint32 getServiceId() override { return 104; }
    };
    auto creator = std::make_shared<Creator104>();
    EXPECT_EQ(2000, instance.installService(creator));
    EXPECT_EQ(creator, instance.getService(104));
    EXPECT_EQ(2009, instance.installService(std::make_shared<Creator104>()));

    // 116 to 119 are kept without setters; 400 and 403 as they come.
    auto s116 = std::make_shared<NumberedService>(116);
    EXPECT_EQ(2000, instance.installService(s116));
    EXPECT_EQ(s116, instance.getService(116));
    EXPECT_EQ(2009, instance.installService(std::make_shared<NumberedService>(116)));
    auto s400 = std::make_shared<NumberedService>(400);
    // This instance has no configuration, so the success shows that 400, unlike the storage, does
    // not depend on one.
    EXPECT_EQ(2000, instance.installService(s400));
    EXPECT_EQ(2009, instance.installService(std::make_shared<NumberedService>(400)));
    EXPECT_EQ(s400, instance.getService(400));
}

// The monitor is accepted once service 405 is there, and the same monitor object is offered both
// times, so the first refusal must leave it usable.
TEST(JInetInstance, MonitorNeedsItsHost) {
    StoreRoot root;
    JInetInstance instance;
    auto monitor = std::make_shared<InetAPI::ConnSpecMonitorService>();
    EXPECT_EQ(2008, instance.installService(monitor));
    EXPECT_FALSE(instance.getService(302));

    // The configuration has to come first, because product and storage are refused with 2008
    // without it. The installers for the spec store, the authentication provider and the monitor
    // host follow on top of these.
    EXPECT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    EXPECT_EQ(2000, instance.installService(product()));
    EXPECT_EQ(2000, instance.installService(std::make_shared<JInetPersistentRegistryStorage>()));
    EXPECT_EQ(2000, JConnSpecStoreInstaller().install(&instance));
    EXPECT_EQ(2000, JAuthProviderInstaller().install(&instance));
    EXPECT_EQ(2000, JConnSpecMonitorInstaller().install(&instance));
    ASSERT_TRUE(instance.getService(405));
    EXPECT_EQ(2000, instance.installService(monitor));
    EXPECT_EQ(monitor, instance.getService(302));
    EXPECT_EQ(2009, instance.installService(std::make_shared<InetAPI::ConnSpecMonitorService>()));

    // A stored spec reaches the monitor through the host.
    auto store = std::static_pointer_cast<JConnectionSpecStore>(instance.getService(404));
    auto spec = std::make_shared<JConnectionSpec>();
    spec->protocol = JProtocolId::eJedi;
    spec->connectionType = 1;
    spec->targetPort = 443;
    store->storeSpec(spec);
    // Read straight after storeSpec without waiting, so the notification has to reach the monitor
    // within that call.
    ASSERT_TRUE(monitor->getLastSpec());
}

// Dialog and authentication provider may arrive in either order; whichever comes second must
// trigger the connection between them.
TEST(JInetInstance, CredentialsDialogReachesTheStoreInEitherOrder) {
    StoreRoot root;
    {
        JInetInstance instance;
        auto dialog = std::make_shared<RecordingDialog>();
        EXPECT_EQ(2000, instance.installService(dialog));
        EXPECT_EQ(2009, instance.installService(std::make_shared<RecordingDialog>()));
        auto store = std::make_shared<RecordingStore>();
        auto provider = std::make_shared<JAuthProvider>();
        // Set before the installation, so the instance finds a store to which it can hand the
        // dialog.
        provider->setCredentialsStore(store);
        EXPECT_EQ(2000, instance.installService(provider));
        EXPECT_EQ(2009, instance.installService(std::make_shared<JAuthProvider>()));
        expectDialogReachesStore(*store, *dialog);
    }
    // Declared outside the block so that it outlives the instance and its shutdown count can be
    // read afterwards.
    auto store = std::make_shared<RecordingStore>();
    {
        JInetInstance instance;
        auto provider = std::make_shared<JAuthProvider>();
        provider->setCredentialsStore(store);
        EXPECT_EQ(2000, instance.installService(provider));
        // The provider alone must not set a UI; a null pointer here proves that the later dialog
        // makes the connection.
        EXPECT_FALSE(store->ui);
        auto dialog = std::make_shared<RecordingDialog>();
        EXPECT_EQ(2000, instance.installService(dialog));
        expectDialogReachesStore(*store, *dialog);
    }
    // The instance's end shuts the credentials store down.
    EXPECT_EQ(1, store->shutdowns);
}

TEST(JInetInstance, SocketProviderCreatorsAreWired) {
    StoreRoot root;
    JInetInstance instance;
    IHttpsSocketProviderPtr provider;
    // With no socket provider creator installed the call answers 2018; the same arguments succeed
    // further down, so the difference lies in the installed services.
    EXPECT_EQ(2018, instance.createHttpsSocketProvider({"127.0.0.1"}, {""}, {443}, provider));
    EXPECT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    EXPECT_EQ(2000, JHttpsInstaller().install(&instance));
    for (vrint32 n : {106, 107, 114, 115}) EXPECT_TRUE(instance.getService(n)) << n;
    // The broker has the spec-provider creators, so the HTTPS creator builds a provider.
    EXPECT_EQ(2000, instance.createHttpsSocketProvider({"127.0.0.1"}, {""}, {443}, provider));
    EXPECT_TRUE(provider);
    // JHttpsInstaller has already filled this slot, so a second creator is refused like any other
    // duplicate.
    EXPECT_EQ(2009, instance.installService(std::make_shared<JHttpsSocketProviderCreator>()));
}

TEST(JServiceInstallers, ProtocolInstallersSkipWhatIsThere) {
    StoreRoot root;
    JInetInstance instance;
    EXPECT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    vrtest::LogCapture log;
    EXPECT_EQ(2000, JHttpsInstaller().install(&instance));
    EXPECT_TRUE(log.contains(1, "Installing service HTTPS spec provider"));
    EXPECT_TRUE(log.contains(1, "Installing service WebSocket socket provider"));
    // The first run left "Installing service" entries, which would make the check after the second
    // run fail.
    log.clear();
    IJInetServicePtr before = instance.getService(114);
    EXPECT_EQ(2000, JHttpsInstaller().install(&instance));
    EXPECT_EQ(before, instance.getService(114));
    EXPECT_FALSE(log.contains(1, "Installing service"));
    // Skipping is silent: the second run reports neither an installation nor a service that was
    // found.
    EXPECT_FALSE(log.contains(1, "already installed"));

    // Put in by hand before the installer runs; finding this same pointer under 101 afterwards
    // proves that the installer fills the gaps around it without replacing it.
    auto cached = std::make_shared<JConnSpecProviderJediCachedCreator>(true);
    EXPECT_EQ(2000, instance.installService(cached));
    EXPECT_EQ(2000, JJediInstaller(false).install(&instance));
    EXPECT_EQ(cached, instance.getService(101));
    for (vrint32 n : {100, 102, 108, 110, 111}) EXPECT_TRUE(instance.getService(n)) << n;
    // 103 is not part of what JJediInstaller(false) brings; it appears after JUdpInstaller has
    // run.
    EXPECT_FALSE(instance.getService(103));
    EXPECT_EQ(2000, JUdpInstaller().install(&instance));
    EXPECT_TRUE(instance.getService(103));
    EXPECT_TRUE(instance.getService(109));

    // Without a host nothing is installed.
    EXPECT_EQ(2005, JUdpInstaller().install(NULL));
}

TEST(JServiceInstallers, SimpleInstallerReplacesInPlaceAndStopsAtFirstFailure) {
    JSimpleServiceInstaller list;
    EXPECT_EQ(2005, list.install(nullptr));
    auto a = std::make_shared<NumberedService>(400);
    auto p1 = product();
    auto b = std::make_shared<NumberedService>(403);
    list.addService(a);
    list.addService(p1);
    list.addService(b);
    auto p2 = product();
    // Replaces the entry with the same service number where it stands. The list holds 400, 202,
    // 403; p2 also reports 202, so it takes index 1, the size stays 3 and the installation order
    // is kept.
    EXPECT_EQ(2000, list.setService(p2));
    ASSERT_EQ(3u, list.getServices().size());
    EXPECT_EQ(p2, list.getServices()[1]);
    auto installer = std::make_shared<JUdpInstaller>();
    EXPECT_EQ(2000, list.setService(installer));
    EXPECT_EQ(2000, list.setService(std::make_shared<JUdpInstaller>()));
    // Installers are appended even when one of the same class is present: 3 services plus 2
    // installers make 5.
    EXPECT_EQ(5u, list.getServices().size());

    // The product configuration needs a configuration: the first entry stays, the rest do not come.
    JInetInstance instance;
    // The instance has no configuration, so the run goes 400 accepted, 202 refused with 2008,
    // stop. Entries installed before the failure are not rolled back.
    EXPECT_EQ(2008, list.install(&instance));
    EXPECT_EQ(a, instance.getService(400));
    EXPECT_FALSE(instance.getService(403));

    JSimpleServiceInstaller empty;
    // With nothing to install there is nothing to fail, so an empty list counts as success.
    EXPECT_EQ(2000, empty.install(&instance));
}

TEST(JServiceInstallers, SslInstallerFailsWithTheCaSet) {
    StoreRoot root;
    JInetInstance instance;
    EXPECT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    // The policy is global to the process, so it is taken away straight after the installation and
    // before any check. Left in place, it would also break the second installation below and later
    // tests.
    comm::crypto::setGlobalCertificatePolicy(std::make_shared<FailingPolicy>());
    // Kept in a variable so that the policy can be cleared before the code is compared.
    VrResultCode code = JSslInstaller().install(&instance);
    comm::crypto::setGlobalCertificatePolicy(nullptr);
    EXPECT_EQ(2010, code);
    EXPECT_FALSE(instance.getService(122));

    // The same instance now succeeds, so the failed attempt left nothing behind that blocks a new
    // one.
    EXPECT_EQ(2000, JSslInstaller().install(&instance));
    IJInetServicePtr factory = instance.getService(122);
    ASSERT_TRUE(factory);
    EXPECT_TRUE(std::dynamic_pointer_cast<JSslConnectorFactory>(factory));
    // A further run reports success and keeps the factory it finds under 122.
    EXPECT_EQ(2000, JSslInstaller().install(&instance));
    EXPECT_EQ(factory, instance.getService(122));
}

TEST(JInetSessions, DefaultServicesAndSessions) {
    StoreRoot root;
    JInetInterface::initialize();
    JInetInterface::initialize();
    // Counts calls, so two calls give 2, yet the single shutdown at the end brings it back to 0
    // and drops the sessions.
    EXPECT_EQ(2, JInetInterface::getInitializeCount());

    IJInetSimpleServiceInstallerPtr defaults;
    JInetInterface::createDefaultServices(defaults);
    ASSERT_TRUE(defaults);
    // The reference stays valid after the temporary pointer is gone, because the list belongs to
    // the object that defaults still holds.
    auto& list = std::static_pointer_cast<JSimpleServiceInstaller>(defaults)->getServices();
    ASSERT_EQ(8u, list.size());
    EXPECT_EQ(202, list[2]->getServiceId());
    EXPECT_EQ(406, list[1]->getServiceId());

    // Sessions that do not exist.
    EXPECT_EQ(2007, JInetInterface::installService(3, std::make_shared<NumberedService>(400)));
    EXPECT_FALSE(JInetInterface::getService(3, 401));
    EXPECT_EQ(nullptr, JInetInterface::getParamInterface(3));
    // A negative session number is ignored without a result code, so the lookup that follows is
    // the only evidence.
    JInetInterface::createSession(-1, std::make_shared<NumberedService>(400));
    EXPECT_FALSE(JInetInterface::getService(-1, 400));

    JInetInterface::createSession(3, defaults);
    IJInetServicePtr config = JInetInterface::getService(3, 401);
    ASSERT_TRUE(config);
    for (vrint32 n : {202, 404, 402, 405, 406, 407, 408}) EXPECT_TRUE(JInetInterface::getService(3, n)) << n;

    // The second run of the list: the configuration installer finds its service, the storage stops it.
    vrtest::LogCapture log;
    JInetInterface::createSession(3, defaults);
    EXPECT_EQ(config, JInetInterface::getService(3, 401));
    IHttpsSocketProviderPtr provider;
    // Session 3 exists but the default list brings no HTTPS creator, hence 2018; session 4 was
    // never created, hence 2007.
    EXPECT_EQ(2018, JInetInterface::createHttpsSocketProvider(3, {"127.0.0.1"}, {""}, {443}, provider));
    EXPECT_EQ(2007, JInetInterface::createHttpsSocketProvider(4, {"127.0.0.1"}, {""}, {443}, provider));

    JInetInterface::shutdown();
    EXPECT_FALSE(JInetInterface::getService(3, 401));
    EXPECT_EQ(0, JInetInterface::getInitializeCount());
}

// A product installed beforehand makes the third entry of the default list fail, which shows how
// far the list gets before it stops.
TEST(JInetSessions, DefaultListStopsAtAFailingProductConfiguration) {
    StoreRoot root;
    JInetInstance instance;
    ASSERT_EQ(2000, instance.installService(std::make_shared<JInetConfig>()));
    IJInetServicePtr first = product();
    ASSERT_EQ(2000, instance.installService(first));
    IJInetSimpleServiceInstallerPtr defaults;
    JInetInterface::createDefaultServices(defaults);
    ASSERT_TRUE(defaults);
    // An installer can itself be passed to installService, which then runs it and returns its
    // code. The configuration is found and skipped, the storage goes in as 406, and the product is
    // refused with 2009 because 202 is taken.
    EXPECT_EQ(2009, instance.installService(defaults));
    EXPECT_TRUE(instance.getService(406));
    EXPECT_EQ(first, instance.getService(202));
    // These services come after the product in the list, so they must be absent.
    for (vrint32 n : {404, 402, 405, 408, 407}) EXPECT_FALSE(instance.getService(n)) << n;
}
