/*
 * Builds a coordinator on a connected socket, sends the request a test describes and gathers what
 * the listener is told. In both exchange types start() creates the coordinator, lets prepare()
 * give it socket, policy and request, sets the listeners and starts it on the scheduler; run()
 * then turns that scheduler until an outcome is reported. The asynchronous one delivers the body
 * through a reader the consumer works on, the synchronous one hands over a finished memory block.
 * run() is of use only after start() has returned true, as it does no more than wait.
 */
#pragma once
// One asynchronous or synchronous data exchange over a given connected socket, driven on the
// test thread's scheduler.
#include <memory>
#include <string>
#include <vector>
#include "JHttp11Policy.h"
#include "JHttpDataCoordinatorBase.h"
#include "JHttpExchangeTestUtil.h"
#include "JHttpPieceServer.h"
#include "JScheduler.h"
#include "JSimpleHttpDataCoordinator.h"

namespace vrtest {

using namespace sockets::jhttp;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocket;
using sockets::jscheduler::JSocketSimpleManager;

// The defaults describe a plain GET without extra headers or body, so a test sets just the fields
// it is about.
struct RequestSpec {
    std::string method = "GET";
    std::string uri = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<sockets::jscheduler::IAsyncSourceReader> body;
    // Goes to the policy in prepare(); fillRequest() does not put it into the request.
    std::string host = "127.0.0.1";
};

inline void fillRequest(JHttpRequest& request, const RequestSpec& spec) {
    request.setMethod(spec.method.c_str());
    request.setUri(spec.uri.c_str());
    request.setVersion("HTTP/1.1");
    // Appended in the given order and without a check for duplicates, so a test can send the same
    // name twice.
    for (auto& h : spec.headers) request.getHeaders().push_back(std::make_pair(VrString(h.first.c_str()), VrString(h.second.c_str())));
    if (spec.body) request.setBody(spec.body);
}

// Puts the coordinator on the socket, with the request `spec` describes and an HTTP/1.1 policy.
inline void prepare(JHttpDataCoordinatorBase& coordinator, const std::shared_ptr<JSocketSimpleManager>& manager,
                    const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, vruint32 ioTimeout) {
    manager->setSocket(socket);
    coordinator.setSocketManager(manager);
    coordinator.setIoTimeout(ioTimeout);
    coordinator.setPolicy(std::make_shared<JHttp11Policy>(spec.host.c_str()));
    fillRequest(coordinator.getRequest(), spec);
}

// Records the stage positions seen from the consumer's callbacks.
class ProgressConsumer : public AsyncConsumer {
public:
    // The position is recorded before the base class acts, so it is the one at the moment of the
    // callback, whatever the base then does with the reader.
    void onBodyResponse(const JHttpResponse& response, IHttpBodyReader& r) override {
        record();
        AsyncConsumer::onBodyResponse(response, r);
    }
    void onBodyDataAvailable() override {
        record();
        AsyncConsumer::onBodyDataAvailable();
    }
    void record() {
        // AsyncExchange::start() sets the host; a consumer used without one just records nothing.
        if (!host) return;
        // An index or count that getStageProgress() left unset would show up as 9.
        vruint32 index = 9, count = 9;
        host->getStageProgress(index, count);
        progress.push_back(std::make_pair(index, count));
    }
    // Not owned: the coordinator must outlive the callbacks that use this pointer.
    JHttpDataCoordinatorBase* host = NULL;
    std::vector<std::pair<vruint32, vruint32>> progress;
};

struct AsyncExchange {
    // Declared first and so destroyed last, after the coordinator that was started with its
    // address.
    JScheduler scheduler;
    std::shared_ptr<JSimpleHttpDataCoordinator> coordinator;
    std::shared_ptr<JSocketSimpleManager> manager = std::make_shared<JSocketSimpleManager>();
    ProgressConsumer consumer;

