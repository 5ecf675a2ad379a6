// Basic and NTLM proxy authentication sessions: tokens, realms, refused credentials, scheme
// mismatches and broken challenges.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JBasicAuth.h"
#include "JCredentialsTestUtil.h"
#include "JVrNtlmAuth.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNtlmClient.h"
#include "VrNtlmTestUtil.h"

using namespace sockets::jinet;

namespace {

// Drives Basic and NTLM sessions through a proxy authentication exchange and compares the events
// their listener hears. In the fixture, start() prepares a session and requests credentials; the
// source can answer inside that call, so the first token or failure is there when start() returns.
// Later challenges go in through handleChallenge, and each adds its outcome to the same event
// list. Credentials come from a real store loaded with a record, or from a scripted source that
// also notes what it was asked to look up, cancel or forget. The remaining tests call sessions,
// factories and creators directly to check scheme matching, realms and error codes.
const char kProxy[] = "proxy.test : 8080";

// Turns each callback into one line of text, so a single vector comparison checks the kind, order
// and content of the events. A failure keeps both code and message, as in "failed 2008 No
// credentials".
class RecordingAuthListener : public IAuthListener {
public:
    void onAuthFailed(const VrResult& r) override {
        events.push_back("failed " + std::to_string(r.getCode()) + " " + r.getMessage());
    }
    void onAuthAborted() override { events.push_back("aborted"); }
    void onAuthToken(const VrString& token) override { events.push_back(std::string("token ") + token.c_str()); }
    void onAuthTimeout() override { events.push_back("timeout"); }
    std::vector<std::string> events;
};

// A source that answers getCredentials as the test says.
class ScriptedSource : public ICredentialsSource {
public:
    bool hasCredentials(const CredentialsKey&, const CredentialsKey&) override { return true; }
    void getCredentials(const CredentialsKey& realm, const CredentialsKey& proxy,
                        IAcquireCredentialsListener* listener) override {
        // Realm name, realm scope and proxy scope in one string, for example "Basic|x|proxy.test :
        // 8080".
        asked.push_back(std::string(realm.name.c_str()) + "|" + realm.scope.c_str() + "|" + proxy.scope.c_str());
        // Runs before getCredentials returns, so the session hears its answer within its own
        // request. The test must set answer first: calling an empty std::function throws.
        answer(listener);
    }
    // Gives no answer and records nothing, so a session that took this path would leave the
    // listener's events empty and fail the test.
    void acquireCredentials(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*, vruint32,
                            const std::weak_ptr<IAcquireCredentialsListener>&) override {}
    void cancelAcquisition(const CredentialsKey&, const CredentialsKey& proxy, sockets::jscheduler::IScheduler*,
                           IAcquireCredentialsListener*) override {
        cancelled.push_back(proxy.scope.c_str());
    }
    void forgetCredentials(const CredentialsKey&, const CredentialsKey& proxy) override {
        forgotten.push_back(proxy.scope.c_str());
    }
    std::function<void(IAcquireCredentialsListener*)> answer;
    std::vector<std::string> asked, cancelled, forgotten;
};

std::string base64(const VrMemBlock& bytes) {
    VrString out;
    VrBase64::encode(out, bytes.getData(), bytes.getSize(), 0);
    return out.c_str();
}

std::string base64(const std::string& bytes) {
    VrString out;
    // The size is passed along with the data, so zero bytes inside the string are encoded too; the
    // bare NTLM signature test relies on this.
    VrBase64::encode(out, bytes.data(), bytes.size(), 0);
    return out.c_str();
}

// Store-backed sessions: the store holds credentials for the proxy.
class AuthSessionTest : public ::testing::Test {
protected:
    // The record is set before the store is created, so that the new store starts out with it.
    // Call this before start() when no other source is passed, because start() then falls back to
    // store.
    void storeCredentials(const std::string& name, const std::string& user, const std::string& password,
                          const std::string& domain = "") {
        env.setRecords(vrtest::credentialsRecord(name, kProxy, user, password, domain));
        store = env.newStore();
    }
    template <class Session>
    std::shared_ptr<Session> start(const char* challenge, ICredentialsSourcePtr source = nullptr) {
        auto session = std::make_shared<Session>();
        session->setCredentialsSource(source ? source : ICredentialsSourcePtr(store));
        EXPECT_EQ(2000, session->init(kProxy, challenge).getCode());
        // The listener has to be in place before the request, which may answer at once. It is
        // passed as a raw pointer, and the fixture member outlives the sessions that a test body
        // creates.
        session->setListener(&listener);
        session->requestCredentials(&scheduler, 1000, NULL);
        return session;
    }

