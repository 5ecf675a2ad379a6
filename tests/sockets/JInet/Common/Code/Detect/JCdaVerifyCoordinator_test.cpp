// The verify run over real peers in a network namespace of this test process's own: nginx (TLS)
// on 127.0.0.1:443, nothing on 127.0.0.2. The owner drops the run inside its report (ASan
// watches).
#include <gtest/gtest.h>

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "JCdaRunTestUtil.h"
#include "JCdaVerifyCoordinator.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Initialised before main, so everything the tests open later belongs to the new namespace, where
// port 443 cannot clash with a server on the host.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// Owns one verify run and listens to it. Unlike a start-up run it gets no spec store and no ports:
// each test must call setAddress and setSpec before start, and the spec brings its own port.
struct RunOwner : public ICdaVerifyListener {
    RunOwner(vrtest::CdaRunEnv& env, const std::vector<JAddressPtr>& addresses) {
        if (!addresses.empty()) targets.addAddresses(addresses);
        EXPECT_EQ(VrError::eNoError, JCdaVerifyCoordinator::create(run).getCode());
        vrtest::wireCdaRun(run, this, targets, env);
        run->setSpecCompiler(env.https->getSpecCompiler());
    }
    // Called from inside the run, which loses its owner here. The recorded pointer keeps the
    // reported address alive for the checks; run is null from then on.
    void verifyCdaFinished(const JAddressPtr& address) override {
        reported.push_back(address);
        run.reset();
    }
    // Shared with the run, whose start moves the cursor and clears marks in this very list.
    // Declared before run so that it is destroyed after it.
    TargetAddressList targets;
    JCdaVerifyCoordinatorPtr run;
    std::vector<JAddressPtr> reported;
};

// A spec that reaches nginx with no proxy: HTTPS straight to port 443. Each call makes a new
// object, so tests can tell specs apart by pointer.
JConnectionSpecPtr directSpec(vruint8 byName) {
    JConnectionSpecPtr spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eDirect;
    spec->protocol = JProtocolId::eHttps;
    spec->targetPort = 443;
    spec->byName = byName;
    spec->priority = ProxyPriority(300, 1);
    return spec;
}

class JCdaVerifyCoordinatorTest : public vrtest::CdaTest {
protected:
    JCdaVerifyCoordinatorTest() : vrtest::CdaTest(false, vrtest::noNames, vrtest::releaseNothing) {}
    // Failure is reported as an address object with no host and IPv4 0; a null pointer does not
    // count as empty.
    static bool isEmpty(const JAddressPtr& a) { return a && a->getHostName().length() == 0 && a->getIpv4() == 0; }
};

}  // namespace

