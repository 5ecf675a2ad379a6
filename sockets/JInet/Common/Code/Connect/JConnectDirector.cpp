/*
 * Fills a connection plan from the spec and the settings, has the spec compiler turn it into
 * stages, and maps the way those stages end to one call on the listener. The submitters created in
 * connect carry the stages into the stage director, and the ping one wraps them so that their
 * times come back through handleTimingEvent. Settings must be made before connect, which reads
 * them while it builds the plan. The callbacks hold a self reference, because the listener may
 * release the director while it is being told.
 */
#include "JConnectDirector.h"

#include <new>

#include "IJInetProtocol.h"
#include "JInetConfig.h"
#include "JSpecAuthSession.h"
#include "VrLog.h"
#include "VrTime.h"

namespace sockets {
namespace jinet {

namespace {
const char* const kComponent = "JInet";
}

// --- Submitters -----------------------------------------------------------------------------

void JSimpleStageSubmitter::submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char*) {
    // The stage's name is not used, and an empty stage is skipped without a report.
    if (_stageDirector && stage) _stageDirector->addStage(stage);
}

void JPingStageSubmitter::submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char*) {
    if (!_stageDirector || !stage) return;
    JPingStageInterceptor* raw = new (std::nothrow) JPingStageInterceptor(_timingListener);
    if (!raw) {
        _stageDirector->addStage(stage);
        return;
    }
    // Must be owned by a shared_ptr before it runs, since onStageCompleted calls shared_from_this.
    // The inner stage is set before the interceptor is added, so it is there when the stage
    // director starts it.
    std::shared_ptr<JPingStageInterceptor> interceptor(raw);
    interceptor->setStage(stage);
    _stageDirector->addStage(interceptor);
}

void JPingStageInterceptor::onStageStarted() {
    // Reported before the clock is read, so time spent in this call does not count towards the
    // ping.
    reportStarted();
    // Elapsed time on the monotonic clock: a wall-clock step must not become a ping time.
    _startTime = VrTime::getMonotonicMilliseconds();
}

void JPingStageInterceptor::onStageCompleted() {
    std::shared_ptr<jscheduler::JStageInterceptorBase> self = shared_from_this();
    std::shared_ptr<ITimingEventListener> listener = _timingListener.lock();
    // The time is delivered before the completed report, which can end the whole run, so the
    // listener already has it when the outcome goes out. A start of 1000 and a present time of
    // 1042 give 42; a start time of 0 counts as not set and gives 0.
    if (listener) {
        vruint64 now = VrTime::getMonotonicMilliseconds();
        vruint64 elapsed = (_startTime != 0 && now >= _startTime) ? now - _startTime : 0;
        listener->handleTimingEvent(1, static_cast<vruint32>(elapsed));
    }
    reportCompleted();
}

void JPingStageInterceptor::onStageFailed(const VrResult& result) {
    // The result may belong to something that goes away while the failure is passed on, so a copy
    // is reported. No time is delivered for a failed stage.
    VrResult copy(result);
    reportFailed(copy);
}

void JPingStageInterceptor::onStageTimedOut() { reportTimedOut(); }

// --- JConnectDirector -----------------------------------------------------------------------

JConnectDirector::JConnectDirector() : _markResult(false), _forSsl(false), _logging(false) {}

JConnectDirector::~JConnectDirector() {
    // The stage director holds this director weakly; its stages go with it.
    jscheduler::JStageDirectorPtr director;
    director.swap(_stageDirector);
    std::shared_ptr<jscheduler::JSocketConnectManager> manager;
    manager.swap(_connectManager);
}

// The parts are built first and out is assigned last, so a failure leaves the caller's pointer
// unchanged.
VrResult JConnectDirector::create(JConnectDirectorPtr& out) {
    std::shared_ptr<jscheduler::JSocketConnectManager> manager;
    VrResult r = jscheduler::JSocketConnectManager::create(manager);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    jscheduler::JStageDirector* stageDirector = new (std::nothrow) jscheduler::JStageDirector();
    if (!stageDirector) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    jscheduler::JStageDirectorPtr stageDirectorPtr(stageDirector);
    JConnectDirector* raw = new (std::nothrow) JConnectDirector();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JConnectDirectorPtr director(raw);
    director->_connectManager = manager;
    director->_stageDirector = stageDirectorPtr;
    // Held weakly because the director owns the stage director: a strong reference back would keep
    // both alive forever. This needs the shared_ptr made above.
    stageDirectorPtr->setListener(std::weak_ptr<jscheduler::IStageDirectorListener>(director));
    out = director;
    return VrResult(VrError::eNoError);
}

void JConnectDirector::setSocketCreator(const std::shared_ptr<jscheduler::IJSocketCreator>& creator) {
    _connectManager->setSocketCreator(creator);
}

void JConnectDirector::setLogging(bool enabled, const char* prefix) {
    _logging = enabled;
    _logPrefix = prefix ? prefix : "";
}

