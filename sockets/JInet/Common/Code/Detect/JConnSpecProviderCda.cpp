/*
 * Answers acquirers with a held spec, or queues them and posts a kick to the cda thread, where a
 * run fills _collector. The finish callback of that run passes the first entry to publishSpec,
 * which sets the event of each waiting task so that it hands over the spec on its own scheduler.
 * _mutex guards the held spec, its address and flag, and the two task lists; the run pointers and
 * the collector have no lock and belong to the cda thread. A start-up run that finds nothing and a
 * verify run that fails both lead to a full run, while a full run that finds nothing publishes
 * nothing.
 */
#include "JConnSpecProviderCda.h"

#include <cstdio>
#include <new>

#include "IJInetProtocol.h"
#include "JConnectionSpecStore.h"
#include "JInetConfig.h"
#include "JLinkConnectMonitorBase.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {
// Atomic, since providers may be constructed on different threads and each needs its own number.
std::atomic<vruint32> g_cdaCounter(0);

// A warning with the result's code and message after the text.
void logWarning(const char* text, const VrResult& result) {
    vrLog(2, NULL, NULL, "%s%s%d %s", text, *text ? ": " : "", static_cast<int>(result.getCode()), result.getMessage());
}

VrString nextThreadName() {
    char name[32];
    // The increment comes first, so the first provider gets "cda1". The longest name, "cda" with
    // ten digits and the terminator, takes 14 of the 32 bytes.
    snprintf(name, sizeof(name), "cda%u", static_cast<unsigned>(++g_cdaCounter));
    return VrString(name);
}
}  // namespace

// Runs on the acquirer's scheduler once publication set its event.
class JConnSpecProviderCda::AcquireSpecTask : public jscheduler::JTriggeredTaskBase {
public:
    AcquireSpecTask(JConnSpecProviderCda* provider, IConnectionSpecListener* listener)
        : JTriggeredTaskBase("AcquireSpecTrigger", VrEvent::eManualReset), provider(provider), listener(listener) {}
    void executeTask(jscheduler::IScheduler* scheduler) override {
        // Both members are copied to locals because the cancel below can destroy this task. The
        // cancel also has to come before specAcquired: a listener that asks again from inside that
        // callback queues a new task, which a later cancel would remove along with this one.
        JConnectionSpecPtr handed = spec;
        IConnectionSpecListener* to = listener;
        // Removes this task (and any other of the same listener); this may be the last reference.
        provider->cancelAcquisition(scheduler, to);
        to->specAcquired(handed);
    }

    JConnSpecProviderCda* provider;
    IConnectionSpecListener* listener;
    jscheduler::IScheduler* scheduler = NULL;
    JConnectionSpecPtr spec;
};

// The calls posted to the cda thread. They hold the provider plainly: it joins that thread
// before it goes.
template <void (JConnSpecProviderCda::*Call)()>
class JConnSpecProviderCda::CallTask : public jscheduler::ISchedulerTask {
public:
    // The method to call is a template argument, so a task carries only the provider pointer and
    // each named task below is bound to one method.
    explicit CallTask(JConnSpecProviderCda* provider) : _provider(provider) {}
    void executeTask(jscheduler::IScheduler*) override { (_provider->*Call)(); }

private:
    JConnSpecProviderCda* _provider;
};

class JConnSpecProviderCda::KickCdaTask : public CallTask<&JConnSpecProviderCda::kickCda> {
    using CallTask::CallTask;
};
class JConnSpecProviderCda::KickCdaStartupTask : public CallTask<&JConnSpecProviderCda::kickCdaStartup> {
    using CallTask::CallTask;
};
class JConnSpecProviderCda::NotifyLinkConnectionEstablishedTask
    : public CallTask<&JConnSpecProviderCda::notifyLinkEstablished> {
    using CallTask::CallTask;
};
class JConnSpecProviderCda::NotifyLinkConnectionLostTask : public CallTask<&JConnSpecProviderCda::stopAllRuns> {
    using CallTask::CallTask;
};
class JConnSpecProviderCda::NotifyDefaultRouteChangedTask
    : public CallTask<&JConnSpecProviderCda::notifyRouteChanged> {
    using CallTask::CallTask;
};

