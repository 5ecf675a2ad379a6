// The proxy credentials store: lookups bound to the proxy key, one dialog at a time answered on
// the requesters' schedulers, time-outs, the saved records, and a second process reading them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "JCredentialsTestUtil.h"
#include "JManualClockTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using vrtest::accept;
using vrtest::answerCode;
using vrtest::RecordingCredentialsListener;
using vrtest::ScriptedCredentialsUI;

namespace {

// Drives a credentials store against a scripted dialog and compares what recording listeners
// heard, written as text such as "user CORP|alice|pa" for domain, user and password. A request
// carries a realm key, a proxy key, a scheduler and a time-out. An answer already known, or a
// refusal, comes inside the call; a dialog's answer arrives when the test steps that scheduler.
// Tests therefore script the dialog first, acquire, wait until the dialog blocks if something must
// happen while it is open, release it, and then pump.
const vruint32 kLongMs = 60000;

CredentialsKey key(const char* name, const char* scope) { return CredentialsKey(VrString(name), VrString(scope)); }

// All three keys share the name Basic, so the scope alone separates them. A realm's scope is its
// text, a proxy's is "host : port".
const CredentialsKey kRealmCorp = key("Basic", "corp");
const CredentialsKey kProxyA = key("Basic", "proxy-a.test : 8080");
const CredentialsKey kProxyB = key("Basic", "proxy-b.test : 3128");

class CredentialsStoreTest : public ::testing::Test {
protected:
    CredentialsStoreTest() : ui(std::make_shared<ScriptedCredentialsUI>()) {
        store = env.newStore();
        store->setCredentialsUI(ui);
    }
    // A test may end with its dialog still blocked. Releasing it first lets it finish before the
    // store goes, while the scheduler and the environment still exist.
    ~CredentialsStoreTest() override {
        ui->release();
        store.reset();
    }
    std::shared_ptr<RecordingCredentialsListener> listener() { return std::make_shared<RecordingCredentialsListener>(); }
    // The store does not keep the listener alive, so the test must hold l for as long as it
    // expects an answer.
    void acquire(const CredentialsKey& realm, const CredentialsKey& proxy,
                 const std::shared_ptr<RecordingCredentialsListener>& l, vruint32 timeoutMs = kLongMs) {
        store->acquireCredentials(realm, proxy, &scheduler, timeoutMs, l);
    }
    // The count is cumulative: an answer heard before the call satisfies it too, so waiting for a
    // second one needs events = 2.
    bool pumpFor(const std::shared_ptr<RecordingCredentialsListener>& l, size_t events = 1) {
        return vrtest::pumpUntil(scheduler, [&] { return l->count() >= events; });
    }
    // A listener on the stack is enough because getCredentials answers before it returns.
    // "<nothing>" tells a call that never answered from one that answered with a failure.
    std::string get(const CredentialsKey& realm, const CredentialsKey& proxy) {
        RecordingCredentialsListener l;
        store->getCredentials(realm, proxy, &l);
        return l.events().empty() ? "<nothing>" : l.events()[0];
    }

    // Declared first and so destroyed last: requests in the store hold this scheduler's address.
    JScheduler scheduler;
    vrtest::CredentialsStoreEnv env;
    std::shared_ptr<ScriptedCredentialsUI> ui;
    std::shared_ptr<JCredentialsStore> store;
};

}  // namespace

// The name decides before the scope: Basic|zzz sorts before NTLM|aaa. Validity depends on the
// name, so an empty scope is accepted and an empty name is not.
TEST(CredentialsKey, OrderEqualityAndDialogKey) {
    EXPECT_TRUE(key("Basic", "zzz") < key("NTLM", "aaa"));
    EXPECT_FALSE(key("NTLM", "aaa") < key("Basic", "zzz"));
    EXPECT_TRUE(key("Basic", "a") < key("Basic", "b"));
    EXPECT_TRUE(key("Basic", "B") < key("Basic", "a"));  // byte order
    EXPECT_TRUE(key("Basic", "x") == key("Basic", "x"));
    EXPECT_FALSE(key("", "x").isValid());
    EXPECT_TRUE(key("NTLM", "").isValid());

    struct Case {
        CredentialsKey realm, proxy;
        // True where the realm has no scope and both names match. With a realm scope, or with NTLM
        // against Basic, the realm key is chosen even if its scope is empty.
        bool proxyShown;
    } cases[] = {
        {key("Basic", "corp"), key("Basic", "p : 1"), false},
        {key("NTLM", ""), key("NTLM", "p : 1"), true},
        {key("NTLM", ""), key("Basic", "p : 1"), false},
    };
    for (const Case& c : cases) {
        const CredentialsKey& shown = CredentialsKey::dialogKey(c.realm, c.proxy);
        // dialogKey returns a reference to one of its arguments, so comparing addresses shows
        // which one it picked even if the two had equal contents.
        EXPECT_EQ(c.proxyShown, &shown == &c.proxy) << c.realm.name.c_str() << "|" << c.realm.scope.c_str();
    }
}

