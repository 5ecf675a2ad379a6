// The request host's own rules on the scheduler tests' manual clock, over a connection the test
// hands it as its provider would: idle expiry and the idle connection's bandwidth share, the
// throttles a bandwidth factory brings, a connect that cannot start, and a closed host that
// ignores whatever comes late.
#include <gtest/gtest.h>

#include <unistd.h>

#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsRequestHost.h"
#include "JManualClockTestUtil.h"
#include "JSocketTestPeer.h"

using namespace vrtest;
using comm::http::HttpsManagedHostFactory;
using comm::http::HttpsRequestHost;
using comm::http::IHttpsManagedHostPtr;

namespace {

// A provider that starts nothing: it answers the code it was given and keeps the connect's
// listener, so the test can deliver a result (or a late one) itself.
struct StandInProvider : sockets::jinet::IHttpsSocketProvider {
    struct Handle : sockets::jinet::ISocketConnector {
        // Counts every call, so a test can tell one cancel from two. The provider keeps the handle
        // too, and the count can still be read after the host has dropped it.
        void cancel() override { ++cancels; }
        int cancels = 0;
    };
    VrResultCode connectToServer(sockets::jscheduler::IScheduler*, vruint32 timeoutMs,
                                 const sockets::jinet::ISocketConnectListenerPtr& l,
                                 sockets::jinet::ISocketConnectorPtr& out, vrint32 index) override {
        // Noted before the answer is looked at, so a refused connect also leaves its arguments
        // behind.
        askedTimeout = timeoutMs;
        askedIndex = index;
        // A refusal hands out neither a connector nor keeps the listener, as with a connect that
        // never began. With answer at 2016 this branch is taken, and the host has to report the
        // failure from the return code alone.
        if (answer >= VrError::eSomeError) return answer;
        listener = l;
        out = handle;
        return answer;
    }
    VrResultCode answer = VrError::eNoError;
    vruint32 askedTimeout = 0;
    vrint32 askedIndex = 0;
    sockets::jinet::ISocketConnectListenerPtr listener;
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();
};

// Records what the host does with its bandwidth stream.
struct RecordingBandwidth : comm::http::IHttpBandwidthStream, comm::http::IHttpBandwidthStreamFactory {
    void setWriteThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& t) override { write = t; }
    void setReadThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& t) override { read = t; }
    VrResult start() override {
        ++starts;
        started = true;
        return VrResult(startAnswer);
    }
    void stop() override {
        ++stops;
        started = false;
    }
    bool isStarted() override { return started; }
    VrResult createStream(sockets::jscheduler::IScheduler*, comm::http::IHttpBandwidthStreamPtr& out) override {
        if (createAnswer != VrError::eNoError) return VrResult(createAnswer);
        // Shares ownership with the recording object but points at its stream side, so the host
        // and the test look at the same counters. The test must set self first, or the pointer
        // would keep nothing alive.
        out = std::shared_ptr<comm::http::IHttpBandwidthStream>(self.lock(), this);
        return VrResult(VrError::eNoError);
    }
    // Weak, because an object holding a shared pointer to itself would never be freed.
    std::weak_ptr<RecordingBandwidth> self;
    std::shared_ptr<sockets::jscheduler::IStreamThrottleControl> write, read;
    int starts = 0, stops = 0;
    bool started = false;
    // Two separate points of failure: making the stream, and starting it once made.
    VrResultCode startAnswer = VrError::eNoError, createAnswer = VrError::eNoError;
};

// Hosts on a clock that moves only when a test advances it, so limits of minutes are checked to
// the millisecond without waiting. Socket events are real and need scheduler turns instead.
class HostClock : public ManualClockTest {
protected:
    HostClock() : ManualClockTest(1000) {}

    // Goes through the factory, as a manager would, then casts to the concrete host to reach its
    // socket, throttles and request. Tests that expect creation to fail call the factory
    // themselves, since this helper demands 2000.
    std::shared_ptr<HttpsRequestHost> makeHost(const comm::http::IHttpBandwidthStreamFactoryPtr& bandwidth = NULL) {
        IHttpsManagedHostPtr made;
        HttpsManagedHostFactory factory(bandwidth);
        EXPECT_EQ(2000, factory.createHost(&scheduler, listener, made).getCode());
        return std::dynamic_pointer_cast<HttpsRequestHost>(made);
    }
    // Connected as its provider would report it.
    void connect(const std::shared_ptr<HttpsRequestHost>& host) {
        // The host's connect leaves its listener with the provider, and the test then reports
        // success through it with one end of the socket pair. The listener is dropped afterwards,
        // as the connect is over.
        host->connect(provider);
        ASSERT_TRUE(provider->listener);
        provider->listener->handleSocketConnected(pair.socket, 0);
        provider->listener.reset();
    }