// A verify of the held spec's copy on the address that failed.
class JConnSpecProviderCda::KickCdaVerifyTask : public jscheduler::ISchedulerTask {
public:
    // The task shares ownership of the copy and the address, which keeps both alive between the
    // caller's thread and the cda thread.
    KickCdaVerifyTask(JConnSpecProviderCda* provider, const JConnectionSpecPtr& copy, const JAddressPtr& address)
        : _provider(provider), _copy(copy), _address(address) {}
    void executeTask(jscheduler::IScheduler*) override { _provider->kickCdaVerify(_copy, _address); }

private:
    JConnSpecProviderCda* _provider;
    JConnectionSpecPtr _copy;
    JAddressPtr _address;
};

JConnSpecProviderCda::JConnSpecProviderCda(const IJInetProtocolPtr& protocol)
    : JConnSpecProviderBase(protocol),
      JSchedulerDriver(nextThreadName().c_str(), 20),
      _stopped(false),
      _listening(false),
      _mutex("Thread Mutex"),
      _heldAnswered(false) {}

JConnSpecProviderCda::~JConnSpecProviderCda() {
    // This has to be done in the destructor body: the cda thread calls overrides and uses members
    // of this class, and they are gone once the body has ended. Setting _stopped first makes kicks
    // that are still queued return at once.
    _stopped.exchange(true);
    JSchedulerDriver::stop();
    JSchedulerDriver::join();
}

JConnectionSpecPtr JConnSpecProviderCda::getHeldSpec() {
    // The pointer is copied under the lock, so the caller keeps its spec even when a publication
    // replaces the held one.
    VrScopedLock hold(_mutex);
    return _heldSpec;
}

size_t JConnSpecProviderCda::getWaitingCount() {
    VrScopedLock hold(_mutex);
    return _acquirers.size();
}

// ---- lifecycle ----

void JConnSpecProviderCda::start() {
    if (_config != NULL && _config->hasLinkConnectMonitor()) {
        // Needs an object already owned by a shared pointer, as weak_from_this is empty otherwise.
        // The monitor gets only a weak reference and so does not keep the provider alive.
        _config->getLinkConnectMonitor()->addListener(std::weak_ptr<IJInetLinkConnectListener>(weak_from_this()));
        _listening = true;
    }
    // A thread that cannot start is only logged; the caller of start gets no result.
    VrResult result = JSchedulerDriver::start();
    if (result.isError()) logWarning("Failed to start the CDA thread", result);
}

void JConnSpecProviderCda::stop() {
    // _listening makes a second stop skip the monitor, and a provider that never registered has
    // nothing to remove.
    if (_listening && _config != NULL && _config->hasLinkConnectMonitor()) {
        _config->getLinkConnectMonitor()->removeListener(std::weak_ptr<IJInetLinkConnectListener>(weak_from_this()));
        _listening = false;
    }
    _stopped.exchange(true);
    JSchedulerDriver::stop();
    JSchedulerDriver::join();
}

VrResult JConnSpecProviderCda::onInitialize() {
    // Posted instead of run here, so the start-up run begins as an ordinary task of the scheduler.
    post<KickCdaStartupTask>();
    return VrResult(VrError::eNoError);
}

void JConnSpecProviderCda::onShutdown() {
    JCdaStartupCoordinatorPtr startup;
    JCdaCoordinatorPtr full;
    JCdaVerifyCoordinatorPtr verify;
    // The members are emptied before any cancel, so code reached from a cancel already sees no run
    // in progress. The locals keep the runs alive until all three have been dealt with. Link loss
    // uses this same path through stopAllRuns, after which new kicks can start fresh runs.
    startup.swap(_startupRun);
    full.swap(_fullRun);
    verify.swap(_verifyRun);
    if (startup) startup->cancel();
    if (full) full->cancel();
    if (verify) verify->cancel();
}

template <class Task>
void JConnSpecProviderCda::post() {
    std::shared_ptr<Task> task;
    try {
        task = std::make_shared<Task>(this);
    } catch (const std::bad_alloc&) {
        // Without memory the call is skipped and nothing is thrown at the caller, which may be a
        // link monitor callback.
        return;
    }
    postTask(task);
}

void JConnSpecProviderCda::postTask(const jscheduler::ISchedulerTaskPtr& task) {
    JSchedulerDriver::postTask(task, false);
}

// ---- acquirers ----

bool JConnSpecProviderCda::queueAcquirer(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) {
    // The caller holds _mutex, so publishSpec cannot run between queueing the task and registering
    // it. The task is in the list before the scheduler knows its event; if memory runs out before
    // that, nothing has been registered.
    AcquireSpecTaskPtr task;
    try {
        task = std::make_shared<AcquireSpecTask>(this, listener);
        task->scheduler = scheduler;
        _acquirers.push_back(task);
    } catch (const std::bad_alloc&) {
        return false;
    }
    scheduler->addTriggeredTask(task, task->getEvent());
    return true;
}