TEST_F(CredentialsStoreTest, WithoutADialogRequestsFailAtOnce) {
    store->setCredentialsUI(nullptr);
    auto l = listener();
    acquire(kRealmCorp, kProxyA, l);
    // The refusal is delivered on the caller's stack, not queued, and the request does not stay
    // pending.
    ASSERT_EQ(1u, l->count());  // before any scheduler step
    EXPECT_EQ("failed 2007 User credentials UI not installed", l->events()[0]);
    EXPECT_EQ("failed 2008 No credentials", get(kRealmCorp, kProxyA));
    EXPECT_FALSE(store->hasCredentials(kRealmCorp, kProxyA));
    EXPECT_EQ(0u, store->getPendingCount());
}

TEST_F(CredentialsStoreTest, RequestsWithoutSchedulerOrProxyAreRefused) {
    auto l = listener();
    store->acquireCredentials(kRealmCorp, kProxyA, NULL, kLongMs, l);
    // The empty name makes this proxy key invalid although its scope is set.
    store->acquireCredentials(kRealmCorp, key("", "x"), &scheduler, kLongMs, l);
    ASSERT_EQ(2u, l->count());
    EXPECT_EQ("failed 2005 Credentials requested without a scheduler", l->events()[0]);
    EXPECT_EQ("failed 2005 Credentials requested without a proxy", l->events()[1]);
    EXPECT_TRUE(ui->shown().empty());
}

TEST_F(CredentialsStoreTest, TwoRequestsForOneProxyShareOneDialog) {
    // The last argument holds the dialog open until release(), which leaves room for a second
    // request.
    ui->push(accept("alice", "s3cret", false, "", true));
    auto first = listener(), second = listener();
    acquire(kRealmCorp, kProxyA, first);
    // Without this wait the second request might come before the dialog is up, and the test would
    // not show it joining an open one.
    ASSERT_TRUE(ui->waitBlocked());
    acquire(kRealmCorp, kProxyA, second);
    EXPECT_EQ(2u, store->getPendingCount());
    ui->release();
    ASSERT_TRUE(pumpFor(first));
    ASSERT_TRUE(pumpFor(second));
    EXPECT_EQ(std::vector<std::string>{"user |alice|s3cret"}, first->events());
    EXPECT_EQ(std::vector<std::string>{"user |alice|s3cret"}, second->events());
    EXPECT_EQ(std::vector<std::string>{"Basic|corp"}, ui->shown());
    // Known now: answered at once, no dialog.
    auto third = listener();
    acquire(kRealmCorp, kProxyA, third);
    EXPECT_EQ(std::vector<std::string>{"user |alice|s3cret"}, third->events());
    EXPECT_EQ(1u, ui->shown().size());
    // The lookup goes by proxy, so a realm that was never asked for finds the same entry.
    EXPECT_EQ("user |alice|s3cret", get(key("Basic", "other realm"), kProxyA));
}