// The address reported is the very object given; the copy (byName forced on) is what is
// published; the cursor moved onto that address with every mark cleared.
TEST_F(JCdaVerifyCoordinatorTest, VerifiedReportsItsOwnAddressAndPublishesTheCopy) {
    vrtest::LogCapture log;
    JAddressPtr refused = vrtest::cdaTarget("", "127.0.0.2");
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    RunOwner owner(*env, {refused, nginx});
    JAddressPtr taken;
    std::shared_ptr<VrMemBlock> key;
    // Taking an address marks it used. Both are taken here, so the cleared marks checked after
    // start can only be the work of start.
    ASSERT_TRUE(owner.targets.takeCurrentAddress(taken, key));
    owner.targets.selectNextAddress(true);
    ASSERT_TRUE(owner.targets.takeCurrentAddress(taken, key));

    JConnectionSpecPtr copy = directSpec(1);
    JSpecExtraPtr extra = std::make_shared<JSpecExtra>();
    JAddressPtr failedOn = vrtest::cdaTarget("localhost", "127.0.0.1");  // same host text, own object
    owner.run->setAddress(failedOn);
    owner.run->setSpec(copy, extra);
    owner.run->start(&scheduler, 180000);
    // Starts from 9, a position this list does not have, so the values checked below must have
    // been written by getCursor.
    size_t entry = 9, index = 9;
    owner.targets.getCursor(entry, index);
    EXPECT_EQ(0u, entry);
    // Both addresses went in with one addAddresses call and form entry 0, where nginx is second,
    // hence index 1. No pass has run yet, so start itself moves the cursor, finding the place by
    // the address's content, as failedOn is not the object in the list.
    EXPECT_EQ(1u, index);
    EXPECT_FALSE(owner.targets.isUsed(0, 0));
    EXPECT_FALSE(owner.targets.isUsed(0, 1));
    EXPECT_TRUE(log.startsWith(1, "Started CDA Verify, address = "));
    EXPECT_TRUE(log.contains(1, ", allotted time = 180000ms"));
    ASSERT_TRUE(runUntil([&] { return !owner.reported.empty(); }));
    ASSERT_EQ(1u, owner.reported.size());
    // The pointer must be that of failedOn and not of the equal address in the list: the caller
    // gets back what it handed in.
    EXPECT_EQ(failedOn.get(), owner.reported[0].get());
    ASSERT_EQ(1u, env->results.getEntries().size());
    EXPECT_EQ(copy.get(), env->results.getEntries()[0].spec.get());
    EXPECT_EQ(extra.get(), env->results.getEntries()[0].extra.get());
    EXPECT_EQ(1, env->results.getEntries()[0].spec->byName);
}

TEST_F(JCdaVerifyCoordinatorTest, FailureReportsAnEmptyAddressAndPublishesNothing) {
    JAddressPtr refused = vrtest::cdaTarget("", "127.0.0.2");
    RunOwner owner(*env, {refused});
    owner.run->setAddress(refused);
    owner.run->setSpec(directSpec(0), std::make_shared<JSpecExtra>());
    owner.run->start(&scheduler, 180000);
    ASSERT_TRUE(runUntil([&] { return !owner.reported.empty(); }));
    ASSERT_EQ(1u, owner.reported.size());
    EXPECT_TRUE(isEmpty(owner.reported[0]));
    EXPECT_TRUE(env->results.getEntries().empty());
}

// No entry holds the address: the list stays as it was and the verify still runs.
TEST_F(JCdaVerifyCoordinatorTest, AddressNoLongerInTheList) {
    JAddressPtr refused = vrtest::cdaTarget("", "127.0.0.2");
    RunOwner owner(*env, {refused});
    JAddressPtr taken;
    std::shared_ptr<VrMemBlock> key;
    // Marks the only address as used. The mark is still there after start, which shows that the
    // list was left alone; a matching address would have cleared it.
    ASSERT_TRUE(owner.targets.takeCurrentAddress(taken, key));
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    owner.run->setAddress(nginx);
    owner.run->setSpec(directSpec(0), std::make_shared<JSpecExtra>());
    owner.run->start(&scheduler, 180000);
    EXPECT_TRUE(owner.targets.isUsed(0, 0));
    ASSERT_TRUE(runUntil([&] { return !owner.reported.empty(); }));
    // Success does not depend on the list: the run connects to the address from setAddress and
    // reports that same object.
    EXPECT_EQ(nginx.get(), owner.reported[0].get());
    EXPECT_EQ(1u, env->results.getEntries().size());
}

TEST_F(JCdaVerifyCoordinatorTest, CancelTellsNobody) {
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    RunOwner owner(*env, {nginx});
    owner.run->setAddress(nginx);
    owner.run->setSpec(directSpec(0), std::make_shared<JSpecExtra>());
    owner.run->start(&scheduler, 180000);
    // The target is nginx, which would verify if the run went on, so the empty results below show
    // that cancel stopped the attempt itself and not just the report.
    owner.run->cancel();
    settle(40);
    // Moves past the whole allotted time, so that a timer still armed after cancel would fire and
    // be noticed.
    advance(180000);
    settle();
    EXPECT_TRUE(owner.reported.empty());
    EXPECT_TRUE(env->results.getEntries().empty());
}
