// Connection-spec store: waiting and immediate acquisitions, publication per protocol, the last
// good writer and reader, manual and former last good entries, withdrawals before and after
// publication, the monitor host and the installers.
#include <gtest/gtest.h>

#include <thread>

#include "JInetProtocol.h"
#include "JInetTestUtil.h"
#include "JScheduler.h"
#include "JSpecStoreTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using vrtest::makeSpec;
using vrtest::RecordingStoreListener;

namespace {

const std::string kLastGood3 = "/ConnectionInfo/LastGood/Proto3";
const std::string kLastGood1 = "/ConnectionInfo/LastGood/Proto1";

IJInetProtocolPtr https() { return std::make_shared<JInetProtocolHttps>(); }
IJInetProtocolPtr jedi() { return std::make_shared<JInetProtocolJedi>(false); }

void runSteps(JScheduler& scheduler, int steps = 3) {
    for (int i = 0; i < steps; ++i) scheduler.runOnce(0);
}

// Each report becomes one line such as "1/443 dom|bob|b-pw", and empty credentials leave only the
// two bars. The sensitive flag stays true only as long as every reported password carries the
// mark.
class RecordingMonitor : public IJInetConnSpecMonitor {
public:
    void notify(const ConnectionSpecPtr& spec, const UserCredentials& c) override {
        lines.push_back(std::to_string(spec->protocol) + "/" + std::to_string(spec->targetPort) + " " +
                        c.domain.c_str() + "|" + c.userName.c_str() + "|" + c.password.c_str());
        sensitive = sensitive && c.password.isSensitive();
    }
    std::vector<std::string> lines;
    bool sensitive = true;
};

}  // namespace