TEST_F(CredentialsStoreTest, ASecondProxyWaitsForTheFirstDialog) {
    // Answers are used up in the order dialogs appear, so alice belongs to A only if A's dialog
    // comes first.
    ui->push(accept("alice", "pa", false, "", true));
    ui->push(accept("bob", "pb", false));
    auto a = listener(), b = listener();
    acquire(kRealmCorp, kProxyA, a);
    ASSERT_TRUE(ui->waitBlocked());
    acquire(key("Basic", "other"), kProxyB, b);
    // Gives B's dialog a chance to appear too early; the count of 1 shows it is held back until
    // A's ends.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(1);
    EXPECT_EQ(1u, ui->shown().size());
    ui->release();
    ASSERT_TRUE(pumpFor(a));
    ASSERT_TRUE(pumpFor(b));
    EXPECT_EQ(std::vector<std::string>({"Basic|corp", "Basic|other"}), ui->shown());
    EXPECT_EQ("user |alice|pa", a->events()[0]);
    EXPECT_EQ("user |bob|pb", b->events()[0]);
}

// A proxy that names the realm of a proxy with stored credentials gets none of them.
TEST_F(CredentialsStoreTest, AProxyNamingAStoredProxysRealmGetsItsOwnDialog) {
    ui->push(accept("alice", "secret-of-a", true));
    auto a = listener();
    acquire(kRealmCorp, kProxyA, a);
    ASSERT_TRUE(pumpFor(a));
    ASSERT_EQ("user |alice|secret-of-a", a->events()[0]);

    // The same realm key finds A's entry or nothing, depending on the proxy key beside it.
    EXPECT_FALSE(store->hasCredentials(kRealmCorp, kProxyB));
    EXPECT_EQ("failed 2008 No credentials", get(kRealmCorp, kProxyB));
    ui->push(accept("mallory", "typed-for-b", false));
    auto b = listener();
    acquire(kRealmCorp, kProxyB, b);
    ASSERT_TRUE(pumpFor(b));
    EXPECT_EQ(std::vector<std::string>{"user |mallory|typed-for-b"}, b->events());
    // Both dialogs show the same realm text, since the realm has a scope; what separates the two
    // answers is the proxy they are stored under.
    EXPECT_EQ(std::vector<std::string>({"Basic|corp", "Basic|corp"}), ui->shown());
    // Forgetting B's leaves A's.
    store->forgetCredentials(kRealmCorp, kProxyB);
    EXPECT_EQ("user |alice|secret-of-a", get(kRealmCorp, kProxyA));
}

TEST_F(CredentialsStoreTest, RememberedCredentialsAreSavedUnderTheProxyKeyOnly) {
    ui->push(accept("alice", "pa", true, "CORP"));
    ui->push(accept("bob", "pb", false));
    auto a = listener(), b = listener();
    acquire(kRealmCorp, kProxyA, a);
    ASSERT_TRUE(pumpFor(a));
    acquire(key("Basic", "x"), kProxyB, b);
    ASSERT_TRUE(pumpFor(b));
    // Bob was accepted without being remembered, so the saved data is exactly one record, and it
    // carries the proxy's scope and not "corp".
    EXPECT_EQ(vrtest::credentialsRecord("Basic", "proxy-a.test : 8080", "alice", "pa", "CORP"), env.records());
    // Not remembered, yet kept for the rest of the run.
    EXPECT_EQ("user |bob|pb", get(key("Basic", "x"), kProxyB));

    // A later run finds A's by its proxy key, whatever the realm; B's was not kept.
    auto later = env.newStore();
    // One listener gathers all three answers, so the expected list follows the order of the calls.
    RecordingCredentialsListener found;
    later->getCredentials(key("Basic", "whatever"), kProxyA, &found);
    later->getCredentials(key("Basic", "x"), kProxyB, &found);
    // Passes the realm key where the proxy key belongs. Finding nothing shows that no record was
    // saved under the realm.
    later->getCredentials(kRealmCorp, key("Basic", "corp"), &found);
    EXPECT_EQ(std::vector<std::string>({"user CORP|alice|pa", "failed 2008 No credentials", "failed 2008 No credentials"}),
              found.events());
}

TEST_F(CredentialsStoreTest, AnEmptyRealmShowsTheProxyKey) {
    ui->push(accept("u", "p", false));
    auto l = listener();
    // Both names are NTLM and the realm has no scope, the case in which dialogKey picks the proxy
    // key.
    acquire(key("NTLM", ""), key("NTLM", "proxy-a.test : 8080"), l);
    ASSERT_TRUE(pumpFor(l));
    EXPECT_EQ(std::vector<std::string>{"NTLM|proxy-a.test : 8080"}, ui->shown());
}

