// The bandwidth stream against a manager that grants from its own thread: what it registers,
// how grants become throttle allowances on the scheduler thread, and that stop and failures
// leave no registration behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "HttpBandwidthStream.h"
#include "HttpBandwidthTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsRequestHost.h"
#include "JManualClockTestUtil.h"
#include "JScheduler.h"
#include "JStreamThrottle.h"
#include "VrSyncTestUtil.h"

using comm::http::HttpBandwidthStream;
using comm::http::HttpBandwidthStreamFactory;
using comm::http::IHttpBandwidthStreamPtr;
using vrtest::RecordingThrottleControl;
using vrtest::TestBandwidthManager;

namespace {

// Both upper limits of each registration are expected to be this value, the largest signed 32-bit
// number.
const vruint32 kMax = 2147483647;

// Joins a stream to a test manager, a scheduler and two recording throttles, but leaves start() to
// the test. The throttles have default initializers, so they already exist when the constructor
// body passes them to the stream.
struct Rig {
    Rig() : manager(std::make_shared<TestBandwidthManager>()) {
        // The three numbers differ so that a mix-up would show in a registration: 11 goes into
        // both, 22 into the read one and 33 into the write one.
        factory = std::make_shared<HttpBandwidthStreamFactory>(manager, 11, 22, 33);
        // A constructor can't use the ASSERT macros, which return from the function on failure.
        EXPECT_EQ(VrError::eNoError, factory->createStream(&scheduler, stream).getCode());
        stream->setWriteThrottle(writeThrottle);
        stream->setReadThrottle(readThrottle);
    }
    // Members are destroyed in reverse order, which would let go of the throttles before the
    // stream. Resetting it here drops the stream while everything it was wired to is still held.
    ~Rig() { stream.reset(); }
    // Lets the manager's thread make its grants, then runs the scheduler once.
    void settle() {
        // The flush has to come first: a grant is made on the manager's thread, and a scheduler
        // run before it would find nothing to apply.
        manager->flush();
        scheduler.runOnce(0);
    }