TEST(JConnectionSpecStore, WaitingAcquisitionAnsweredOnItsScheduler) {
    vrtest::SpecStoreEnv env;
    EXPECT_EQ(404, env.store->getServiceId());
    JScheduler scheduler;
    RecordingStoreListener listener, other;
    vrtest::LogCapture log;
    // Nothing is held for HTTPS, so the request is registered and its task is placed on the
    // scheduler now, before any spec exists.
    env.store->acquireSpec(&scheduler, https(), &listener);
    EXPECT_TRUE(log.has(0, "No cached conn spec, register to receive for protocol 3(HTTPS)"));
    EXPECT_EQ(1u, env.store->getPendingCount());
    EXPECT_EQ(1u, scheduler.getTriggeredTaskCount());

    // A JEDI spec leaves the HTTPS acquisition waiting.
    env.store->storeSpec(makeSpec(JProtocolId::eJedi, 1, 443));
    EXPECT_TRUE(log.has(0, "Store spec for protocol 1, 1 clients waiting"));
    runSteps(scheduler);
    EXPECT_EQ(0u, listener.count());
    EXPECT_EQ(1u, env.store->getPendingCount());

    JConnectionSpecPtr stored = makeSpec(JProtocolId::eHttps, 2, 443, 3);
    env.store->storeSpec(stored);
    EXPECT_TRUE(log.has(0, "Store spec for protocol 3, 1 clients waiting"));
    // The request stops being pending as soon as the spec is stored. The listener is told later,
    // when the acquirer's scheduler runs the task.
    EXPECT_EQ(0u, env.store->getPendingCount());
    EXPECT_EQ(0u, listener.count());  // never on the storing call
    EXPECT_EQ("3", env.number(kLastGood3, "Proto"));
    EXPECT_EQ("2", env.number(kLastGood3, "Method"));
    EXPECT_EQ("443", env.number(kLastGood3, "TargetPort"));
    EXPECT_EQ("0", env.number(kLastGood3, "Flags"));
    EXPECT_EQ("proxy.test:8080", env.text(kLastGood3, "Proxy"));
    EXPECT_EQ("0", env.number(kLastGood3, "ProxySource"));
    EXPECT_EQ("3", env.number(kLastGood3, "OriginalDetector"));

    runSteps(scheduler);
    ASSERT_EQ(std::vector<std::string>{"spec 3/2/443"}, listener.lines());
    EXPECT_EQ(std::this_thread::get_id(), listener.threads()[0]);
    EXPECT_TRUE(log.startsWith(0, "virtual void sockets::jinet::JConnSpecAcqTask::executeTask("));
    EXPECT_TRUE(log.contains(0, " submit conn spec for protocol 3(HTTPS)"));
    JConnectionSpecPtr held = env.store->getStoredSpec(3);
    EXPECT_EQ(held, listener.specs()[0]);
    EXPECT_NE(stored, held);  // the store keeps its own copy

    // Held now: answered at once, with the same object.
    env.store->acquireSpec(&scheduler, https(), &other);
    // No runSteps call is needed this time, and no new task appears on the scheduler.
    ASSERT_EQ(1u, other.count());
    EXPECT_EQ(held, other.specs()[0]);
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST(JConnectionSpecStore, LastGoodWriterKeepsOrDropsValues) {
    vrtest::SpecStoreEnv env;
    // Connection type 4 comes with a proxy on 1080, where type 2 above had 8080. Both the proxy
    // and detector 1 are written to the node.
    env.store->storeSpec(makeSpec(JProtocolId::eHttps, 4, 443, 1));
    EXPECT_EQ("proxy.test:1080", env.text(kLastGood3, "Proxy"));
    EXPECT_EQ("1", env.number(kLastGood3, "OriginalDetector"));
    // Type 1 uses no proxy, so the Proxy and ProxySource values must be removed, or they would
    // survive from the spec stored before. The sources set here are not written either.
    JConnectionSpecPtr direct = makeSpec(JProtocolId::eHttps, 1, 8443, 2);
    direct->byName = 1;
    direct->ipv6 = 1;
    direct->sources = ProxySourceFlags(4, 1024);
    env.store->storeSpec(direct);
    EXPECT_EQ("<none>", env.text(kLastGood3, "Proxy"));
    EXPECT_EQ("<none>", env.number(kLastGood3, "ProxySource"));
    // The spec has detector 2, yet the node still holds the 1 from the earlier write.
    EXPECT_EQ("1", env.number(kLastGood3, "OriginalDetector"));  // a LastGood spec keeps it
    // The name flag and the IPv6 flag are stored together in this one number: both set give 3, and
    // neither set gives 0, as in the previous test.
    EXPECT_EQ("3", env.number(kLastGood3, "Flags"));

    StoredConnectionSpec record;
    ASSERT_TRUE(env.store->readLastGoodSpec(3, record));
    EXPECT_EQ(1u, record.connectionType);
    EXPECT_EQ(8443, record.targetPort);
    EXPECT_EQ(1u, record.originalDetector);

    // An IPv6 proxy is written in brackets and read back.
    JConnectionSpecPtr v6 = makeSpec(JProtocolId::eJedi, 2, 443);
    // The host is empty, so the text has to come from the IPv6 address. The brackets keep the
    // colons of the address apart from the one before the port, and the reader returns the host
    // without them.
    v6->proxy = ProxyAddress(1, "", 0, sockets::jscheduler::IPV6(), 3128);
    sockets::jscheduler::JDnsUtil::parseIpv6Address("fd00::1", v6->proxy.ipv6);
    v6->sources = ProxySourceFlags(0x1104, 0);
    env.store->storeSpec(v6);
    EXPECT_EQ("[fd00::1]:3128", env.text(kLastGood1, "Proxy"));
    ASSERT_TRUE(env.store->readLastGoodSpec(1, record));
    EXPECT_EQ("fd00::1", std::string(record.proxy.host.c_str()));
    EXPECT_EQ(1u, record.proxy.type);
    EXPECT_EQ(3128, record.proxy.port);
    EXPECT_EQ(0x1104u, record.proxySource);
    EXPECT_EQ(4u, record.originalDetector);

    // The highest port reads back as it was written: a start-up run re-checks it.
    JConnectionSpecPtr top = makeSpec(JProtocolId::eHttps, 2, 443);
    // 65535 is the largest value a 16-bit port can hold, so this checks that the upper limit is
    // included.
    top->proxy = ProxyAddress(1, "proxy.test", 0, sockets::jscheduler::IPV6(), 65535);
    env.store->storeSpec(top);
    EXPECT_EQ("proxy.test:65535", env.text(kLastGood3, "Proxy"));
    ASSERT_TRUE(env.store->readLastGoodSpec(3, record));
    EXPECT_EQ("proxy.test", std::string(record.proxy.host.c_str()));
    EXPECT_EQ(65535, record.proxy.port);
}

TEST(JConnectionSpecStore, InvalidLastGoodNodes) {
    // A node is usable when its Proto is the requested one, the port lies in 1 to 65535 and the
    // method is accepted; 0 and 64 are not. Methods 2 and 4 also need a proxy with host and port,
    // while the rows with 1, 8 and 32 do without one. A detector of 0 or 9 does not spoil the node
    // but is read as 2.
    struct Case {
        const char* name;
        // These are 32-bit so that a row can write 65536, one past the largest port, without it
        // wrapping to 0.
        vrint32 proto, method, port;
        const char* proxy;
        vrint32 detector;
        bool ok;
        vruint32 readDetector;
    } cases[] = {
        {"valid direct", 3, 1, 443, NULL, 4, true, 4},
        {"method 64", 3, 64, 443, NULL, 4, false, 0},
        {"method 0", 3, 0, 443, NULL, 4, false, 0},
        {"port 0", 3, 1, 0, NULL, 4, false, 0},
        {"port 65536", 3, 1, 65536, NULL, 4, false, 0},
        {"other protocol", 1, 1, 443, NULL, 4, false, 0},
        {"proxy missing", 3, 2, 443, NULL, 4, false, 0},
        {"proxy empty", 3, 2, 443, "", 4, false, 0},
        {"proxy without port", 3, 2, 443, "proxy", 4, false, 0},
        // The store writes a proxy on 65535 and reads it back; past it, or 0, never.
        {"proxy port 65535", 3, 4, 443, "proxy:65535", 4, true, 4},
        {"IPv6 proxy port 65535", 3, 2, 443, "[fd00::1]:65535", 4, true, 4},
        {"proxy port 65536", 3, 2, 443, "proxy:65536", 4, false, 0},
        {"proxy port 0", 3, 2, 443, "proxy:0", 4, false, 0},
        {"proxy 65535 without host", 3, 2, 443, ":65535", 4, false, 0},
        {"proxy valid", 3, 2, 443, " proxy:8080 ", 4, true, 4},
        {"detector 9 reads as 2", 3, 8, 80, NULL, 9, true, 2},
        {"detector 0 reads as 2", 3, 32, 80, NULL, 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrtest::SpecStoreEnv env;
        auto node = env.node(kLastGood3);
        node->setInt32("Proto", c.proto);
        node->setInt32("Method", c.method);
        node->setInt32("TargetPort", c.port);
        // NULL leaves the value out altogether and "" writes it empty. For a method that needs a
        // proxy, both are refused.
        if (c.proxy) node->setString("Proxy", c.proxy);
        node->setInt32("OriginalDetector", c.detector);
        StoredConnectionSpec record;
        EXPECT_EQ(c.ok, env.store->readLastGoodSpec(3, record));
        // The detector is compared only where the read succeeded, as the record says nothing
        // useful after a failure.
        if (c.ok) {
            EXPECT_EQ(c.readDetector, record.originalDetector);
        }
    }
    // A config without any LastGood node gives false as well.
    vrtest::SpecStoreEnv empty;
    StoredConnectionSpec record;
    EXPECT_FALSE(empty.store->readLastGoodSpec(3, record));
}

namespace {

// Keeping only the target ports is enough, since each manual entry in the test has its own port.
// The list then shows which entries were visited and in which order.
class CollectingProcessor : public IPersistSpecProcessor {
public:
    void processSpec(StoredConnectionSpec& record) override { ports.push_back(record.targetPort); }
    std::vector<vruint16> ports;
};

// Host carries name and port in one text, as in "server:443", and the port part becomes the
// record's target port. With a NULL proxy no Proxy value is written.
void manualEntry(vrtest::SpecStoreEnv& env, const char* index, vrint32 proto, vrint32 method, const char* host,
                 const char* proxy = NULL) {
    auto node = env.node(std::string("/ConnectionInfo/Manual/") + index);
    node->setInt32("Proto", proto);
    node->setInt32("Method", method);
    node->setString("Host", host);
    if (proxy) node->setString("Proxy", proxy);
}

}  // namespace

TEST(JConnectionSpecStore, ManualSpecsWalkAllTwentyIndexes) {
    vrtest::SpecStoreEnv env;
    StoredConnectionSpec record;
    EXPECT_FALSE(env.store->readManualSpec(3, record));
    manualEntry(env, "0000", 1, 1, "server:443");
    manualEntry(env, "0003", 3, 2, "server:8443", "proxy.test:3128");
    manualEntry(env, "0005", 3, 1, "server");  // no port: not usable
    manualEntry(env, "0007", 3, 1, "server:9443");
    manualEntry(env, "0019", 3, 1, "server:1943");
    manualEntry(env, "0020", 3, 1, "server:2043");  // never read
    env.node("/ConnectionInfo/Manual/0007")->setInt32("OriginalDetector", 3);

    // The first usable entry of the protocol wins. 0000 belongs to protocol 1, so the answer is
    // 0003 with port 8443.
    ASSERT_TRUE(env.store->readManualSpec(3, record));
    EXPECT_EQ(8443, record.targetPort);
    EXPECT_EQ(2u, record.connectionType);
    EXPECT_EQ(1u, record.proxy.type);
    EXPECT_EQ("proxy.test", std::string(record.proxy.host.c_str()));
    EXPECT_EQ(3128, record.proxy.port);
    // Entry 0003 has no OriginalDetector, and a manual record then reads as detector 1.
    EXPECT_EQ(1u, record.originalDetector);
    ASSERT_TRUE(env.store->readManualSpec(1, record));
    EXPECT_EQ(443, record.targetPort);
    // None of the entries is for protocol 2, so the walk ends without a result.
    EXPECT_FALSE(env.store->readManualSpec(2, record));

    CollectingProcessor processor;
    // Unlike readManualSpec this goes on after the first hit and passes each usable entry on in
    // index order: 0003, 0007 and 0019. 0005 drops out for its missing port and 0020 lies past the
    // last index.
    env.store->processManualSpecs(3, &processor);
    EXPECT_EQ((std::vector<vruint16>{8443, 9443, 1943}), processor.ports);
}

TEST(JConnectionSpecStore, FormerLastGoodEntriesConverted) {
    vrtest::SpecStoreEnv env;
    auto former0 = env.node("/ConnectionInfo/LastGood/0000");
    former0->setInt32("Proto", 1);
    former0->setInt32("Method", 4);
    former0->setString("Host", "jedi.test:8200");
    former0->setString("Proxy", "socks.test:1080");
    former0->setInt32("ProxySource", 256);
    auto former1 = env.node("/ConnectionInfo/LastGood/0001");
    former1->setInt32("Proto", 3);
    former1->setInt32("Method", 1);
    former1->setString("Host", "web.test:443");
    // A lone Proto value is enough to count as filled. Entry 0001 must then not be converted over
    // it, which is why Method is still missing afterwards.
    env.node(kLastGood3)->setInt32("Proto", 3);  // protocol 3 holds values already

    auto store = std::make_shared<JConnectionSpecStore>();
    // Setting the config is the step that converts the old entries, so a new store is given one
    // now that they exist.
    store->setConfig(&env.config);
    EXPECT_EQ("1", env.number(kLastGood1, "Proto"));
    EXPECT_EQ("4", env.number(kLastGood1, "Method"));
    // The former entry had no separate port; 8200 is taken from its Host text "jedi.test:8200".
    EXPECT_EQ("8200", env.number(kLastGood1, "TargetPort"));
    EXPECT_EQ("socks.test:1080", env.text(kLastGood1, "Proxy"));
    EXPECT_EQ("256", env.number(kLastGood1, "ProxySource"));
    // The old entry held no detector, and the conversion does not make one up.
    EXPECT_EQ("<none>", env.number(kLastGood1, "OriginalDetector"));
    EXPECT_EQ("<none>", env.number(kLastGood3, "Method"));
    EXPECT_EQ("1", env.number("/ConnectionInfo/LastGood/0000", "Proto"));  // the old entries stay
}

TEST(JConnectionSpecStore, CancelWithdrawsOnlyThatListenersProtocol) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    RecordingStoreListener a, b;
    env.store->acquireSpec(&scheduler, https(), &a);
    env.store->acquireSpec(&scheduler, jedi(), &a);
    env.store->acquireSpec(&scheduler, https(), &b);
    // Listener and protocol together select the request. Only the first of the three goes, so a
    // keeps its JEDI request and b its HTTPS one. The call is made on the scheduler's own thread,
    // and the task count drops to 2 as well.
    env.store->cancelAcquisition(https(), &a);
    EXPECT_EQ(2u, env.store->getPendingCount());
    EXPECT_EQ(2u, scheduler.getTriggeredTaskCount());
    env.store->storeSpec(makeSpec(3, 1, 443));
    env.store->storeSpec(makeSpec(1, 1, 443));
    runSteps(scheduler);
    EXPECT_EQ(std::vector<std::string>{"spec 1/1/443"}, a.lines());
    EXPECT_EQ(std::vector<std::string>{"spec 3/1/443"}, b.lines());
}

TEST(JConnectionSpecStore, PublishedAnswerStaysWithdrawable) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    RecordingStoreListener a, b;
    env.store->acquireSpec(&scheduler, https(), &a);
    env.store->acquireSpec(&scheduler, https(), &b);
    env.store->storeSpec(makeSpec(3, 1, 443));
    // Both answers are published, but neither task has run, so they can still be withdrawn.
    EXPECT_EQ(2u, env.store->getPublishedCount());
    // On the acquirer's thread: the task is taken off its scheduler.
    env.store->cancelAcquisition(https(), &a);
    // Only the answer for a is taken back, and b's stays published until its task has delivered
    // it.
    EXPECT_EQ(1u, env.store->getPublishedCount());
    runSteps(scheduler);
    EXPECT_EQ(0u, a.count());
    EXPECT_EQ(1u, b.count());
    EXPECT_EQ(0u, env.store->getPublishedCount());

    // From another thread, before and after publication: the task wakes and tells nobody.
    vrtest::SpecStoreEnv env2;
    RecordingStoreListener c, d;
    env2.store->acquireSpec(&scheduler, jedi(), &c);
    // The immediate join means that the cancel is complete before the next step, so only the
    // calling thread differs from the case above, not the order.
    std::thread([&] { env2.store->cancelAcquisition(jedi(), &c); }).join();
    EXPECT_EQ(0u, env2.store->getPendingCount());
    env2.store->acquireSpec(&scheduler, jedi(), &d);
    env2.store->storeSpec(makeSpec(1, 1, 80));
    // Here the spec was stored first, so an answer already on its way to d is withdrawn from a
    // foreign thread.
    std::thread([&] { env2.store->cancelAcquisition(jedi(), &d); }).join();
    runSteps(scheduler);
    EXPECT_EQ(0u, c.count());
    EXPECT_EQ(0u, d.count());
    // The tasks of c and d have left the scheduler after running, although neither had anyone to
    // tell.
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    EXPECT_EQ(0u, env2.store->getPublishedCount());
}