TEST_F(CredentialsStoreTest, DialogCancelFailureAndTimeoutReachEveryMatchingRequest) {
    struct Case {
        // eYes stands for a code that is neither an acceptance nor one of the known refusals; it
        // must end as a failure that quotes the code, not as credentials.
        VrResultCode code;
        const char* heard;
    } cases[] = {
        {VrError::eUserCanceled, "cancelled"},
        {VrError::eIOError, "failed 2010 Scripted dialog answer"},
        {VrError::eTimeout, "timeout"},
        {VrStatus::eYes, "failed 2020 Credentials dialog answered 1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ui->push(answerCode(c.code, true));
        auto first = listener(), second = listener(), other = listener();
        acquire(kRealmCorp, kProxyA, first);
        ASSERT_TRUE(ui->waitBlocked());
        // Another realm at the same proxy still counts as a match and hears the same outcome.
        acquire(key("Basic", "elsewhere"), kProxyA, second);
        acquire(kRealmCorp, kProxyB, other);  // same realm, other proxy: not answered by this dialog
        // Scripted before the release because B's dialog can open as soon as A's has ended, and it
        // needs its answer by then.
        ui->push(answerCode(VrError::eUserCanceled));
        ui->release();
        ASSERT_TRUE(pumpFor(first));
        ASSERT_TRUE(pumpFor(second));
        EXPECT_EQ(std::vector<std::string>{c.heard}, first->events());
        EXPECT_EQ(std::vector<std::string>{c.heard}, second->events());
        ASSERT_TRUE(pumpFor(other));
        EXPECT_EQ(std::vector<std::string>{"cancelled"}, other->events());
        // Also what lets the loop go on: a stored entry would answer the next case at once and no
        // dialog would open.
        EXPECT_FALSE(store->hasCredentials(kRealmCorp, kProxyA));
    }
}

TEST_F(CredentialsStoreTest, CancelAcquisitionWithdrawsQuietly) {
    ui->push(accept("u", "p", false, "", true));
    auto gone = listener(), stays = listener();
    acquire(kRealmCorp, kProxyA, gone);
    acquire(kRealmCorp, kProxyA, stays);
    ASSERT_TRUE(ui->waitBlocked());
    // Both requests have the same realm, proxy and scheduler, so the listener pointer is what
    // picks the one to withdraw.
    store->cancelAcquisition(kRealmCorp, kProxyA, &scheduler, gone.get());
    EXPECT_EQ(1u, store->getPendingCount());
    ui->release();
    ASSERT_TRUE(pumpFor(stays));
    // Extra steps after the answer, so that a stray delivery to the withdrawn listener would have
    // time to show up.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(1);
    EXPECT_TRUE(gone->events().empty());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST_F(CredentialsStoreTest, ListenerGoneBeforeTheAnswerHearsNothing) {
    ui->push(accept("u", "p", false, "", true));
    auto l = listener();
    acquire(kRealmCorp, kProxyA, l);
    ASSERT_TRUE(ui->waitBlocked());
    std::weak_ptr<RecordingCredentialsListener> weak = l;
    // Drops the last strong reference while the dialog is open; the pending request must cope with
    // a listener that has expired.
    l.reset();
    ui->release();
    // No listener is left to count answers, so the scheduler's own task count tells when the
    // request is finished.
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return scheduler.getTriggeredTaskCount() == 0; }));
    EXPECT_TRUE(weak.expired());
    // The answer belongs to the proxy, not to the request, and is kept although nobody was there
    // to hear it.
    EXPECT_TRUE(store->hasCredentials(kRealmCorp, kProxyA));
}

namespace {
// The same store and dialog on a clock that moves only through advance(), so a time-out can be
// checked to the millisecond. The scheduler comes from the base class and therefore outlives the
// members here.
class ManualClockStoreTest : public vrtest::ManualClockTest {
protected:
    ManualClockStoreTest() : vrtest::ManualClockTest(1000), ui(std::make_shared<ScriptedCredentialsUI>()) {
        store = env.newStore();
        store->setCredentialsUI(ui);
    }
    ~ManualClockStoreTest() override {
        ui->release();
        store.reset();
    }
    vrtest::CredentialsStoreEnv env;
    std::shared_ptr<ScriptedCredentialsUI> ui;
    std::shared_ptr<JCredentialsStore> store;
};
}  // namespace