    std::shared_ptr<RecordingHostListener> listener = std::make_shared<RecordingHostListener>();
    std::shared_ptr<StandInProvider> provider = std::make_shared<StandInProvider>();
    SocketPair pair;
};

}  // namespace

TEST(HttpsRequestHostNames, MethodCodesAndRequestTargets) {
    const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS", "GET", "GET"};
    // Codes 0 to 6 have names of their own; 7, 8 and the largest value fall back to GET.
    for (vruint32 code = 0; code < 9; ++code) EXPECT_STREQ(methods[code], HttpsRequestHost::methodName(code)) << code;
    EXPECT_STREQ("GET", HttpsRequestHost::methodName(0xFFFFFFFFu));
    // The target is cut at the first '#', then blanks and control characters are escaped: "/a?q=1
    // 2#f#g" becomes "/a?q=1 2" and then "/a?q=1%202". Escaping CR and LF keeps a URI from
    // breaking the request line, and an empty result becomes "/" because the line needs a target.
    struct {
        const char* uri;
        const char* sent;
    } targets[] = {
        {"/a b\tc", "/a%20b%09c"},
        {"/%41", "/%41"},
        {"/a#frag", "/a"},
        {"/a?q=1 2#f#g", "/a?q=1%202"},
        {"/l\nf\rcr", "/l%0Af%0Dcr"},
        {"#only", "/"},
        {"", "/"},
        {"/", "/"},
    };
    for (auto& t : targets) EXPECT_STREQ(t.sent, HttpsRequestHost::requestTarget(t.uri).c_str()) << t.uri;
}

TEST_F(HostClock, ConnectAsksForAnyAddressWithinThirtySeconds) {
    auto host = makeHost();
    connect(host);
    EXPECT_EQ(30000u, provider->askedTimeout);
    EXPECT_EQ(-1, provider->askedIndex);
    EXPECT_EQ(std::vector<std::string>{"connected"}, listener->reports);
    EXPECT_EQ(pair.socket, host->getSocket());
}

TEST_F(HostClock, ConnectThatCannotStartIsReportedAtOnce) {
    auto host = makeHost();
    provider->answer = 2016;
    host->connect(provider);
    // No scheduler turn has run, so the report came from within connect itself.
    ASSERT_EQ(std::vector<std::string>{"connectFailed"}, listener->reports);
    EXPECT_EQ(2016, listener->connectFailure.getCode());
    EXPECT_STREQ("Failed to initiate HTTPS connection", listener->connectFailure.getMessage());
}

TEST_F(HostClock, ConnectFailureCarriesTheProvidersCode) {
    auto host = makeHost();
    host->connect(provider);
    // The listener is called directly, since the connect helper would report success.
    provider->listener->handleSocketConnectFailed(4002);
    ASSERT_EQ(std::vector<std::string>{"connectFailed"}, listener->reports);
    EXPECT_EQ(4002, listener->connectFailure.getCode());
    EXPECT_STREQ("HTTPS connect failed", listener->connectFailure.getMessage());
}

TEST_F(HostClock, IdleHostExpiresAfterFifteenMinutes) {
    auto host = makeHost();
    connect(host);
    host->park();
    // One millisecond short of 900000, which is fifteen minutes; the next step reaches the limit
    // exactly.
    advance(899999);
    EXPECT_EQ("connected", listener->last());
    advance(1);
    EXPECT_EQ("expired", listener->last());
    EXPECT_FALSE(host->getSocket());
    // A second full period brings nothing new: the reports stay at "connected" and "expired".
    advance(900000);
    EXPECT_EQ(2u, listener->reports.size());
}