TEST(JConnectionSpecStore, StoreGoneBeforeItsTaskRuns) {
    JScheduler scheduler;
    RecordingStoreListener a;
    {
        // The environment goes away at the end of this block, between publication and the turn of
        // the scheduler.
        vrtest::SpecStoreEnv env;
        env.store->acquireSpec(&scheduler, https(), &a);
        env.store->storeSpec(makeSpec(3, 1, 443));
    }
    runSteps(scheduler);
    // An answer that was published is still delivered, and exactly once, after the environment
    // that held the store has ended.
    EXPECT_EQ(1u, a.count());
}

TEST(JConnSpecMonitorHost, ReportsStoredSpecsWithJediCredentials) {
    vrtest::SpecStoreEnv env;
    env.setRecords(vrtest::credentialsRecord("Basic", "proxy.test : 8080", "bob", "b-pw", "dom"));
    auto auth = std::make_shared<JAuthProvider>();
    auth->setCredentialsStore(env.newStore());
    RecordingMonitor monitor;
    {
        auto host = std::make_shared<JConnSpecMonitorHost>();
        EXPECT_EQ(405, host->getServiceId());
        // This ties the host to the store, whose specs it reports, and to the provider it asks for
        // credentials.
        host->setup(env.store, auth);
        env.store->storeSpec(makeSpec(1, 1, 443));  // no monitor yet: nothing reported
        host->setMonitor(&monitor);
        JConnectionSpecPtr proxied = makeSpec(1, 2, 443);
        // Status 407, scheme 1 and credential kind 2 describe user credentials for Basic, which
        // lets the lookup find bob's record for proxy.test on 8080.
        proxied->auth.status = 407;
        proxied->auth.authType = 1;
        proxied->auth.credentialKind = 2;
        env.store->storeSpec(proxied);
        JConnectionSpecPtr https = makeSpec(3, 2, 443);
        // The same authentication data is reused on purpose: the empty credentials in "3/443 ||"
        // are then due to the protocol alone.
        https->auth = proxied->auth;
        env.store->storeSpec(https);  // only JEDI credentials are looked up
    }
    env.store->storeSpec(makeSpec(1, 1, 80));  // the host left the store
    // Four specs were stored but only two are reported, as the first came before the monitor was
    // set and the last after the host was gone.
    EXPECT_EQ((std::vector<std::string>{"1/443 dom|bob|b-pw", "3/443 ||"}), monitor.lines);
    // The HTTPS report counts here too, so its empty password must also be marked sensitive.
    EXPECT_TRUE(monitor.sensitive);
}