TEST_F(ManualClockStoreTest, ATimeOutEndsOneRequestAndTheLaterAnswerIsStillStored) {
    ui->push(accept("late", "answer", true, "", true));
    auto shortWait = std::make_shared<RecordingCredentialsListener>();
    auto longWait = std::make_shared<RecordingCredentialsListener>();
    store->acquireCredentials(kRealmCorp, kProxyA, &scheduler, 500, shortWait);
    store->acquireCredentials(kRealmCorp, kProxyA, &scheduler, 5000, longWait);
    ASSERT_TRUE(ui->waitBlocked());
    // One millisecond short of the 500 asked for; the next advance reaches it exactly.
    advance(499);
    EXPECT_TRUE(shortWait->events().empty());
    advance(1);
    EXPECT_EQ(std::vector<std::string>{"timeout"}, shortWait->events());
    // The request with 5000 ms is still waiting, so the dialog must stay open for it.
    EXPECT_EQ(1u, store->getPendingCount());
    EXPECT_TRUE(store->isDialogShown());
    ui->release();
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return longWait->count() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"user |late|answer"}, longWait->events());
    EXPECT_EQ(std::vector<std::string>{"timeout"}, shortWait->events());
    // Passes the 5000 ms limit of the request already answered: it must not hear a time-out as
    // well.
    advance(10000);
    EXPECT_EQ(1u, longWait->count());
    EXPECT_EQ(vrtest::credentialsRecord("Basic", "proxy-a.test : 8080", "late", "answer", ""), env.records());
}

TEST_F(ManualClockStoreTest, AllWaitersTimingOutLeaveTheDialogAnswerStored) {
    ui->push(accept("u", "p", false, "", true));
    auto l = std::make_shared<RecordingCredentialsListener>();
    store->acquireCredentials(kRealmCorp, kProxyA, &scheduler, 100, l);
    ASSERT_TRUE(ui->waitBlocked());
    advance(100);
    EXPECT_EQ(std::vector<std::string>{"timeout"}, l->events());
    ui->release();
    // The sole waiter is gone, so the test watches the store itself for the answer.
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return store->hasCredentials(kRealmCorp, kProxyA); }));
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    // Still the time-out alone: a request that has ended is not answered a second time.
    EXPECT_EQ(1u, l->count());
}