TEST_F(HostClock, UnparkedHostDoesNotExpire) {
    auto host = makeHost();
    connect(host);
    host->park();
    advance(600000);
    // Parking again starts a full new period. Parked at 0 and again at 600000, the host would
    // expire at 1500000; the next step goes to 1499999, well past the old limit of 900000, and the
    // last unpark stops the timer for good.
    host->unpark();
    host->park();
    advance(899999);
    host->unpark();
    advance(900000);
    EXPECT_EQ(std::vector<std::string>{"connected"}, listener->reports);
}

TEST_F(HostClock, IdleHostWhoseServerClosesExpiresOnce) {
    auto host = makeHost();
    connect(host);
    host->park();
    ::close(pair.far);
    // Marks the far end as closed, so the pair does not hold on to a descriptor number that may be
    // reused.
    pair.far = -1;
    // The clock is not advanced here, so the expiry comes from the closed socket and not from the
    // idle timer.
    for (int i = 0; i < 200 && listener->last() != "expired"; ++i) scheduler.runOnce(20);
    EXPECT_EQ((std::vector<std::string>{"connected", "expired"}), listener->reports);
    // The idle timer must have gone with the connection, or it would report a second expiry now.
    advance(900000);
    EXPECT_EQ(2u, listener->reports.size());
}

TEST_F(HostClock, WithoutBandwidthFactoryNoThrottle) {
    auto host = makeHost();
    connect(host);
    EXPECT_FALSE(host->getWriteThrottle());
    EXPECT_FALSE(host->getReadThrottle());
    EXPECT_FALSE(pair.socket->getWriteThrottle());
    EXPECT_FALSE(pair.socket->getReadThrottle());
}

TEST_F(HostClock, BandwidthStreamOwnsTheThrottlesUntilTheConnectionIdles) {
    auto bandwidth = std::make_shared<RecordingBandwidth>();
    bandwidth->self = bandwidth;
    auto host = makeHost(bandwidth);
    ASSERT_TRUE(host);
    // The throttles exist, and the stream has them and is started, before there is a connection;
    // connecting then puts the same two objects on the socket.
    ASSERT_TRUE(host->getWriteThrottle());
    EXPECT_EQ(host->getWriteThrottle(), bandwidth->write);
    EXPECT_EQ(host->getReadThrottle(), bandwidth->read);
    EXPECT_EQ(HttpsRequestHost::kOpenGrant, host->getWriteThrottle()->getGrant());
    EXPECT_EQ(1, bandwidth->starts);
    connect(host);
    EXPECT_EQ(host->getWriteThrottle(), pair.socket->getWriteThrottle());
    EXPECT_EQ(host->getReadThrottle(), pair.socket->getReadThrottle());
    host->park();
    // Small grants, as a stream sharing out bandwidth might leave them, so that the reset below
    // can be seen.
    host->getWriteThrottle()->setGrant(10);
    host->getReadThrottle()->setGrant(20);
    // After 15000 ms parked the host stops its stream and opens both grants again. Without the
    // reset the connection would keep its last share, 10 and 20, with no stream left to raise it.
    advance(14999);
    EXPECT_EQ(0, bandwidth->stops);
    advance(1);
    EXPECT_EQ(1, bandwidth->stops);
    EXPECT_EQ(HttpsRequestHost::kOpenGrant, host->getWriteThrottle()->getGrant());
    EXPECT_EQ(HttpsRequestHost::kOpenGrant, host->getReadThrottle()->getGrant());
}

TEST_F(HostClock, FailingBandwidthStreamMeansNoHost) {
    // The first round fails in createStream, the second in start; in both the factory passes the
    // code on and leaves the host pointer empty.
    for (int failing = 0; failing < 2; ++failing) {
        auto bandwidth = std::make_shared<RecordingBandwidth>();
        bandwidth->self = bandwidth;
        (failing ? bandwidth->startAnswer : bandwidth->createAnswer) = 2004;
        HttpsManagedHostFactory factory(bandwidth);
        IHttpsManagedHostPtr made;
        VrResult r = factory.createHost(&scheduler, listener, made);
        EXPECT_EQ(2004, r.getCode()) << failing;
        EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << failing;
        EXPECT_FALSE(made) << failing;
    }
}