    // Declared first and so destroyed last, after the stream and the manager.
    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<TestBandwidthManager> manager;
    std::shared_ptr<HttpBandwidthStreamFactory> factory;
    IHttpBandwidthStreamPtr stream;
    std::shared_ptr<RecordingThrottleControl> writeThrottle = std::make_shared<RecordingThrottleControl>();
    std::shared_ptr<RecordingThrottleControl> readThrottle = std::make_shared<RecordingThrottleControl>();
};

// Direction 0 is the write side and 1 the read side. The id must not be 0.
void expectRequest(const TestBandwidthManager::Registration& r, vruint32 direction, vruint32 value) {
    EXPECT_EQ(0u, r.request.reserved);
    EXPECT_EQ(direction, r.request.direction);
    EXPECT_EQ(11u, r.request.firstValue);
    EXPECT_EQ(value, r.request.directionValue);
    EXPECT_EQ(kMax, r.request.upperLimit1);
    EXPECT_EQ(kMax, r.request.upperLimit2);
    EXPECT_EQ(0u, r.request.tail);
    EXPECT_NE(0u, r.id);
}

TEST(HttpBandwidthStream, StartRegistersWriteThenReadAndStopUnregistersBoth) {
    Rig rig;
    ASSERT_FALSE(rig.stream->isStarted());
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    EXPECT_TRUE(rig.stream->isStarted());
    std::vector<TestBandwidthManager::Registration> regs = rig.manager->registrations();
    ASSERT_EQ(2u, regs.size());
    expectRequest(regs[0], 0, 33);
    expectRequest(regs[1], 1, 22);
    // Two listeners, each a remote-call object with an id of its own.
    ASSERT_TRUE(regs[0].listener && regs[1].listener);
    EXPECT_NE(regs[0].listener, regs[1].listener);
    // The ids lie below -1, so -1 itself does not pass either.
    EXPECT_LT(regs[0].listener->getObjectId(), -1);
    EXPECT_NE(regs[0].listener->getObjectId(), regs[1].listener->getObjectId());
    EXPECT_EQ(VrStatus::eYes, regs[0].listener->isLocalObject());

    rig.stream->stop();
    EXPECT_FALSE(rig.stream->isStarted());
    // The registrations are given back in the order they were made, write before read.
    EXPECT_EQ((std::vector<vruint32>{regs[0].id, regs[1].id}), rig.manager->unregistered());
    // A second stop has nothing left to give back.
    rig.stream->stop();
    // Two registrations and two unregistrations; the second stop adds no call.
    EXPECT_EQ(4, rig.manager->calls());
}

TEST(HttpBandwidthStream, StopWithoutStartMakesNoManagerCall) {
    Rig rig;
    rig.stream->stop();
    EXPECT_EQ(0, rig.manager->calls());
    EXPECT_FALSE(rig.stream->isStarted());
}

// A grant counts kilobits and a throttle counts bytes, so the factor is 1000 / 8 = 125: a grant of
// 8 gives 1000 and one of 2000 gives 250000.
TEST(HttpBandwidthStream, GrantInKilobitsBecomesBytesOnTheSchedulerThread) {
    Rig rig;
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    rig.manager->grant(0, 8);
    rig.manager->flush();
    // Nothing reaches the throttle until the scheduler runs the notify task.
    EXPECT_TRUE(rig.writeThrottle->grants.empty());
    rig.scheduler.runOnce(0);
    EXPECT_EQ((std::vector<uint64_t>{1000}), rig.writeThrottle->grants);
    EXPECT_TRUE(rig.readThrottle->grants.empty());
    // The manager's call into the listener reports success by itself; it does not depend on the
    // throttle.
    EXPECT_EQ((std::vector<VrResultCode>{VrError::eNoError}), rig.manager->grantResults());

    // The task re-arms itself: a later grant to the read side lands there.
    rig.manager->grant(1, 2000);
    rig.settle();
    EXPECT_EQ((std::vector<uint64_t>{250000}), rig.readThrottle->grants);
    // Still one entry: the read grant did not cause the write side to be applied again.
    EXPECT_EQ(1u, rig.writeThrottle->grants.size());
}

// Both grants arrive before the scheduler runs, so only the later one counts: 16 * 125 = 2000,
// with no 1000 before it.
TEST(HttpBandwidthStream, GrantsBeforeTheSchedulerRunsGiveOneUpdateWithTheLast) {
    Rig rig;
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    rig.manager->grant(0, 8);
    rig.manager->grant(0, 16);
    rig.settle();
    // A second run would bring out an update left pending by the first grant.
    rig.scheduler.runOnce(0);
    EXPECT_EQ((std::vector<uint64_t>{2000}), rig.writeThrottle->grants);
}

// The first grant shows that the path to the throttle works, so the missing 64 * 125 = 8000
// afterwards is due to stop.
TEST(HttpBandwidthStream, GrantsAfterStopReachNoThrottle) {
    Rig rig;
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    rig.manager->grant(0, 8);
    rig.settle();
    rig.stream->stop();
    // The test manager can still call the listener after it was unregistered, which stands for a
    // grant that crosses with stop.
    rig.manager->grant(0, 64);
    rig.settle();
    EXPECT_EQ((std::vector<uint64_t>{1000}), rig.writeThrottle->grants);
}

// The write side is already registered when the read side is refused. start() must undo it, or the
// manager would keep a share for a stream that does not count as started.
TEST(HttpBandwidthStream, RefusedReadRegistrationGivesTheWriteOneBack) {
    Rig rig;
    // Counts from 1, so the second registration, the read one, is refused. Only that call fails,
    // and the next start succeeds.
    rig.manager->failRegistration = 2;
    VrResult r = rig.stream->start();
    EXPECT_EQ(VrError::eBusy, r.getCode());
    // The returned error keeps the manager's code and text and adds text of its own, so both parts
    // are searched for in the message.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    EXPECT_NE(nullptr, strstr(r.getMessage(), "manager refuses"));
    EXPECT_FALSE(rig.stream->isStarted());
    EXPECT_TRUE(rig.manager->live().empty());

    // The next start (the host's, before its next request) holds exactly one pair.
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    EXPECT_EQ(2u, rig.manager->live().size());
    rig.stream->stop();
    EXPECT_TRUE(rig.manager->live().empty());
}

TEST(HttpBandwidthStream, RefusedWriteRegistrationIsReturnedWrapped) {
    Rig rig;
    rig.manager->failRegistration = 1;
    VrResult r = rig.stream->start();
    EXPECT_EQ(VrError::eBusy, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    EXPECT_NE(nullptr, strstr(r.getMessage(), "manager refuses"));
    // One call only: after the refused write side, the read side is not tried and there is nothing
    // to unregister.
    EXPECT_EQ(1, rig.manager->calls());
    EXPECT_FALSE(rig.stream->isStarted());
}

TEST(HttpBandwidthStream, DroppedWhileStartedUnregistersAndLateGrantsAreHarmless) {
    Rig rig;
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    std::vector<TestBandwidthManager::Registration> regs = rig.manager->registrations();
    // Dropping the last reference takes the place of stop() here and must leave no live
    // registration.
    rig.stream.reset();
    EXPECT_TRUE(rig.manager->live().empty());
    // The manager still holds the listeners; a grant in flight finds no throttle to change.
    rig.manager->grant(0, 8);
    rig.settle();
    EXPECT_TRUE(rig.writeThrottle->grants.empty());
    // The late grant is still answered with success, so the manager sees no error from a stream
    // that is gone.
    EXPECT_EQ((std::vector<VrResultCode>{VrError::eNoError}), rig.manager->grantResults());
}

TEST(HttpBandwidthStream, ThrottleGrantIsATotalForARealThrottle) {
    Rig rig;
    std::shared_ptr<sockets::jscheduler::JStreamThrottle> throttle =
        std::make_shared<sockets::jscheduler::JStreamThrottle>();
    ASSERT_EQ(VrError::eNoError, throttle->start(&rig.scheduler).getCode());
    // Replaces the recording throttle of the rig, and does so before start, so the first grant
    // already goes to the real one.
    rig.stream->setWriteThrottle(throttle);
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    rig.manager->grant(0, 8);
    rig.settle();
    EXPECT_EQ(1000u, throttle->getGrant());
    // Uses up the whole total of 8 * 125 = 1000 bytes, after which the throttle must block.
    throttle->consume(1000);
    EXPECT_FALSE(throttle->canTransfer());
    rig.stream->stop();
    throttle->stop();
}

// A request host with the session's bandwidth factory, on the manual clock: its stream
// registers at once, grants reach its throttles, and an idle connection gives its share back.
class BandwidthHost : public vrtest::ManualClockTest {
protected:
    BandwidthHost() : vrtest::ManualClockTest(5000) {}
    // The host factory is a local and is gone when this returns, so the host has to work without
    // it. If creation failed or made another type, the cast gives null, which is why the tests
    // assert the host before using it.
    std::shared_ptr<comm::http::HttpsRequestHost> makeHost() {
        comm::http::HttpsManagedHostFactory hosts(std::make_shared<HttpBandwidthStreamFactory>(manager, 11, 22, 33));
        comm::http::IHttpsManagedHostPtr made;
        EXPECT_EQ(VrError::eNoError, hosts.createHost(&scheduler, listener, made).getCode());
        return std::dynamic_pointer_cast<comm::http::HttpsRequestHost>(made);
    }
    std::shared_ptr<TestBandwidthManager> manager = std::make_shared<TestBandwidthManager>();
    std::shared_ptr<vrtest::RecordingHostListener> listener = std::make_shared<vrtest::RecordingHostListener>();
};

TEST_F(BandwidthHost, IdleConnectionUnregistersAndReopensItsThrottlesForGood) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    std::vector<TestBandwidthManager::Registration> regs = manager->registrations();
    ASSERT_EQ(2u, regs.size());
    expectRequest(regs[0], 0, 33);
    expectRequest(regs[1], 1, 22);
    // Registering alone does not limit anything: the throttle stays open until the first grant is
    // applied.
    EXPECT_EQ(comm::http::HttpsRequestHost::kOpenGrant, host->getWriteThrottle()->getGrant());

    manager->grant(0, 8);
    manager->grant(1, 16);
    manager->flush();
    scheduler.runOnce(0);
    EXPECT_EQ(1000u, host->getWriteThrottle()->getGrant());
    EXPECT_EQ(2000u, host->getReadThrottle()->getGrant());

    host->park();
    // Tests the edge of the idle limit: nothing happens at 14999 after park, and both
    // registrations are given back at 15000.
    advance(14999);
    EXPECT_TRUE(manager->unregistered().empty());
    advance(1);
    EXPECT_EQ((std::vector<vruint32>{regs[0].id, regs[1].id}), manager->unregistered());
    for (const auto& throttle : {host->getWriteThrottle(), host->getReadThrottle()}) {
        EXPECT_EQ(comm::http::HttpsRequestHost::kOpenGrant, throttle->getGrant());
        // Nothing restarts the count on a pooled connection: an open throttle must never run dry.
        throttle->consume(3ull * 1024 * 1024 * 1024);
        EXPECT_TRUE(throttle->canTransfer());
        size_t granted = 0;
        // The full 65536 bytes asked for must be allowed, even after that much was consumed.
        EXPECT_EQ(65536u, throttle->getAllowance(65536, granted));
    }
    // A grant that was under way when the share ended changes nothing.
    manager->grant(0, 8);
    manager->flush();
    scheduler.runOnce(0);
    EXPECT_EQ(comm::http::HttpsRequestHost::kOpenGrant, host->getWriteThrottle()->getGrant());

    host->close();
    // Closing after the idle limit must not give the same registrations back twice, so the total
    // stays at two registrations and two unregistrations.
    EXPECT_EQ(2u, manager->unregistered().size());
    EXPECT_EQ(4, manager->calls());
}

// Unlike the idle case, close gives both registrations back at once, without the clock moving.
TEST_F(BandwidthHost, CloseUnregistersBoth) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    std::vector<TestBandwidthManager::Registration> regs = manager->registrations();
    ASSERT_EQ(2u, regs.size());
    host->close();
    EXPECT_EQ((std::vector<vruint32>{regs[0].id, regs[1].id}), manager->unregistered());
    EXPECT_TRUE(manager->live().empty());
}