    sockets::jscheduler::JScheduler scheduler;
    vrtest::CredentialsStoreEnv env;
    std::shared_ptr<JCredentialsStore> store;
    RecordingAuthListener listener;
};

// NTLM with the [MS-NLMP] 4.2 seams: the client challenge from a fixed source, the time stamp 0.
class SeamNtlmSession : public JVrNtlmAuthSession {
protected:
    // Replaces the client the session would create with one whose inputs are fixed, so the same
    // challenge gives the same authenticate message and can be compared with published vectors.
    VrResult createClient(const VrString& user, const VrString& password, const VrString& domain,
                          std::shared_ptr<wexcrypto::VrNtlmClient>& out) override {
        auto client = std::make_shared<wexcrypto::VrNtlmClient>();
        VrResult r = client->init(user, password, domain, crypto.des, crypto.md4, crypto.md5, crypto.hmacMd5, crypto.rng);
        if (r.isError()) return r;
        client->setTimeSource([] { return vruint64(0); });
        // Set only after init has succeeded; on an error the caller's pointer stays as it was.
        out = client;
        return VrResult(VrError::eNoError);
    }
    vrtest::NtlmCryptoSet crypto;
};

}  // namespace

TEST_F(AuthSessionTest, BasicTokenThenRefusal) {
    storeCredentials("Basic", "u", "p");
    auto session = start<JBasicAuthSession>("Basic realm=\"corp\"");
    // dTpw is the base64 form of "u:p", the user and password joined by a colon.
    ASSERT_EQ(std::vector<std::string>{"token Basic dTpw"}, listener.events);
    EXPECT_EQ(std::string("corp"), session->getRealm().c_str());
    // Any challenge after the token: refused, and the credentials are forgotten.
    session->handleChallenge("Basic realm=\"corp\"");
    ASSERT_EQ(2u, listener.events.size());
    EXPECT_EQ("failed 2006 Invalid user credentials for Basic authentication", listener.events[1]);
    EXPECT_FALSE(store->hasCredentials(CredentialsKey("Basic", "corp"), CredentialsKey("Basic", kProxy)));
    // The forget has to reach the persisted records as well as the store's own memory.
    EXPECT_EQ("", env.data());
}

TEST_F(AuthSessionTest, BasicSendsTheUtf8BytesOfNonAsciiCredentials) {
    // The accented letters are spelled as their UTF-8 byte pairs, c3 bc and c3 a4. The expected
    // token encodes exactly these bytes, so a conversion to a one-byte code page on the way would
    // show up as a different token.
    storeCredentials("Basic", "J\xc3\xbcrgen", "p\xc3\xa4ss");
    start<JBasicAuthSession>("Basic");
    ASSERT_EQ(1u, listener.events.size());
    EXPECT_EQ("token Basic " + base64(std::string("J\xc3\xbcrgen:p\xc3\xa4ss")), listener.events[0]);
}