TEST(JConnSpecInstallers, InstallStoreAndMonitorHost) {
    vrtest::CredentialsStoreEnv env;
    vrtest::ServiceMapHost host;
    // The environment owns the config object, so the shared pointer gets a deleter that does
    // nothing. A normal one would delete a member of env.
    std::shared_ptr<JInetConfig> config(&env.config, [](JInetConfig*) {});
    // The installers find what they need through the host, so the config and the auth provider
    // have to be there before the first install call.
    host.services[JInetServiceId::eConfig] = config;
    host.services[JInetServiceId::eAuthProvider] = std::make_shared<JAuthProvider>();
    JConnSpecStoreInstaller storeInstaller;
    EXPECT_EQ(0, storeInstaller.getServiceId());
    EXPECT_EQ(2000, storeInstaller.install(&host));
    auto store = std::dynamic_pointer_cast<JConnectionSpecStore>(host.getService(404));
    ASSERT_TRUE(store);
    // This runs second because the monitor host reports what the store receives, and the store is
    // registered by the first installer.
    JConnSpecMonitorInstaller monitorInstaller;
    EXPECT_EQ(2000, monitorInstaller.install(&host));
    auto monitorHost = std::dynamic_pointer_cast<JConnSpecMonitorHost>(host.getService(405));
    ASSERT_TRUE(monitorHost);
    RecordingMonitor monitor;
    monitorHost->setMonitor(&monitor);
    // One reported line shows that the installer has connected the monitor host to this very
    // store, with no setup call in the test.
    store->storeSpec(makeSpec(1, 1, 443));
    EXPECT_EQ(1u, monitor.lines.size());
    // The same installer on the same host returns 2009 the second time instead of 2000, and a null
    // host gives 2005.
    EXPECT_EQ(2009, storeInstaller.install(&host));
    EXPECT_EQ(2005, monitorInstaller.install(NULL));
    host.services.clear();
}

TEST(JConnectionSpecStore, LongProxyHostStoredAndReadBackWhole) {
    vrtest::SpecStoreEnv env;
    // With ":8080" appended the stored text is 205 characters long. Any shorter limit on the way
    // out or back would cut the port or the end of the name, so both directions are compared in
    // full.
    const std::string host = std::string(196, 'x') + ".net";  // 200 characters
    JConnectionSpecPtr spec = makeSpec(JProtocolId::eHttps, 2, 443);
    spec->proxy.host = host.c_str();
    spec->proxy.port = 8080;
    env.store->storeSpec(spec);
    EXPECT_EQ(host + ":8080", env.text(kLastGood3, "Proxy"));
    StoredConnectionSpec record;
    ASSERT_TRUE(env.store->readLastGoodSpec(3, record));
    EXPECT_EQ(host, record.proxy.host.c_str());
    EXPECT_EQ(8080, record.proxy.port);
}