TEST_F(HostClock, ClosedHostIgnoresLateResultsEventsAndTimers) {
    // A late connect result.
    auto connecting = makeHost();
    connecting->connect(provider);
    // A copy of its own, because the second host's connect below replaces the one the provider
    // holds.
    auto late = provider->listener;
    connecting->close();
    EXPECT_EQ(1, provider->handle->cancels);
    late->handleSocketConnected(pair.socket, 0);
    late->handleSocketConnectFailed(4002);
    EXPECT_FALSE(connecting->getSocket());

    // Engine reports and timers of a parked, then closed host.
    auto parked = makeHost();
    connect(parked);
    // Removes "connected", so that any entry found at the end came after this point.
    listener->reports.clear();
    parked->park();
    parked->close();
    // All three ways an exchange can end, then a park, each on a closed host: none may report, and
    // the park may not start an idle timer that the 900000 ms below would set off.
    parked->onCoordCompleted();
    parked->onCoordFailed(VrResult(2010));
    parked->onCoordTimedOut();
    parked->park();
    ::close(pair.far);
    pair.far = -1;
    advance(900000);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(10);
    EXPECT_TRUE(listener->reports.empty());
    EXPECT_TRUE(parked->isClosed());
}

TEST_F(HostClock, CloseAbortsTheRunningRequestSilently) {
    auto host = makeHost();
    connect(host);
    listener->reports.clear();
    auto exchangeListener = std::make_shared<RecordingExchangeListener>();
    comm::http::HttpRequestInfo info;
    info.host = "localhost";
    info.uri = "/slow";
    auto request = std::make_shared<comm::http::HttpsExchangeRequest>(info, nullptr, 15000, nullptr, exchangeListener);
    host->unpark();
    host->assignRequest(request);
    EXPECT_EQ(request, host->getRequest());
    host->close();
    EXPECT_FALSE(host->getRequest());
    // A notification could be queued rather than made at once, so a few turns pass before the
    // silence is checked.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(10);
    EXPECT_TRUE(listener->reports.empty());
    EXPECT_EQ(0, exchangeListener->count());
}

TEST_F(HostClock, CancelConnectStopsTheRunningConnect) {
    auto host = makeHost();
    host->connect(provider);
    host->cancelConnect();
    // The second call must not reach the connector again, so the count stays at one.
    host->cancelConnect();
    EXPECT_EQ(1, provider->handle->cancels);
}

namespace {

// Takes the socket like a working factory but never makes a coordinator, which leaves the host
// with a request it cannot run.
struct NoCoordinators : comm::http::IHttpsCoordinatorFactory {
    void setSocket(const std::shared_ptr<sockets::jscheduler::JSocket>& s) override { socket = s; }
    comm::http::IHttpsCoordinatorPtr createCoordinator(const sockets::jhttp::JHttpRequest&, const VrString&,
                                                       sockets::jhttp::IHttpCoordListener*,
                                                       sockets::jhttp::IHttpBodyListener*) override {
        ++asked;
        return NULL;
    }
    std::shared_ptr<sockets::jscheduler::JSocket> socket;
    int asked = 0;
};

}  // namespace

TEST_F(HostClock, NoCoordinatorFailsTheRequestAndClosesTheHost) {
    auto coordinators = std::make_shared<NoCoordinators>();
    // The managed factory takes only a bandwidth factory, so the host is built directly to bring
    // in these coordinators, and init must then be called by hand before it is used.
    auto host = std::make_shared<HttpsRequestHost>(&scheduler, listener, coordinators, nullptr);
    ASSERT_EQ(2000, host->init().getCode());
    connect(host);
    EXPECT_EQ(pair.socket, coordinators->socket);
    host->park();
    auto exchangeListener = std::make_shared<RecordingExchangeListener>();
    comm::http::HttpRequestInfo info;
    info.uri = "/";
    host->unpark();
    host->assignRequest(
        std::make_shared<comm::http::HttpsExchangeRequest>(info, nullptr, 15000, nullptr, exchangeListener));
    EXPECT_EQ(1, coordinators->asked);
    // The host's report comes at once and is "closed", not "released": a host that could not start
    // a request does not go back for reuse.
    EXPECT_EQ((std::vector<std::string>{"connected", "closed"}), listener->reports);
    EXPECT_FALSE(host->getRequest());
    // The failure is told on the scheduler's "Notify" thread.
    for (int i = 0; i < 5000 && exchangeListener->count() == 0; ++i) scheduler.runOnce(1);
    ASSERT_EQ(1, exchangeListener->count());
    EXPECT_EQ(2004, exchangeListener->failure().getCode());
}
