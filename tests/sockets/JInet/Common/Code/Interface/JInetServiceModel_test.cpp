// The service model: installing named services into a host, the product configuration, the
// persistent storage and the library's configuration-store nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "IJInetService.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JInetStorageNodes.h"
#include "JInetTestUtil.h"
#include "VrClearEntry.h"
#include "VrEncryptedEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;
using vrplatform::PrefHost;
using vrplatform::PrefUser;
using vrplatform::PrefValue;
using vrplatform::Preferences;

namespace {

// Covers two areas: getting a service into a host under its number, and turning a product
// configuration into storage nodes. The install tests use a host double that counts install calls
// and gives a preset answer, so they can check both the outcome and whether the host was asked at
// all. The node tests share a fixture that points the process-wide preferences at a temporary
// directory, gives the node opener its storage and product, and clears the roots afterwards.
// Values are written through a node and then read from the raw preferences, which shows what was
// really stored.
class NumberedService : public IJInetService {
public:
    explicit NumberedService(vrint32 id) : _id(id) {}
    vrint32 getServiceId() override { return _id; }

private:
    vrint32 _id;
};

// Installs one named service when run.
class OneServiceInstaller : public JInetInstallableServiceBase {
public:
    // Each call makes a new service under the same number, 408, so a second run meets the first
    // one's entry and gets eExists instead of replacing it.
    VrResultCode install(IJInetServiceHost* host) override {
        return installNamedService(host, std::make_shared<NumberedService>(408), "Address resolver");
    }
};

}  // namespace