// Grants stream in on the manager's thread while the scheduler thread applies them: the
// throttle ends at the last rate.
TEST(HttpBandwidthStream, ManyGrantsFromTheManagerThreadWhileTheSchedulerRuns) {
    Rig rig;
    ASSERT_EQ(VrError::eNoError, rig.stream->start().getCode());
    const vruint32 kLast = 400;
    for (vruint32 rate = 1; rate <= kLast; ++rate) {
        rig.manager->grant(0, rate);
        rig.manager->grant(1, rate * 2);
        // There is no flush here on purpose for the race: a run may find no grant, one or several.
        // Grants can merge, so the number of updates is not fixed and only the last value and the
        // order are checked.
        rig.scheduler.runOnce(0);
    }
    // The last grants may still be on their way when the loop ends, so the scheduler keeps running
    // until both sides arrive. The write side ends at 400 * 125 = 50000; the read side was granted
    // twice the rate and ends at 400 * 250 = 100000.
    ASSERT_TRUE(vrsynctest::waitUntil([&]() {
        rig.scheduler.runOnce(1);
        return !rig.writeThrottle->grants.empty() && rig.writeThrottle->grants.back() == kLast * 125 &&
               !rig.readThrottle->grants.empty() && rig.readThrottle->grants.back() == kLast * 250;
    }));
    rig.manager->flush();
    // The granted rates only rise, so a drop would mean that an older grant was applied after a
    // newer one. Equal neighbours are accepted.
    for (size_t i = 1; i < rig.writeThrottle->grants.size(); ++i)
        EXPECT_LE(rig.writeThrottle->grants[i - 1], rig.writeThrottle->grants[i]);
}

}  // namespace
