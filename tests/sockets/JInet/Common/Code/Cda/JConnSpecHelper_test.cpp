// Connection-spec helper: the credentials the user gave for a spec's proxy and scheme, only for
// user credentials, kept once found and sensitive.
#include <gtest/gtest.h>

#include "JAuthProvider.h"
#include "JConnSpecHelper.h"
#include "JCredentialsTestUtil.h"

using namespace sockets::jinet;

namespace {

// Each test fills a CredentialsStoreEnv with records, hands its store to a JAuthProvider and lets
// a JConnSpecHelper look up what fits one spec. The specs come from proxySpec: a JEDI connection
// through proxy.test on port 8080 that was answered with 407. Scheme, credential kind and
// challenge are the parts that vary, and a test that needs another host or port changes the
// returned object before building the helper.
JConnectionSpecPtr proxySpec(vruint32 authType, vruint32 kind, const char* challenge) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eHttpProxy;
    spec->protocol = JProtocolId::eJedi;
    spec->targetPort = 443;
    spec->proxy = ProxyAddress(JProxyType::eHttp, "proxy.test", 0, sockets::jscheduler::IPV6(), 8080);
    spec->auth.status = 407;
    spec->auth.authType = authType;
    spec->auth.credentialKind = kind;
    spec->auth.challenge = challenge;
    return spec;
}

}  // namespace

TEST(JConnSpecHelper, UserCredentialsOfTheProxyAndScheme) {
    vrtest::CredentialsStoreEnv env;
    // A record is found by its scheme and by a name that joins host and port as "proxy.test :
    // 8080", so a spec has to agree with all of these.
    env.setRecords(vrtest::credentialsRecord("Basic", "proxy.test : 8080", "bob", "b-pw", "") +
                   vrtest::credentialsRecord("NTLM", "proxy.test : 8080", "nina", "n-pw", "CORP"));
    auto provider = std::make_shared<JAuthProvider>();
    provider->setCredentialsStore(env.newStore());

    // Scheme 1 finds the Basic record and 3 the NTLM record, while 5 is also answered with nina's
    // NTLM record. Kinds 1 and 0 find nothing although a Basic record for this proxy exists, and
    // scheme 0 finds nothing even with kind 2.
    struct Case {
        vruint32 authType, kind;
        const char* challenge;
        bool found;
        const char *domain, *user, *password;
    } cases[] = {
        {1, 2, "Basic realm=\"corp\"", true, "", "bob", "b-pw"},
        {3, 2, "NTLM", true, "CORP", "nina", "n-pw"},
        {5, 2, "Negotiate", true, "CORP", "nina", "n-pw"},
        {1, 1, "Basic realm=\"corp\"", false, "", "", ""},
        {1, 0, "", false, "", "", ""},
        {0, 2, "", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.authType) + "/" + std::to_string(c.kind));
        JConnSpecHelper helper(proxySpec(c.authType, c.kind, c.challenge));
        EXPECT_EQ(c.found, helper.acquireCredentials(provider));
        EXPECT_STREQ(c.domain, helper.credentials().domain.c_str());
        EXPECT_STREQ(c.user, helper.credentials().userName.c_str());
        EXPECT_STREQ(c.password, helper.credentials().password.c_str());
        // This holds for the failing cases too, so even the empty password carries the sensitive
        // mark.
        EXPECT_TRUE(helper.credentials().password.isSensitive());
    }

    // Another proxy has none; once found, credentials stay without asking again.
    JConnectionSpecPtr other = proxySpec(1, 2, "");
    // The records are for port 8080, so the same host on 3128 must not receive bob's password.
    other->proxy.port = 3128;
    EXPECT_FALSE(JConnSpecHelper(other).acquireCredentials(provider));
    JConnSpecHelper helper(proxySpec(1, 2, ""));
    ASSERT_TRUE(helper.acquireCredentials(provider));
    // A null provider is enough here because the helper already holds its credentials. A new
    // helper has none and must return false for the same null pointer.
    EXPECT_TRUE(helper.acquireCredentials(JAuthProviderPtr()));
    EXPECT_FALSE(JConnSpecHelper(proxySpec(1, 2, "")).acquireCredentials(JAuthProviderPtr()));
}

TEST(JConnSpecHelper, LongProxyNamesKeepTheirPortsApart) {
    // A 60-character proxy name on two ports: each port has its own password.
    const std::string host(60, 'p');
    vrtest::CredentialsStoreEnv env;
    env.setRecords(vrtest::credentialsRecord("Basic", host + " : 8080", "eighty", "pw-8080", "") +
                   vrtest::credentialsRecord("Basic", host + " : 8081", "eighty-one", "pw-8081", ""));
    auto provider = std::make_shared<JAuthProvider>();
    provider->setCredentialsStore(env.newStore());
    for (vruint16 port : {8080, 8081}) {
        JConnectionSpecPtr spec = proxySpec(1, 2, "");
        spec->proxy.host = host.c_str();
        spec->proxy.port = port;
        JConnSpecHelper helper(spec);
        ASSERT_TRUE(helper.acquireCredentials(provider)) << port;
        EXPECT_EQ(std::string("pw-") + std::to_string(port), helper.credentials().password.c_str());
    }
}