void JConnSpecProviderCda::acquireSpec(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) {
    if (scheduler == NULL || listener == NULL) return;
    JConnectionSpecPtr held;
    {
        // Looking for a held spec and queueing happen under one lock. Otherwise a publication
        // between the two steps would miss this acquirer, and it would wait for the next one.
        VrScopedLock hold(_mutex);
        if (_heldSpec) {
            held = _heldSpec;
        } else {
            queueAcquirer(scheduler, listener);
        }
    }
    if (held) {
        // Called after the lock is released, so listener code never runs under _mutex here and may
        // call the provider again.
        listener->specAcquired(held);
        return;
    }
    requestCda();
}

void JConnSpecProviderCda::acquireVerifiedSpec(const JAddressPtr& address, bool byName,
                                               jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) {
    if (scheduler == NULL || listener == NULL) return;
    JConnectionSpecPtr held;
    JConnectionSpecPtr copy;
    {
        VrScopedLock hold(_mutex);
        if (!_heldSpec) {
            // Released first because acquireSpec takes the same mutex itself.
            hold.unlock();
            acquireSpec(scheduler, listener);
            return;
        }
        // The held spec just failed on that address once it was handed there: a second failure
        // asks for a verify instead of looping on it.
        const bool addsByName = byName && _heldSpec->byName == 0;
        if (address && address == _heldAddress && !addsByName && !_heldAnswered) {
            // Example: the spec was published for address A. The first call with A and byName
            // false is answered at once and sets this flag; the second such call goes to the other
            // branch and asks for a verify. publishSpec clears the flag, so each publication
            // allows one immediate answer.
            _heldAnswered = true;
            held = _heldSpec;
        } else {
            queueAcquirer(scheduler, listener);
            try {
                // byName is set on a copy because the held spec may already be shared with
                // acquirers on other threads and must not change under them.
                copy = std::make_shared<JConnectionSpec>(*_heldSpec);
            } catch (const std::bad_alloc&) {
            }
            if (copy && byName) copy->byName = 1;
        }
    }
    if (held) {
        listener->specAcquired(held);
        return;
    }
    if (copy) requestVerify(copy, address);
}