// forSsl wins over the port, so even 443 gives false then. Otherwise 443 gives true without asking
// the config, and another port such as 8443 follows the config, or gives false when there is none.
bool JConnectDirector::planUsesSsl(vruint16 targetPort, bool forSsl, JInetConfig* config) {
    if (forSsl) return false;
    if (targetPort == 443) return true;
    return config != NULL && config->useSslOnOtherPorts();
}

void JConnectDirector::connect(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    // Stages left from an earlier connect must not run again with the new plan.
    _stageDirector->clearStages();

    if (!_spec || !_specCompiler) {
        VrResult missing(VrError::eBadParameter, _spec ? "No spec compiler" : "No connection spec", __FILE__, __LINE__,
                         __FUNCTION__);
        if (_listener) _listener->handleFailed(_index, missing);
        return;
    }

    // The plan lives on the stack and ends with this call, so a stage must not keep a pointer to
    // it.
    JConnectPlan plan;
    plan.useSsl = planUsesSsl(_spec->targetPort, _forSsl, _config);
    plan.pingTest = _markResult;
    plan.resolveByName = _spec->byName != 0;
    plan.noFallback = false;
    plan.useIpv6 = _spec->ipv6 != 0;
    plan.target = _target;
    plan.addressKey = _addressKey;
    plan.responseListener = static_cast<jhttp::IHttpResponseListener*>(this);
    plan.spec = _spec;
    // The weak pointer shares this director's reference count and expires with it. The
    // interceptors end up inside the stage director that this object owns, so a strong pointer
    // would form a cycle.
    std::weak_ptr<ITimingEventListener> timing(std::shared_ptr<ITimingEventListener>(self, static_cast<ITimingEventListener*>(this)));
    JSimpleStageSubmitter* simple = new (std::nothrow) JSimpleStageSubmitter(_stageDirector);
    JPingStageSubmitter* ping = new (std::nothrow) JPingStageSubmitter(_stageDirector, timing);
    plan.simpleSubmitter.reset(simple);
    plan.pingSubmitter.reset(ping);

    VrString proxyText = _spec->proxy.toDisplayString();
    plan.authFactory = createSpecAuthSession(_spec->auth, _authProvider, proxyText);

    JPlanBuilder builder(_config, &plan);
    builder.setConnectManager(_connectManager);

    if (_logging)
        vrLog(1, __FUNCTION__, kComponent, "%sCreating %s socket%s", _logPrefix.c_str(),
              connectionTypeName(_spec->connectionType), _forSsl ? " for SSL" : "");

    // Both submitters are checked here, so running out of memory takes the same failure path as a
    // plan that cannot be built.
    VrResult compiled = (simple && ping) ? _specCompiler->buildPlan(builder)
                                         : VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    // Copied before the result is checked, so the extra record gets the flags for a failed build
    // too.
    if (_extra) _extra->connectFlags = _connectManager->getFlags();
    if (compiled.getCode() != VrError::eNoError) {
        // A build that failed halfway may already have added stages.
        _stageDirector->clearStages();
        if (_listener) _listener->handleFailed(_index, compiled);
        return;
    }
    // From here the outcome arrives through the onDirector callbacks. The time-out covers the
    // stages, not the building of the plan.
    _stageDirector->start(scheduler, timeoutMs);
}

// Tells the listener nothing itself; that happens in onDirectorCancelled when the stage director
// reports back.
void JConnectDirector::cancel() {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    _stageDirector->cancel();
}

void JConnectDirector::onDirectorCompleted() {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    // The extra record is completed before the listener is called, so it can be read from inside
    // handleConnected.
    if (_markResult && _extra) _extra->verified = 1;
    jscheduler::JSocketPtr socket = _connectManager->getSocket();
    if (_listener) _listener->handleConnected(_index, socket);
}

void JConnectDirector::onDirectorFailed(const VrResult& result) {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    // Copied before the connect manager is cancelled, in case the result refers to something that
    // this releases.
    VrResult copy(result);
    _connectManager->cancel();
    if (_listener) _listener->handleFailed(_index, copy);
}

void JConnectDirector::onDirectorCancelled() {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    _connectManager->cancel();
    if (_listener) _listener->handleCancelled(_index);
}

// A time-out has its own listener call and carries no result, so the listener has to choose the
// code that it reports.
void JConnectDirector::onDirectorTimedOut() {
    std::shared_ptr<JConnectDirector> self = shared_from_this();
    _connectManager->cancel();
    if (_listener) _listener->handleTimedOut(_index);
}

void JConnectDirector::onResponse(const jhttp::JHttpResponse& response) {
    // Without an extra record, as in the coordinators' attempts, the challenges are not kept.
    if (_extra) collectAuthChallenges(*_extra, response);
}

void JConnectDirector::handleTimingEvent(vrint32 kind, vruint32 elapsedMs) {
    // Each timed stage that completes adds one entry, in order of completion. Other kinds are
    // ignored.
    if (kind == 1 && _extra) _extra->pingTimes.push_back(elapsedMs);
}

}  // namespace jinet
}  // namespace sockets