// The request holds the store weakly: its time-out after the store is gone reaches the listener
// and nothing else.
TEST_F(ManualClockStoreTest, ATimeOutAfterTheStoreIsGoneStillReachesTheListener) {
    ui->push(answerCode(VrError::eIOError, true));
    auto l = std::make_shared<RecordingCredentialsListener>();
    store->acquireCredentials(kRealmCorp, kProxyA, &scheduler, 300, l);
    ASSERT_TRUE(ui->waitBlocked());
    store.reset();  // shuts down: the dialog is cancelled, its answer dropped
    EXPECT_GE(ui->cancelCalls(), 1);
    // 100 of the 300 ms have passed, so silence here shows that dropping the store does not itself
    // answer the request. The next 200 ms complete the time-out.
    advance(100);
    EXPECT_TRUE(l->events().empty());
    advance(200);
    EXPECT_EQ(std::vector<std::string>{"timeout"}, l->events());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST_F(CredentialsStoreTest, ShutdownWithADialogOpenReturns) {
    ui->push(accept("u", "p", true, "", true));
    auto l = listener();
    acquire(kRealmCorp, kProxyA, l);
    ASSERT_TRUE(ui->waitBlocked());
    store->shutdown();
    EXPECT_EQ(1, ui->cancelCalls());
    // shutdown() does not return while the dialog is still up, so both states can be read without
    // waiting.
    EXPECT_FALSE(ui->isBlocked());
    EXPECT_FALSE(store->isDialogShown());
    // The cancelled dialog's answer reached the request; nothing is stored.
    ASSERT_TRUE(pumpFor(l));
    EXPECT_EQ(std::vector<std::string>{"cancelled"}, l->events());
    EXPECT_EQ("<none>", env.data());
    // No dialog starts afterwards.
    auto after = listener();
    acquire(kRealmCorp, kProxyB, after);
    EXPECT_EQ(1u, ui->shown().size());
    // A repeated shutdown must return as well.
    store->shutdown();
}

// The cancellation of a shutdown may come before the queued dialog is shown: it is then never shown.
TEST(JAcquireCredentialsTask, ADialogNotShownBeforeShutdownIsNotShownAfter) {
    class Answers : public ICredentialsAcquisitionListener {
    public:
        void onDialogCredentials(const CredentialsKey&, const CredentialsKey&, const StoredCredentials&) override {
            heard.push_back("credentials");
        }
        // Keeps the proxy's scope to show that the cancellation names the proxy the task was made
        // for.
        void onDialogCancelled(const CredentialsKey&, const CredentialsKey& proxy) override {
            heard.push_back(std::string("cancelled ") + proxy.scope.c_str());
        }
        void onDialogFailed(const CredentialsKey&, const CredentialsKey&, const VrResult&) override {
            heard.push_back("failed");
        }
        std::vector<std::string> heard;
    };
    auto ui = std::make_shared<ScriptedCredentialsUI>();
    ui->push(accept("u", "p", true));
    auto answers = std::make_shared<Answers>();
    // Already set before the task runs, as if the shutdown had overtaken it in the queue.
    auto stopping = std::make_shared<std::atomic<bool>>(true);
    JAcquireCredentialsTask task(kRealmCorp, kProxyA, ui, answers, stopping);
    // Called directly on the test's thread. The task still reports a cancellation to its listener,
    // so requests waiting on it are not left without an answer.
    EXPECT_EQ(VrError::eUserCanceled, task.execute(NULL).getCode());
    EXPECT_TRUE(ui->shown().empty());
    EXPECT_EQ(std::vector<std::string>{"cancelled proxy-a.test : 8080"}, answers->heard);
    // With the flag cleared a task shows its dialog, and the scripted answer is still there
    // because the first task never took it.
    stopping->store(false);
    JAcquireCredentialsTask shown(kRealmCorp, kProxyA, ui, answers, stopping);
    EXPECT_EQ(VrError::eNoError, shown.execute(NULL).getCode());
    EXPECT_EQ(std::vector<std::string>{"Basic|corp"}, ui->shown());
    EXPECT_EQ("credentials", answers->heard.back());
}

TEST_F(CredentialsStoreTest, ForgettingTheLastRememberedEntryEmptiesData) {
    env.setRecords(vrtest::credentialsRecord("Basic", "proxy-a.test : 8080", "u", "p", ""));
    store->load();
    EXPECT_TRUE(store->hasCredentials(kRealmCorp, kProxyA));
    store->forgetCredentials(kRealmCorp, kProxyA);
    EXPECT_FALSE(store->hasCredentials(kRealmCorp, kProxyA));
    // The value stays but becomes empty, so a later load finds no trace of the entry.
    EXPECT_EQ("", env.data());
}

TEST_F(CredentialsStoreTest, LoadReadsRecordsUpToTheFirstDamage) {
    const std::string a = vrtest::credentialsRecord("Basic", "a : 1", "ua", "pa", "da");
    const std::string b = vrtest::credentialsRecord("NTLM", "b : 2", "ub", "pb", "db");
    const std::string a2 = vrtest::credentialsRecord("Basic", "a : 1", "other", "other", "");
    // Reading stops at the first damage and keeps what came before: 12 bytes of the second record
    // lose b : 2 but not a : 1, while an empty name at the very start loses both.
    struct Case {
        const char* what;
        // A std::string because the records contain zero bytes, at which a C string would end.
        std::string bytes;
        std::vector<std::string> found;  // for a : 1 and b : 2
    } cases[] = {
        {"two records", a + b, {"user da|ua|pa", "user db|ub|pb"}},
        {"first of a key wins", a + a2 + b, {"user da|ua|pa", "user db|ub|pb"}},
        {"empty first name", std::string(1, '\0') + a + b, {"failed 2008 No credentials", "failed 2008 No credentials"}},
        {"cut in the second record", a + b.substr(0, 12), {"user da|ua|pa", "failed 2008 No credentials"}},
        {"no marker", a + "NTLM" + std::string(1, '\0') + "b : 2" + std::string(1, '\0') + "ub" + std::string(1, '\0') +
                          "pb" + std::string(1, '\0') + "db",
         {"user da|ua|pa", "failed 2008 No credentials"}},
        {"empty", "", {"failed 2008 No credentials", "failed 2008 No credentials"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.setRecords(c.bytes);
        // Loading replaces what is held: the case with the empty first name follows two that found
        // both keys, and it must find neither.
        store->load();
        EXPECT_EQ(c.found[0], get(kRealmCorp, key("Basic", "a : 1")));
        EXPECT_EQ(c.found[1], get(kRealmCorp, key("NTLM", "b : 2")));
    }
    // Not Base64, or no value at all: nothing.
    EXPECT_EQ(2000, env.config.getStorageNodes().openAuthInfoNode()->setString("Data", "@").getCode());
    store->load();
    EXPECT_FALSE(store->hasCredentials(kRealmCorp, key("Basic", "a : 1")));
    EXPECT_EQ(2000, env.config.getStorageNodes().openAuthInfoNode()->deleteValue("Data").getCode());
    store->load();
    EXPECT_FALSE(store->hasCredentials(kRealmCorp, key("Basic", "a : 1")));
}

TEST_F(CredentialsStoreTest, ReloadAnswersWaitingRequests) {
    ui->push(accept("never", "used", false, "", true));
    auto l = listener();
    acquire(kRealmCorp, kProxyA, l);
    ASSERT_TRUE(ui->waitBlocked());
    env.setRecords(vrtest::credentialsRecord("Basic", "proxy-a.test : 8080", "disk", "pw", ""));
    // The dialog is still blocked here. The reload finds an entry for the waiting request's proxy
    // and answers from it, so the scripted "never" is not heard.
    store->reload();
    ASSERT_TRUE(pumpFor(l));
    EXPECT_EQ(std::vector<std::string>{"user |disk|pw"}, l->events());
    EXPECT_EQ(0u, store->getPendingCount());
}

// Texts are kept as the bytes they are: UTF-8 in, the same UTF-8 out, across a save and a load.
TEST_F(CredentialsStoreTest, NonAsciiTextsComeBackByteForByte) {
    // The texts mix UTF-8 sequences of two, three and four bytes, so a conversion to a narrower
    // character set along the way would change them.
    const std::string user = "J\xc3\xbcrgen", password = "p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91",
                      domain = "\xc3\x89QUIPE";
    ui->push(accept(user, password, true, domain));
    auto l = listener();
    // The literal is split because a hex escape takes in each hex digit that follows it: the "a"
    // of "alm" would become part of the escape.
    acquire(key("Basic", "r\xc3\xa9" "alm"), kProxyA, l);
    ASSERT_TRUE(pumpFor(l));
    EXPECT_EQ("user " + domain + "|" + user + "|" + password, l->events()[0]);
    EXPECT_EQ(vrtest::credentialsRecord("Basic", "proxy-a.test : 8080", user, password, domain), env.records());
    // A new store has nothing in memory, so its answer must come from the saved record.
    auto later = env.newStore();
    RecordingCredentialsListener found;
    later->getCredentials(kRealmCorp, kProxyA, &found);
    EXPECT_EQ("user " + domain + "|" + user + "|" + password, found.events()[0]);
}

TEST_F(CredentialsStoreTest, NoPasswordInTheLogOrTheFile) {
    vrtest::LogCapture log;
    const std::string password = "Hunter2-never-logged";
    // Remembered, so that the password really passes through the code that writes the file.
    ui->push(accept("alice", password, true));
    auto l = listener();
    acquire(kRealmCorp, kProxyA, l);
    ASSERT_TRUE(pumpFor(l));
    EXPECT_TRUE(log.has(1, "Displaying proxy credentials dialog"));
    EXPECT_TRUE(log.has(1, "Proxy credentials acquired"));
    EXPECT_EQ(std::string::npos, log.text().find(password));
    const std::string file = env.fileBytes();
    // The searches below would succeed on an empty file and prove nothing.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::string::npos, file.find(password));
    EXPECT_EQ(std::string::npos, file.find(env.data()));  // not even the record's Base64
}

TEST_F(CredentialsStoreTest, DialogOutcomesAreLogged) {
    vrtest::LogCapture log;
    ui->push(answerCode(VrError::eUserCanceled));
    ui->push(answerCode(VrError::eIOError));
    auto a = listener(), b = listener();
    acquire(kRealmCorp, kProxyA, a);
    // The first request must be over before the second starts, or one dialog would answer both and
    // the scripted failure would not be used.
    ASSERT_TRUE(pumpFor(a));
    acquire(kRealmCorp, kProxyA, b);
    ASSERT_TRUE(pumpFor(b));
    EXPECT_TRUE(log.has(1, "Proxy credentials cancelled"));
    EXPECT_TRUE(log.startsWith(1, "Proxy credentials failed\n\t(2010)"));
}

TEST(JSystemCredentials, AnswersLogonAtOnce) {
    JSystemCredentials system;
    auto l = std::make_shared<RecordingCredentialsListener>();
    EXPECT_TRUE(system.hasCredentials(kRealmCorp, kProxyA));
    system.getCredentials(kRealmCorp, kProxyA, l.get());
    // No scheduler and a time-out of 0 are fine here because the answer is given inside the call.
    system.acquireCredentials(kRealmCorp, kProxyA, NULL, 0, l);
    system.forgetCredentials(kRealmCorp, kProxyA);
    system.cancelAcquisition(kRealmCorp, kProxyA, NULL, l.get());
    EXPECT_EQ(std::vector<std::string>({"logon", "logon"}), l->events());
    std::weak_ptr<IAcquireCredentialsListener> gone;
    // A listener that has already expired must be tolerated; the test passes if the call returns.
    system.acquireCredentials(kRealmCorp, kProxyA, NULL, 0, gone);
}

// Run in a second process by the test below: saves one remembered entry into the root it is given.
TEST(CredentialsStoreChild, SavesOneEntry) {
    const char* root = getenv("VR_CREDENTIALS_CHILD_ROOT");
    // In an ordinary run of the suite the variable is not set, and there is no directory to write
    // to.
    if (root == NULL) GTEST_SKIP() << "only run as the child of CrossProcess";
    vrtest::CredentialsStoreEnv env(root);
    JScheduler scheduler;
    auto ui = std::make_shared<ScriptedCredentialsUI>();
    ui->push(accept("child-user", "child-p\xc3\xa4ss", true, "DOM"));
    auto store = env.newStore();
    store->setCredentialsUI(ui);
    auto l = std::make_shared<RecordingCredentialsListener>();
    store->acquireCredentials(kRealmCorp, kProxyA, &scheduler, kLongMs, l);
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return l->count() == 1; }));
    ASSERT_EQ("user DOM|child-user|child-p\xc3\xa4ss", l->events()[0]);
    store->shutdown();
}