TEST(JBasicAuthSession, RealmTable) {
    // The scheme is matched on its first five letters without regard to case, and no word end is
    // needed: "Basicfoo" passes, "Bas" is too short. The realm keyword is matched with case and
    // its value needs both quotes. A missing, empty or malformed realm is no error; it becomes
    // "unspecified realm".
    struct Case {
        const char* challenge;
        VrResultCode code;
        const char* realm;
    } cases[] = {
        {"Basic realm=\"corp proxy\"", 2000, "corp proxy"},
        {"Basic realm=\"\"", 2000, "unspecified realm"},
        {"Basic", 2000, "unspecified realm"},
        {"Basic ", 2000, "unspecified realm"},
        {"Basic realm=corp", 2000, "unspecified realm"},
        {"Basic charset=\"UTF-8\"", 2000, "unspecified realm"},
        {"Basic realm=\"unterminated", 2000, "unspecified realm"},
        {"BASIC realm=\"upper\"", 2000, "upper"},
        {"basic realm=\"lower\"", 2000, "lower"},
        {"Basicfoo realm=\"longer word\"", 2000, "longer word"},
        {"Basic Realm=\"case\"", 2000, "unspecified realm"},
        {"Bas", 2025, ""},
        {"Digest realm=\"d\"", 2025, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        JBasicAuthSession session;
        VrResult r = session.parseChallenge(c.challenge);
        EXPECT_EQ(c.code, r.getCode());
        if (c.code == 2000) {
            EXPECT_STREQ(c.realm, session.getRealm().c_str());
        } else {
            EXPECT_STREQ("Basic auth not supported", r.getMessage());
        }
        // A second session shows that init refuses the same challenges as parseChallenge and with
        // the same code. The creator's match must agree as well, or a factory could be picked
        // whose session then fails.
        JBasicAuthSession viaInit;
        EXPECT_EQ(c.code, viaInit.init(kProxy, c.challenge).getCode());
        EXPECT_EQ(c.code == 2000, JBasicAuthFactoryCreator().matchesChallenge(c.challenge));
    }
}

TEST(JBasicAuthenticator, CreatesSessionsOnlyForItsScheme) {
    JBasicAuthFactoryCreator creator;
    EXPECT_EQ(1u, creator.getAuthType());
    EXPECT_EQ(2u, creator.getCredentialKinds());
    IAuthFactoryPtr factory = creator.createFactory();
    auto* base = dynamic_cast<JBasicAuthenticator*>(factory.get());
    ASSERT_NE(nullptr, base);
    EXPECT_STREQ("Basic", factory->getSchemeName());
    EXPECT_TRUE(factory->supportsScheme("basic realm=\"x\""));
    EXPECT_FALSE(factory->supportsScheme("NTLM"));
    base->setAuthStatus(407);
    EXPECT_EQ(407u, factory->getAuthStatus());
    // The target is checked when a session is created: a challenge of another scheme yields a null
    // session, and a later setTarget makes the same factory usable again.
    base->setTarget(kProxy, "Digest realm=\"x\"");
    EXPECT_FALSE(factory->createSession());
    base->setTarget(kProxy, "Basic realm=\"x\"");
    auto source = std::make_shared<ScriptedSource>();
    source->answer = [](IAcquireCredentialsListener* l) { l->onUserCredentialsAcquired(UserCredentials("", "u", "p")); };
    base->setCredentialsSource(source);
    IAuthSessionPtr session = factory->createSession();
    ASSERT_TRUE(session);
    RecordingAuthListener listener;
    session->setListener(&listener);
    // No scheduler and no time-out are needed because the scripted source answers inside the call.
    session->requestCredentials(NULL, 0, NULL);
    // The realm "x" was parsed from the challenge given to setTarget, so this also checks that the
    // target reaches the session.
    EXPECT_EQ(std::vector<std::string>{"Basic|x|proxy.test : 8080"}, source->asked);
    EXPECT_EQ(std::vector<std::string>{"token Basic dTpw"}, listener.events);
    // Cancelling is passed on to the source under the proxy's key even though the answer has
    // already arrived.
    session->cancelCredentials();
    EXPECT_EQ(std::vector<std::string>{kProxy}, source->cancelled);
}

TEST_F(AuthSessionTest, SourceAnswersReachTheListener) {
    vrtest::LogCapture log;
    // Each answer a source can give other than user credentials. A logon answer carries no user
    // name or password to build a token from, and it ends like a cancellation.
    struct Case {
        const char* what;
        std::function<void(IAcquireCredentialsListener*)> answer;
        const char* heard;
    } cases[] = {
        {"cancelled", [](IAcquireCredentialsListener* l) { l->onCredentialsCancelled(); }, "aborted"},
        {"failed", [](IAcquireCredentialsListener* l) { l->onCredentialsFailed(VrResult(2008, "No credentials")); },
         "failed 2008 No credentials"},
        {"timeout", [](IAcquireCredentialsListener* l) { l->handleCredentialsTimeout(); }, "timeout"},
        {"logon", [](IAcquireCredentialsListener* l) { l->onLogonCredentialsAcquired(); }, "aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pass 0 is Basic and pass 1 is NTLM; both must report the same event for the same answer.
        for (int ntlm = 0; ntlm < 2; ++ntlm) {
            auto source = std::make_shared<ScriptedSource>();
            source->answer = c.answer;
            // The fixture's listener serves every pass, so events left from the previous one would
            // break the comparison.
            listener.events.clear();
            if (ntlm)
                start<SeamNtlmSession>("NTLM", source);
            else
                start<JBasicAuthSession>("Basic", source);
            EXPECT_EQ(std::vector<std::string>{c.heard}, listener.events);
        }
    }
    EXPECT_TRUE(log.has(3, "virtual void sockets::jinet::JAuthSessionBase::handleCredentialsTimeout(): unexpected "
                           "credentials timeout"));
}

TEST_F(AuthSessionTest, NothingStoredFailsWith2008) {
    // No record was set, so the failure comes from the real store and not from a scripted answer.
    store = env.newStore();
    start<JBasicAuthSession>("Basic realm=\"corp\"");
    EXPECT_EQ(std::vector<std::string>{"failed 2008 No credentials"}, listener.events);
}

TEST_F(AuthSessionTest, NtlmNegotiateThenAuthenticateWithTheSectionVectors) {
    vrtest::LogCapture log;
    storeCredentials("NTLM", vrtest::kNlmpUser, vrtest::kNlmpPassword, vrtest::kNlmpDomain);
    auto session = start<SeamNtlmSession>("NTLM");
    ASSERT_EQ(1u, listener.events.size());
    // The negotiate message goes out as soon as the credentials arrive, before the proxy has sent
    // any data of its own, so it can be compared whole.
    EXPECT_EQ("token NTLM " + base64(vrtest::fromHex("4e544c4d53535000010000000586880000000000200000000000000020000000")),
              listener.events[0]);

    const std::string challenge = "NTLM " + base64(vrtest::nlmpChallenge("33828ae2", true));
    session->handleChallenge(challenge.c_str());
    ASSERT_EQ(2u, listener.events.size());
    const std::string prefix = "token NTLM ";
    // The prefix is checked first because the next step cuts off that many characters and decodes
    // the rest.
    ASSERT_EQ(0u, listener.events[1].compare(0, prefix.size(), prefix));
    VrMemBlock authenticate;
    ASSERT_EQ(2000, VrBase64::decode(authenticate, VrString(listener.events[1].substr(prefix.size()).c_str())).getCode());
    // The proof string is 16 bytes at offset 88, so the message must hold at least 88 + 16 = 104
    // bytes. In hex each byte takes two digits, hence position 2 * 88 and length 32 below.
    ASSERT_GE(authenticate.getSize(), 104u);
    // The NTLMv2 response starts with the section's NTProofStr.
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", vrtest::toHex(authenticate).substr(2 * 88, 32));

    // A fresh challenge after the authenticate: the exchange ends, nothing more is sent.
    {
        // A second session on the same store and listener. It adds three events after the first
        // session's two: negotiate at index 2, authenticate at 3 and the failure at 4, which makes
        // five.
        auto again = start<SeamNtlmSession>("NTLM");
        again->handleChallenge(challenge.c_str());
        again->handleChallenge(challenge.c_str());
        ASSERT_EQ(5u, listener.events.size());
        EXPECT_EQ(0u, listener.events[3].compare(0, prefix.size(), prefix));
        EXPECT_EQ("failed 4005 NTLM authentication failed: the proxy challenged the authenticate message again",
                  listener.events[4]);
        // Unlike the 2006 refusal further down, this 4005 ending keeps the stored credentials.
        EXPECT_TRUE(store->hasCredentials(CredentialsKey("NTLM", ""), CredentialsKey("NTLM", kProxy)));
        // Drops the second session's three events, so the first session's next event lands at
        // index 2 again.
        listener.events.resize(2);
    }

    // A bare scheme word afterwards: refused, forgotten.
    session->handleChallenge("NTLM");
    ASSERT_EQ(3u, listener.events.size());
    EXPECT_EQ("failed 2006 Invalid user credentials for NTLM authentication", listener.events[2]);
    EXPECT_FALSE(store->hasCredentials(CredentialsKey("NTLM", ""), CredentialsKey("NTLM", kProxy)));
    // No token in the log.
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find(listener.events[0].substr(prefix.size())));
    // The first 40 characters are enough to look for; this way a log line that holds only a
    // shortened token is caught too.
    EXPECT_EQ(std::string::npos, text.find(listener.events[1].substr(prefix.size(), 40)));
    EXPECT_EQ(std::string::npos, text.find(vrtest::kNlmpPassword));
}

TEST_F(AuthSessionTest, NtlmChallengesThatEndTheExchange) {
    // The session wants "NTLM" in any case, followed by a space or the end of the text; otherwise
    // it aborts and logs at most the first four characters received, such as "Basi". A scheme word
    // without data means the credentials were refused. Data of 1 or 5 characters cannot be base64,
    // since one character beyond a group of four carries six bits, less than a byte.
    struct Case {
        const char* challenge;
        const char* heard;
        const char* received;  // mismatch log, or NULL
    } cases[] = {
        {"NTLM", "failed 2006 Invalid user credentials for NTLM authentication", NULL},
        {"ntlm ", "failed 2006 Invalid user credentials for NTLM authentication", NULL},
        {"NTLMX abc", "aborted", "NTLM"},
        {"Basic realm=\"x\"", "aborted", "Basi"},
        {"NTL", "aborted", "NTL"},
        {"NTLM A", "failed 4005 Failed to base64-decode the authentication challenge", NULL},
        {"NTLM AAAAA", "failed 4005 Failed to base64-decode the authentication challenge", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        vrtest::LogCapture log;
        // A new source for each case starts the forgotten list empty, which the count at the end
        // of the loop depends on.
        auto source = std::make_shared<ScriptedSource>();
        source->answer = [](IAcquireCredentialsListener* l) { l->onUserCredentialsAcquired(UserCredentials("D", "U", "P")); };
        listener.events.clear();
        auto session = start<SeamNtlmSession>("NTLM", source);
        // This is the negotiate token; the challenge under test must add exactly one event after
        // it.
        ASSERT_EQ(1u, listener.events.size());
        session->handleChallenge(c.challenge);
        ASSERT_EQ(2u, listener.events.size());
        EXPECT_EQ(c.heard, listener.events[1]);
        if (c.received != NULL) {
            EXPECT_TRUE(log.has(3, std::string("Mismatch between auth factory and auth session schemes: "
                                               "expected=\"NTLM\" received=\"") + c.received + "\""));
        }
        // Both sides must agree: a 2006 ending goes with exactly one forget, while an abort or a
        // 4005 must not show that single call.
        EXPECT_EQ(std::string(c.heard).find("2006") != std::string::npos, source->forgotten.size() == 1);
    }
}

TEST_F(AuthSessionTest, NtlmChallengeTheClientRefusesIsReported) {
    auto source = std::make_shared<ScriptedSource>();
    source->answer = [](IAcquireCredentialsListener* l) { l->onUserCredentialsAcquired(UserCredentials("D", "U", "P")); };
    auto session = start<SeamNtlmSession>("NTLM", source);
    // The length 8 keeps the closing zero byte, which a plain C string conversion would drop. The
    // data is valid base64 but holds just the signature, so decoding succeeds and the client
    // itself refuses the message.
    session->handleChallenge(("NTLM " + base64(std::string("NTLMSSP\0", 8))).c_str());
    ASSERT_EQ(2u, listener.events.size());
    // Searching backwards from position 0 tests only the start of the text. The code 2005 tells
    // this case from the 4005 of undecodable data, and the rest of the message is left open.
    EXPECT_EQ(0u, listener.events[1].rfind("failed 2005 ", 0));
}

// Decided: a challenge before the client exists fails at once instead of waiting for the time-out.
TEST(JVrNtlmAuthSession, AChallengeBeforeTheCredentialsFails4005) {
    vrtest::LogCapture log;
    JVrNtlmAuthSession session;
    RecordingAuthListener listener;
    ASSERT_EQ(2000, session.init(kProxy, "NTLM").getCode());
    session.setListener(&listener);
    // The challenge itself is well formed. It fails because requestCredentials was not called, so
    // no credentials have arrived and no client has been created.
    session.handleChallenge(("NTLM " + base64(vrtest::nlmpChallenge("33828ae2", true))).c_str());
    EXPECT_EQ(std::vector<std::string>{"failed 4005 NTLM session error"}, listener.events);
    EXPECT_TRUE(log.has(0, "_vrNtlmSession is a null pointer !"));
}

TEST(JVrNtlmAuthenticator, CreatorAndFactory) {
    JVrNtlmAuthFactoryCreator creator;
    EXPECT_EQ(3u, creator.getAuthType());
    EXPECT_EQ(2u, creator.getCredentialKinds());
    // The creator looks at the first four letters only, without regard to case. It therefore
    // accepts "NTLMX", which a running session turns down as a scheme mismatch.
    EXPECT_TRUE(creator.matchesChallenge("ntlm TlRMTVNTUAACAAAA"));
    EXPECT_TRUE(creator.matchesChallenge("NTLMX"));
    EXPECT_FALSE(creator.matchesChallenge("NTL"));
    EXPECT_FALSE(creator.matchesChallenge("Negotiate"));
    IAuthFactoryPtr factory = creator.createFactory();
    ASSERT_TRUE(factory);
    EXPECT_STREQ("NTLM", factory->getSchemeName());
    auto* base = dynamic_cast<JVrNtlmAuthenticator*>(factory.get());
    ASSERT_NE(nullptr, base);
    base->setTarget(kProxy, "Basic realm=\"x\"");
    // As with Basic, a target of another scheme gives a null session instead of one that fails
    // later.
    EXPECT_FALSE(factory->createSession());
    base->setTarget(kProxy, "NTLM");
    EXPECT_TRUE(factory->createSession());
    JVrNtlmAuthSession session;
    // Calling init directly shows the reason that a null session from the factory hides: code 2025
    // and its message.
    VrResult r = session.init(kProxy, "Negotiate");
    EXPECT_EQ(2025, r.getCode());
    EXPECT_STREQ("NTLM auth not supported", r.getMessage());
    EXPECT_STREQ("", session.getRealm().c_str());
}