void JConnSpecProviderCda::cancelAcquisition(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) {
    std::list<AcquireSpecTaskPtr> dropped;
    {
        VrScopedLock hold(_mutex);
        // _served is searched as well: a task whose event is set but which has not run yet can
        // still be cancelled, and a task that is running removes itself this way. The loop goes on
        // after a match because one listener may have queued several requests. A null scheduler
        // only takes the tasks off the lists.
        for (std::list<AcquireSpecTaskPtr>* list : {&_acquirers, &_served}) {
            for (auto it = list->begin(); it != list->end();) {
                if ((*it)->listener == listener) {
                    if (scheduler != NULL) scheduler->cancelTask(*it);
                    dropped.push_back(*it);
                    it = list->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // The tasks go outside the lock.
}

void JConnSpecProviderCda::requestCda() {
    vrLog(1, NULL, NULL, "JConnSpecProviderCda: CDA requested");
    // Posted without asking whether a run is in progress: only the cda thread may look at the run
    // pointers, and kickCda does so there.
    post<KickCdaTask>();
}

void JConnSpecProviderCda::requestVerify(const JConnectionSpecPtr& copy, const JAddressPtr& address) {
    vrLog(1, NULL, NULL, "JConnSpecProviderCda: CDA verify requested");
    std::shared_ptr<KickCdaVerifyTask> task;
    try {
        task = std::make_shared<KickCdaVerifyTask>(this, copy, address);
    } catch (const std::bad_alloc&) {
        return;
    }
    postTask(task);
}

// ---- link ----

void JConnSpecProviderCda::linkConnectionEstablished(vrint32 linkType) {
    // The monitor tells every change of the link as established, a lost link as "not connected":
    // that one stops the runs, which could only fail without a route.
    if (linkType == JLinkType::eNotConnected) {
        post<NotifyLinkConnectionLostTask>();
        return;
    }
    post<NotifyLinkConnectionEstablishedTask>();
}

void JConnSpecProviderCda::linkConnectionLost() { post<NotifyLinkConnectionLostTask>(); }

void JConnSpecProviderCda::defaultRouteChanged() { post<NotifyDefaultRouteChangedTask>(); }

void JConnSpecProviderCda::notifyLinkEstablished() {
    vrLog(1, NULL, NULL, "Start CDA since link-level connection was established");
    kickCda();
}

void JConnSpecProviderCda::notifyRouteChanged() {
    vrLog(1, NULL, NULL, "Start CDA since the default route changed");
    kickCda();
}

bool JConnSpecProviderCda::linkDown(const char* message) {
    // With no configuration or no monitor the link counts as up, so runs are not held back.
    if (_config == NULL || !_config->hasLinkConnectMonitor()) return false;
    if (_config->getLinkConnectMonitor()->isLinkConnected(NULL)) return false;
    vrLog(1, NULL, NULL, "%s", message);
    return true;
}

void JConnSpecProviderCda::stopAllRuns() {
    vrLog(1, NULL, NULL, "Stop CDA since link-level connection was lost");
    onShutdown();
}

// ---- kicks ----

void JConnSpecProviderCda::kickCda() {
    if (_stopped.load()) return;
    if (linkDown("CDA not started due to lack of link-level connection")) return;
    // A run in progress already serves everyone queued, since its publication goes to all waiting
    // acquirers.
    if (_startupRun || _fullRun) return;
    // During a verify the full run is only created and parked in _fullRun. verifyCdaFinished
    // starts it if the verify fails and drops it if the verify succeeds.
    VrResult result = _verifyRun ? createFullRun() : startFullRun();
    if (result.isError()) logWarning("Failed to setup CDA", result);
}

void JConnSpecProviderCda::kickCdaStartup() {
    if (_stopped.load()) return;
    if (linkDown("Startup CDA not started due to lack of link-level connection")) return;
    // The start-up run gives way to any other run, so a request that got in first is not
    // disturbed.
    if (_startupRun || _fullRun || _verifyRun) return;
    VrResult result = startStartupRun();
    if (result.isError()) logWarning("Failed to setup Startup CDA", result);
}

void JConnSpecProviderCda::kickCdaVerify(const JConnectionSpecPtr& copy, const JAddressPtr& address) {
    if (_stopped.load()) return;
    if (linkDown("Verify CDA not started due to lack of link-level connection")) return;
    // A second request joins the verify in progress; its acquirer is already queued and gets
    // whatever is published next.
    if (_verifyRun) return;
    JCdaStartupCoordinatorPtr startup;
    JCdaCoordinatorPtr full;
    // A verify replaces the start-up and full runs. Both members are emptied before the cancels,
    // so the two runs are no longer current when they stop. If the verify fails, a new full run
    // takes over their work.
    startup.swap(_startupRun);
    full.swap(_fullRun);
    if (startup) startup->cancel();
    if (full) full->cancel();
    VrResult result = startVerifyRun(copy, address);
    if (result.isError()) logWarning("", result);
}

// ---- runs ----

// What every run takes from the provider: its listener, targets, configuration, credentials and
// the collector it fills.
template <class RunPtr>
void JConnSpecProviderCda::wireRun(const RunPtr& run) {
    // The run gets plain pointers to this provider, its target list and its collector, so it must
    // not report after the provider has let it go; onShutdown therefore cancels each run it
    // releases.
    run->setListener(this);
    run->setTargetAddressList(&_targets);
    run->setConfig(_config);
    run->setAuthProvider(_authProvider);
    run->setSpecCollector(&_collector);
}

VrResult JConnSpecProviderCda::createFullRun() {
    // Entries left by an earlier run would be taken for results of this one. Clearing is harmless
    // when the run is parked behind a verify, because the verify adds its spec and reports it
    // within one call.
    _collector.clear();
    JCdaCoordinatorPtr run;
    VrResult result = JCdaCoordinator::create(run);
    if (result.isError()) return VR_RESULT_WRAP(result);
    wireRun(run);
    run->setSpecStore(_specStore);
    run->setPorts(_ports);
    run->setProtocol(_protocol);
    // Stored only once fully wired, so a failed create leaves _fullRun as it was.
    _fullRun = run;
    return VrResult(VrError::eNoError);
}

VrResult JConnSpecProviderCda::startFullRun() {
    VrResult result = createFullRun();
    if (result.isError()) return result;
    JCdaCoordinatorPtr run = _fullRun;
    run->start(&getScheduler(), kRunMs);
    return VrResult(VrError::eNoError);
}

VrResult JConnSpecProviderCda::startStartupRun() {
    _collector.clear();
    JCdaStartupCoordinatorPtr run;
    VrResult result = JCdaStartupCoordinator::create(run);
    if (result.isError()) return VR_RESULT_WRAP(result);
    wireRun(run);
    run->setSpecStore(_specStore);
    run->setPorts(_ports);
    run->setSpecCompiler(getSpecCompiler());
    // Stored before start, because a run that finishes inside start must find itself in
    // _startupRun to be taken out again. The full and verify runs follow the same order.
    _startupRun = run;
    run->start(&getScheduler(), kRunMs);
    return VrResult(VrError::eNoError);
}

VrResult JConnSpecProviderCda::startVerifyRun(const JConnectionSpecPtr& copy, const JAddressPtr& address) {
    _collector.clear();
    JCdaVerifyCoordinatorPtr run;
    VrResult result = JCdaVerifyCoordinator::create(run);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // The run gets its own spec object, separate from the copy held by the posted task; on success
    // this object is the one published.
    JConnectionSpecPtr spec(new (std::nothrow) JConnectionSpec(*copy));
    JSpecExtraPtr extra(new (std::nothrow) JSpecExtra());
    if (!spec || !extra) return VR_RESULT_NEW(VrError::eNoMemory);
    wireRun(run);
    run->setSpecCompiler(getSpecCompiler());
    run->setAddress(address);
    run->setSpec(spec, extra);
    _verifyRun = run;
    // kRunMs allows 180000 ms, three minutes, for each kind of run.
    run->start(&getScheduler(), kRunMs);
    return VrResult(VrError::eNoError);
}

void JConnSpecProviderCda::cdaFinished(const JAddressPtr& target) {
    JCdaCoordinatorPtr run;
    // Taking the run out first lets a new kick start another one, while the local keeps the
    // finished run alive until this callback returns.
    run.swap(_fullRun);
    if (!_collector.getEntries().empty()) publishSpec(_collector.getEntries().front().spec, target);
}

void JConnSpecProviderCda::startupCdaFinished(const JAddressPtr& address) {
    JCdaStartupCoordinatorPtr run;
    run.swap(_startupRun);
    const size_t count = _collector.getEntries().size();
    vrLog(0, NULL, NULL, "CDA Startup finished with %u spec(s)", static_cast<unsigned>(count));
    if (count == 0) {
        // The stored spec gave nothing, so detection starts from scratch; acquirers queued
        // meanwhile stay in the list and are served by that run.
        VrResult result = startFullRun();
        if (result.isError()) logWarning("Failed to setup CDA", result);
        return;
    }
    publishSpec(_collector.getEntries().front().spec, address);
}

void JConnSpecProviderCda::verifyCdaFinished(const JAddressPtr& address) {
    JCdaVerifyCoordinatorPtr run;
    run.swap(_verifyRun);
    if (_collector.getEntries().empty()) {
        vrLog(0, NULL, NULL, "CDA Verify failed");
        // The acquirer that asked waits for a spec: a full run must follow.
        if (_fullRun) {
            // This is the run parked by kickCda while the verify was busy. It was wired then and
            // only needs starting.
            JCdaCoordinatorPtr full = _fullRun;
            full->start(&getScheduler(), kRunMs);
        } else if (!_stopped.load()) {
            VrResult result = startFullRun();
            if (result.isError()) logWarning("Failed to setup CDA", result);
        }
        return;
    }
    vrLog(0, NULL, NULL, "CDA Verify succeeded");
    JCdaCoordinatorPtr full;
    // A parked full run is dropped unstarted, as the verified spec already answers everyone who
    // asked.
    full.swap(_fullRun);
    publishSpec(_collector.getEntries().front().spec, address);
}

void JConnSpecProviderCda::publishSpec(const JConnectionSpecPtr& spec, const JAddressPtr& address) {
    // spec may refer to an entry of the collector, which the next line clears; the local pointer
    // keeps the object alive.
    JConnectionSpecPtr published = spec;
    _collector.clear();
    VrScopedLock hold(_mutex);
    vrLog(0, NULL, NULL, "Publish spec to %u acquirers", static_cast<unsigned>(_acquirers.size()));
    if (_specStore != NULL) _specStore->storeSpec(published);
    _heldSpec = published;
    _heldAddress = address;
    _heldAnswered = false;
    for (const AcquireSpecTaskPtr& task : _acquirers) {
        // The spec is stored before the event is set, because the acquirer's thread may run the
        // task as soon as it sees the event.
        task->spec = published;
        if (task->getEvent()) task->getEvent()->set();
    }
    // Moves every task over without allocating and leaves _acquirers empty, so the next
    // publication does not hand out a spec to the same tasks again. They stay in _served until
    // they run or are cancelled.
    _served.splice(_served.end(), _acquirers);
}

}  // namespace jinet
}  // namespace sockets
