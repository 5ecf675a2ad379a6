// The authentication provider service: installation over the configuration, its creators and
// the authenticators it hands out by type and credential kind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "JAuthBase.h"
#include "JAuthProvider.h"
#include "JBasicAuth.h"
#include "JCredentialsTestUtil.h"
#include "JVrNtlmAuth.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;

namespace {

// Installs the authentication provider into an in-memory service host and checks what the provider
// then hands out. The host keeps services by id and refuses a second one under the same id. The
// fixture seeds it with the test configuration under 401, and the installer adds the provider,
// which provider() looks up under 402. From there the tests ask for a factory by type and
// credential kind and look at the credentials source it was given. One test fills a provider by
// hand instead, and the last checks the name tables, which need no host.
class MapHost : public IJInetServiceHost {
public:
    VrResultCode installService(const IJInetServicePtr& service) override {
        if (services.count(service->getServiceId())) return VrError::eExists;
        services[service->getServiceId()] = service;
        return VrError::eNoError;
    }
    IJInetServicePtr getService(vrint32 number) override {
        auto it = services.find(number);
        return it == services.end() ? IJInetServicePtr() : it->second;
    }
    std::map<vrint32, IJInetServicePtr> services;
};

class AuthProviderTest : public ::testing::Test {
protected:
    // The deleter does nothing because env owns the configuration. env is declared first, so it is
    // built before config and host and destroyed after them.
    AuthProviderTest() : config(&env.config, [](JInetConfig*) {}) { host.services[401] = config; }
    // Null until an install has succeeded, since casting the host's empty pointer gives an empty
    // pointer.
    JAuthProviderPtr provider() { return std::dynamic_pointer_cast<JAuthProvider>(host.getService(402)); }

    vrtest::CredentialsStoreEnv env;
    std::shared_ptr<JInetConfig> config;
    MapHost host;
};

}  // namespace

TEST_F(AuthProviderTest, InstallsOnceWithALoadedStore) {
    env.setRecords(vrtest::credentialsRecord("Basic", "proxy.test : 8080", "u", "p", ""));
    vrtest::LogCapture log;
    JAuthProviderInstaller installer;
    EXPECT_EQ(0, installer.getServiceId());
    ASSERT_EQ(2000, installer.install(&host));
    EXPECT_TRUE(log.has(1, "Installing Authentication Provider service"));
    JAuthProviderPtr first = provider();
    ASSERT_TRUE(first);
    EXPECT_EQ(402, first->getServiceId());
    ASSERT_TRUE(first->getCredentialsStore());
    // No record names realm "r", so the match has to come from the proxy key.
    EXPECT_TRUE(first->getCredentialsStore()->hasCredentials(CredentialsKey("Basic", "r"),
                                                             CredentialsKey("Basic", "proxy.test : 8080")));
    ASSERT_TRUE(first->getSystemCredentials());
    vrtest::RecordingCredentialsListener logon;
    first->getSystemCredentials()->getCredentials(CredentialsKey("NTLM", ""), CredentialsKey("NTLM", "p : 1"), &logon);
    EXPECT_EQ(std::vector<std::string>{"logon"}, logon.events());
    // The order matters here: NTLM (3) stands before Basic (1).
    ASSERT_EQ(2u, first->getCreators().size());
    EXPECT_EQ(3u, first->getCreators().front()->getAuthType());
    EXPECT_EQ(1u, first->getCreators().back()->getAuthType());

    // The refused second install must leave the first provider object in place, not an equal copy.
    EXPECT_EQ(2009, installer.install(&host));
    EXPECT_TRUE(log.has(2, "Authentication Provider service already installed"));
    EXPECT_EQ(first, provider());
    EXPECT_EQ(VrError::eBadParameter, installer.install(NULL));
}

TEST_F(AuthProviderTest, FactoriesByTypeAndKind) {
    ASSERT_EQ(2000, JAuthProviderInstaller().install(&host));
    JAuthProviderPtr p = provider();
    // Types 0 and 6 lie just outside the named range 1 to 5. Of the 14 combinations, two give a
    // factory: 1/2 and 3/2.
    for (vruint32 type = 0; type <= 6; ++type) {
        for (vruint32 kind = 1; kind <= 2; ++kind) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(kind));
            IAuthFactoryPtr factory = p->createAuthFactory(type, kind);
            const bool expected = kind == 2 && (type == 1 || type == 3);
            ASSERT_EQ(expected, factory != nullptr);
            if (!factory) continue;
            EXPECT_STREQ(type == 1 ? "Basic" : "NTLM", factory->getSchemeName());
            auto* base = dynamic_cast<JAuthFactoryBase*>(factory.get());
            ASSERT_NE(nullptr, base);
            EXPECT_EQ(ICredentialsSourcePtr(p->getCredentialsStore()), base->getCredentialsSource());
        }
    }
}

// A creator that accepts logon credentials gets the system credentials as its source.
TEST(JAuthProvider, LogonKindGetsTheSystemCredentials) {
    class LogonBasicCreator : public JBasicAuthFactoryCreator {
    public:
        // 3 is 1 | 2, logon and user together; the stock Basic creator reports 2 and so yields
        // nothing for kind 1.
        vruint32 getCredentialKinds() override { return 3; }
    };
    JAuthProvider provider;
    auto system = std::make_shared<JSystemCredentials>();
    provider.setSystemCredentials(system);
    provider.addCreator(std::make_shared<LogonBasicCreator>());
    IAuthFactoryPtr factory = provider.createAuthFactory(1, 1);
    ASSERT_TRUE(factory);
    EXPECT_EQ(ICredentialsSourcePtr(system), dynamic_cast<JAuthFactoryBase*>(factory.get())->getCredentialsSource());
    // Only a Basic creator was added, so type 3 finds none.
    EXPECT_FALSE(provider.createAuthFactory(3, 2));
}

TEST(JAuthTypes, NameTables) {
    struct Case {
        vruint32 type;
        const char* name;
        // Keeps apart the types that share a name: 3, 4 and 5 are all "NTLM" in the other table.
        const char* logName;
    } cases[] = {{1, "Basic", "Basic"}, {2, "Basic", "Digest"},      {3, "NTLM", "NTLM"},
                 {4, "NTLM", "Kerberos"}, {5, "NTLM", "Negotiate"}, {0, "", ""}, {6, "", ""}};
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, authTypeName(c.type));
        EXPECT_STREQ(c.logName, authTypeLogName(c.type));
    }
    EXPECT_STREQ("logon", credentialKindName(1));
    EXPECT_STREQ("user", credentialKindName(2));
    EXPECT_STREQ("unknown", credentialKindName(3));
}