    bool start(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, vruint32 timeoutMs = 20000,
               vruint32 ioTimeout = 0) {
        // create() supplies the two stages; the factory only decides which coordinator class
        // receives them.
        auto factory = [](const std::shared_ptr<JSimpleHttpPreDataStage>& p, const std::shared_ptr<JHttpStageAsyncReadBody>& b) {
            return std::make_shared<JSimpleHttpDataCoordinator>(p, b);
        };
        if (JSimpleHttpDataCoordinator::create(factory, coordinator).getCode() != VrError::eNoError) return false;
        prepare(*coordinator, manager, socket, spec, ioTimeout);
        // One consumer takes both the reports and the body data, and it is registered before
        // start() so that no callback is missed.
        coordinator->setListener(&consumer);
        coordinator->setBodyListener(&consumer);
        consumer.host = coordinator.get();
        coordinator->start(&scheduler, timeoutMs);
        return true;
    }
    bool run(int limitMs = 30000) {
        // poll() runs each time the condition is checked, which gives a consumer that is holding
        // the body its turn between scheduler steps.
        return runUntil(scheduler, [this]() {
            consumer.poll();
            return consumer.done();
        }, limitMs);
    }
    // Runs a little longer so that late reports would show.
    void settle(int ms) {
        // The condition is never met, so the scheduler runs for the whole time given.
        runUntil(scheduler, []() { return false; }, ms);
    }
};

// A synchronous data coordinator over the plain exchange and the in-memory body stage.
class SyncCoordinator : public JHttpDataCoordinatorSyncBase {
public:
    SyncCoordinator(const std::shared_ptr<JSimpleHttpPreDataStage>& p, const std::shared_ptr<JHttpStageSyncReadBody>& b,
                    const std::shared_ptr<VrMemBlock>& body)
        : JHttpDataCoordinatorSyncBase(p, b, body) {}
};

class SyncListener : public IHttpDataListener {
public:
    void onDataResponse(const JHttpResponse& response, VrMemBlock& b) override {
        ++reports;
        completed = true;
        status = response.getStatusCode();
        // Copied during the callback, with its length, so later checks do not depend on the block
        // and zero bytes are kept.
        body.assign(reinterpret_cast<char*>(b.getData()), b.getSize());
    }
    void onDataFailed(const VrResult& r, const JHttpResponse& response) override {
        ++reports;
        failed = true;
        result = r;
        status = response.getStatusCode();
    }
    void onDataTimedOut() override {
        ++reports;
        timedOut = true;
    }
    // Counts all three kinds of report, so a second one shows even if it is of another kind. It
    // also ends run().
    int reports = 0;
    bool completed = false, failed = false, timedOut = false;
    VrResult result;
    vruint32 status = 0;
    std::string body;
};

struct SyncExchange {
    JScheduler scheduler;
    std::shared_ptr<SyncCoordinator> coordinator;
    std::shared_ptr<VrMemBlock> store = std::make_shared<VrMemBlock>();
    std::shared_ptr<JSocketSimpleManager> manager = std::make_shared<JSocketSimpleManager>();
    SyncListener listener;

    bool start(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, vruint32 timeoutMs = 20000,
               vruint32 ioTimeout = 0) {
        std::shared_ptr<JSimpleHttpPreDataStage> preData;
        if (JSimpleHttpPreDataStage::create(preData).getCode() != VrError::eNoError) return false;
        // The same block goes to the body stage and to the coordinator, so what the stage reads is
        // what onDataResponse() passes on.
        auto body = std::make_shared<JHttpStageSyncReadBody>(store);
        coordinator = std::make_shared<SyncCoordinator>(preData, body, store);
        // The coordinator is made directly and not through a create() call, so attaching its
        // stages is a step of its own, done before it is prepared and started.
        coordinator->attachStages();
        prepare(*coordinator, manager, socket, spec, ioTimeout);
        coordinator->setListener(&listener);
        coordinator->start(&scheduler, timeoutMs);
        return true;
    }
    bool run(int limitMs = 30000) {
        return runUntil(scheduler, [this]() { return listener.reports > 0; }, limitMs);
    }
};

}  // namespace vrtest