TEST(CredentialsStoreCrossProcess, AnEntrySavedByOneProcessIsReadByAnother) {
    vrtest::TempDir dir;
    // The child replaces itself with this same binary, limited to one test, so it shares no store
    // or other memory with the parent.
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        setenv("VR_CREDENTIALS_CHILD_ROOT", dir.path().c_str(), 1);
        execl("/proc/self/exe", "child", "--gtest_filter=CredentialsStoreChild.SavesOneEntry", "--gtest_brief=1",
              static_cast<char*>(NULL));
        // Reached only if execl fails. _exit skips the exit handlers copied from the parent, and
        // 127 makes the parent's status check fail.
        _exit(127);
    }
    int status = 0;
    // Waiting for the child's end also guarantees that its writes are done before the file is
    // read.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));

    vrtest::CredentialsStoreEnv env(dir.path());
    auto store = env.newStore();
    RecordingCredentialsListener found;
    store->getCredentials(key("Basic", "any"), kProxyA, &found);
    EXPECT_EQ(std::vector<std::string>{"user DOM|child-user|child-p\xc3\xa4ss"}, found.events());
    const std::string file = env.fileBytes();
    ASSERT_FALSE(file.empty());
    // The ASCII start of the password is enough to search for, whatever encoding the rest might
    // have.
    EXPECT_EQ(std::string::npos, file.find("child-p"));
}