// A taken number must stop the install before the host is called (0 calls). A refusal comes from
// the host itself (1 call), and its code is passed back unchanged.
TEST(JInetServiceModel, InstallNamedServiceThreeOutcomes) {
    struct Case {
        const char* what;
        bool taken;
        VrResultCode hostAnswer;
        VrResultCode expected;
        int installCalls;
        // Level the line must be logged at: 1 for a normal install and for a taken number, 2 when
        // the host refuses.
        int level;
        const char* line;
    } cases[] = {
        {"free number", false, VrError::eNoError, VrError::eNoError, 1, 1, "Installing service Thing"},
        {"taken number", true, VrError::eNoError, VrError::eExists, 0, 1, "Service Thing already installed"},
        {"host refuses", false, VrError::eNotImplemented, VrError::eNotImplemented, 1, 2,
         "Failed to install service Thing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vrtest::LogCapture log;
        vrtest::ServiceMapHost host;
        host.answer = c.hostAnswer;
        auto earlier = std::make_shared<NumberedService>(401);
        // Put straight into the map, past install, so that installCalls counts just what
        // installNamedService does.
        if (c.taken) host.services[401] = earlier;
        auto service = std::make_shared<NumberedService>(401);
        EXPECT_EQ(c.expected,
                  JInetInstallableServiceBase::installNamedService(&host, service, "Thing"));
        EXPECT_EQ(c.installCalls, host.installCalls);
        EXPECT_TRUE(log.has(c.level, c.line));
        if (c.expected == VrError::eNoError) {
            EXPECT_EQ(service, host.getService(401));
        }
        if (c.taken) {
            // Compared by pointer, because both objects answer 401 and the number alone would not
            // show a replacement.
            EXPECT_EQ(earlier, host.getService(401));
        }
        // The failure line belongs to the host's refusal alone. For a taken number the code is an
        // error too, but !c.taken makes the expected value false, so the line must be absent.
        EXPECT_EQ(c.expected != VrError::eNoError && !c.taken, log.has(2, "Failed to install service Thing"));
        // The installing line must also appear when the host then refuses (both sides false); it
        // is missing just for a taken number (both sides true).
        EXPECT_EQ(c.expected == VrError::eExists, !log.has(1, "Installing service Thing"));
    }
}

// The installer is itself a service and answers number 0, while what it installs is found under
// 408. The repeat is refused without asking the host, which is why installCalls stays at 1.
TEST(JInetServiceModel, InstallerIsNumberZeroAndInstallsOnce) {
    vrtest::ServiceMapHost host;
    OneServiceInstaller installer;
    EXPECT_EQ(0, installer.getServiceId());
    EXPECT_EQ(VrError::eNoError, installer.install(&host));
    EXPECT_EQ(VrError::eExists, installer.install(&host));
    EXPECT_EQ(1, host.installCalls);
    ASSERT_TRUE(host.getService(408));
    EXPECT_EQ(408, host.getService(408)->getServiceId());
}

// The missing host has to be caught before it is called, and the missing service before its number
// is read. A count of 0 shows that the valid host was not bothered with the null service.
TEST(JInetServiceModel, InstallNamedServiceRefusesMissingArguments) {
    vrtest::ServiceMapHost host;
    EXPECT_EQ(VrError::eBadParameter,
              JInetInstallableServiceBase::installNamedService(NULL, std::make_shared<NumberedService>(1), "x"));
    EXPECT_EQ(VrError::eBadParameter, JInetInstallableServiceBase::installNamedService(&host, nullptr, "x"));
    EXPECT_EQ(0, host.installCalls);
}

// The two scopes differ (2 and 1), as do the two paths, so a getter that returned its neighbour's
// field would be noticed.
TEST(JInetServiceModel, ProductConfigAnswersItsFields) {
    JInetProductConfig config(2, 1, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old",
                              "https://www.example.com/", true, true);
    EXPECT_EQ(202, config.getServiceId());
    EXPECT_EQ(2u, config.getScope());
    EXPECT_EQ(1u, config.getOldScope());
    EXPECT_STREQ("Software/Vantrel/TestProduct", config.getProductPath().c_str());
    EXPECT_STREQ("Software/Vantrel/TestProduct_old", config.getOldProductPath().c_str());
    EXPECT_STREQ("https://www.example.com/", config.getProductUrl().c_str());
    EXPECT_TRUE(config.getAllUsers());
    EXPECT_TRUE(config.getUseSslOnOtherPorts());
    // Both flags false this time, so getters that answered true whatever they were given would
    // fail here.
    JInetProductConfig other(0, 0, "", "", "", false, false);
    EXPECT_FALSE(other.getAllUsers());
    EXPECT_FALSE(other.getUseSslOnOtherPorts());
    EXPECT_EQ(406, JInetPersistentRegistryStorage().getServiceId());
}

namespace {

class StorageNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The roots come first, so that whatever the nodes write later lands below the temporary
        // directory.
        Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
        nodes.setStorage(std::make_shared<JInetPersistentRegistryStorage>());
        // Scope 1 and old scope 0 differ on purpose for the checks: a node's scope tells which of
        // the two it was opened with.
        nodes.setProductConfig(std::make_shared<JInetProductConfig>(
            1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old", "", false, false));
    }
    // The preferences object is shared by the whole process and outlives the test. Without the
    // reset a later test would still point at this test's directory.
    void TearDown() override { Preferences::shared().setRoots("", ""); }

    // Reads a key from the shared preferences, past the entry classes, so an enciphered value is
    // seen in its stored form. A failed lookup is recorded but does not end the test; the caller
    // then gets v as copyValue left it.
    PrefValue stored(const std::string& key) {
        PrefValue v;
        EXPECT_TRUE(
            Preferences::shared()
                .copyValue("com.brandell.TestProduct", PrefUser::eCurrentUser, PrefHost::eCurrentHost, key, v)
                .ok());
        return v;
    }
    // True for a file as well as a directory; a failing stat, as for a missing path, counts as
    // absent.
    bool exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    vrtest::TempDir dir;
    JInetStorageNodes nodes;
};

}  // namespace

// The old connection info node takes its path from the old product path but its scope from the
// current one: 1 is expected in each row, although the configured old scope is 0. The protocol
// number goes into the key as decimal text, so 3 gives LastGood/Proto3.
TEST_F(StorageNodesTest, NodesSitBelowTheProductPathWithItsScope) {
    struct Case {
        const char* what;
        std::shared_ptr<VrClearEntry> node;
        const char* path;
    } cases[] = {
        {"product", nodes.openProductNode(), "Software/Vantrel/TestProduct"},
        {"connection info", nodes.openConnectionInfoNode(), "Software/Vantrel/TestProduct/ConnectionInfo"},
        {"old connection info", nodes.openOldConnectionInfoNode(),
         "Software/Vantrel/TestProduct_old/ConnectionInfo"},
        {"manual", nodes.openManualNode(), "Software/Vantrel/TestProduct/ConnectionInfo/Manual"},
        {"last good", nodes.openLastGoodNode(), "Software/Vantrel/TestProduct/ConnectionInfo/LastGood"},
        {"last good proto 1", nodes.openLastGoodProtoNode(1),
         "Software/Vantrel/TestProduct/ConnectionInfo/LastGood/Proto1"},
        {"last good proto 3", nodes.openLastGoodProtoNode(3),
         "Software/Vantrel/TestProduct/ConnectionInfo/LastGood/Proto3"},
        {"link monitor", nodes.openLinkMonitorNode(), "Software/Vantrel/TestProduct/LinkMonitor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.node);
        EXPECT_STREQ(c.path, c.node->getPath().c_str());
        EXPECT_EQ(1u, c.node->getScope());
        // The cast has to give null: these nodes store plain values, unlike the auth info node,
        // which is of the enciphering type.
        EXPECT_EQ(nullptr, dynamic_cast<VrEncryptedEntry*>(c.node.get()));
    }
    // Opening touched nothing on disk.
    EXPECT_FALSE(exists(dir.file("user")));
}

// Looking the value up under fullKey ties the node's path, its domain and the stored number kind
// together. Only Proto1 is written, so the parent must find that sub-entry and still answer no for
// Proto2.
TEST_F(StorageNodesTest, LastGoodProtoNodeWritesUnderItsKey) {
    auto node = nodes.openLastGoodProtoNode(1);
    ASSERT_TRUE(node);
    ASSERT_EQ(2000, node->setInt32("Type", 2).getCode());
    EXPECT_STREQ("com.brandell.TestProduct", node->getDomainText().c_str());
    PrefValue v = stored(node->fullKey("Type").c_str());
    EXPECT_EQ(PrefValue::eNumber, v.kind);
    EXPECT_EQ(2, v.number);
    auto parent = nodes.openLastGoodNode();
    EXPECT_EQ(VrStatus::eYes, parent->subEntryExists("Proto1").getCode());
    EXPECT_EQ(VrStatus::eNo, parent->subEntryExists("Proto2").getCode());
}

TEST_F(StorageNodesTest, AuthInfoNodeIsEnciphered) {
    auto node = nodes.openAuthInfoNode();
    ASSERT_TRUE(node);
    auto* entry = dynamic_cast<VrEncryptedEntry*>(node.get());
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("Software/Vantrel/TestProduct/AuthInfo", entry->getPath().c_str());
    EXPECT_EQ(1u, entry->getScope());
    ASSERT_EQ(2000, node->setString("Data", "proxy-user:proxy-secret").getCode());

    PrefValue raw = stored(entry->fullKey("Data").c_str());
    ASSERT_EQ(PrefValue::eString, raw.kind);
    // The value is still stored as a string, but the secret part must not be found in it; npos
    // means no match.
    EXPECT_EQ(std::string::npos, raw.text.find("proxy-secret"));
    std::string p;
    Preferences::shared().filePath("com.brandell.TestProduct", PrefUser::eCurrentUser, PrefHost::eCurrentHost, p);
    // The whole backing file is searched as well, in case the secret were written somewhere other
    // than under this key.
    EXPECT_EQ(std::string::npos, vrtest::readFile(p).find("proxy-secret"));

    // A second node (the machine-bound key again) reads it back; a clear node does not.
    VrString text;
    EXPECT_EQ(2000, nodes.openAuthInfoNode()->getString("Data", text, "").getCode());
    EXPECT_STREQ("proxy-user:proxy-secret", text.c_str());
    VrClearEntry clear("Software/Vantrel/TestProduct/AuthInfo", 1);
    VrString plain;
    // Same path and scope as the auth info node, so the difference in the result comes from
    // deciphering. The status is left unchecked, since the test only demands that the text is not
    // the secret.
    clear.getString("Data", plain, "");
    EXPECT_STRNE("proxy-user:proxy-secret", plain.c_str());
}

// Scope 2 for the old node, with an old scope of 1, shows again that only its path comes from the
// old settings. Setting a second product configuration must replace the one from SetUp.
TEST_F(StorageNodesTest, NodesUseTheProductScope) {
    nodes.setProductConfig(std::make_shared<JInetProductConfig>(2, 1, "Software/Vantrel/TestProduct",
                                                                "Software/Vantrel/Old", "", true, false));
    EXPECT_EQ(2u, nodes.openConnectionInfoNode()->getScope());
    EXPECT_EQ(2u, nodes.openOldConnectionInfoNode()->getScope());
    EXPECT_STREQ("Software/Vantrel/Old/ConnectionInfo", nodes.openOldConnectionInfoNode()->getPath().c_str());
    // The temporary pointer returned by openAuthInfoNode lives to the end of the full expression,
    // so the node still exists when getScope is called on the cast result.
    EXPECT_EQ(2u, dynamic_cast<VrEncryptedEntry*>(nodes.openAuthInfoNode().get())->getScope());
}

// A node needs both the storage and the product configuration. The three stages here are neither,
// storage alone and product alone, and each must give an empty pointer instead of a
// half-configured node.
TEST(JInetStorageNodes, WithoutStorageOrProductNothingOpens) {
    JInetStorageNodes nodes;
    EXPECT_FALSE(nodes.openProductNode());
    EXPECT_FALSE(nodes.openAuthInfoNode());
    nodes.setStorage(std::make_shared<JInetPersistentRegistryStorage>());
    EXPECT_FALSE(nodes.openConnectionInfoNode());
    EXPECT_FALSE(nodes.openAuthInfoNode());
    JInetStorageNodes other;
    other.setProductConfig(std::make_shared<JInetProductConfig>(1, 1, "Software/Vantrel/P", "", "", false, false));
    EXPECT_FALSE(other.openLastGoodProtoNode(1));
}
