#pragma once
// The detection-based connection-spec provider of the JEDI and HTTPS protocols. Every detection
// runs on its own scheduler thread ("cda1", "cda2", ...): at start the stored spec is re-checked
// (start-up run), a failed connection's address gets the held spec re-checked (verify run), and
// otherwise a full run detects from scratch. What a run finds is published: held, stored as the
// last good spec and handed to every waiting acquirer on the acquirer's own scheduler thread. The
// link monitor gates the runs: none starts without a link, all stop when it is lost.
//
// Callers' threads: acquireSpec, cancelAcquisition, acquireVerifiedSpec, requestDetection. The
// broker's thread: the setters, start and stop. Everything else runs on the cda thread.
#include <atomic>
#include <list>
#include <memory>

#include "IJInetLinkConnectMonitor.h"
#include "JCdaCoordinator.h"
#include "JCdaStartupCoordinator.h"
#include "JCdaVerifyCoordinator.h"
#include "JConnSpecProviderBase.h"
#include "JSchedulerDriver.h"
#include "JTriggeredTaskBase.h"
#include "VrMutex.h"

namespace sockets {
namespace jinet {

class JConnSpecProviderCda : public JConnSpecProviderBase,
                             private jscheduler::JSchedulerDriver,
                             private ICdaListener,
                             private ICdaStartupListener,
                             private ICdaVerifyListener,
                             public IJInetLinkConnectListener,
                             public std::enable_shared_from_this<JConnSpecProviderCda> {
public:
    static constexpr vruint32 kRunMs = 180000;

    explicit JConnSpecProviderCda(const IJInetProtocolPtr& protocol);
    // Stops the thread first when stop was not called.
    ~JConnSpecProviderCda() override;

    // Registers with the link monitor and starts the cda thread, whose first work is the
    // start-up run.
    void start() override;
    // Leaves the link monitor, drops later posts and joins the thread after it cancelled every
    // run. Acquirers still waiting are left to their own time-outs.
    void stop() override;
    // A held spec is answered before this returns; otherwise the acquirer waits for the next
    // publication and a full run is requested.
    void acquireSpec(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) override;
    void cancelAcquisition(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) override;
    void requestDetection() override { requestCda(); }
    // A connection with the held spec failed on address. The held spec is answered at once once
    // per publication, when it was published for that very address object and byName adds
    // nothing; otherwise a copy (byName added) is verified on address.
    void acquireVerifiedSpec(const JAddressPtr& address, bool byName, jscheduler::IScheduler* scheduler,
                             IConnectionSpecListener* listener) override;

    // "Not connected" is the link lost: every run stops, as on linkConnectionLost.
    void linkConnectionEstablished(vrint32 linkType) override;
    void linkConnectionLost() override;
    void defaultRouteChanged() override;

    // Diagnostics and tests.
    VrString getCdaThreadName() const { return JSchedulerDriver::getName(); }
    JConnectionSpecPtr getHeldSpec();
    size_t getWaitingCount();

private:
    class AcquireSpecTask;
    template <void (JConnSpecProviderCda::*Call)()>
    class CallTask;
    class KickCdaTask;
    class KickCdaStartupTask;
    class KickCdaVerifyTask;
    class NotifyLinkConnectionEstablishedTask;
    class NotifyLinkConnectionLostTask;
    class NotifyDefaultRouteChangedTask;
    typedef std::shared_ptr<AcquireSpecTask> AcquireSpecTaskPtr;

    VrResult onInitialize() override;
    void onShutdown() override;

    void cdaFinished(const JAddressPtr& target) override;
    void startupCdaFinished(const JAddressPtr& address) override;
    void verifyCdaFinished(const JAddressPtr& address) override;

    void requestCda();
    void requestVerify(const JConnectionSpecPtr& copy, const JAddressPtr& address);
    template <class Task>
    void post();
    void postTask(const jscheduler::ISchedulerTaskPtr& task);
    // Under the lock: a new task for the listener registered on its scheduler and queued.
    bool queueAcquirer(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener);

    void kickCda();
    void kickCdaStartup();
    void kickCdaVerify(const JConnectionSpecPtr& copy, const JAddressPtr& address);
    void notifyLinkEstablished();
    void notifyRouteChanged();
    void stopAllRuns();
    bool linkDown(const char* message);

    template <class RunPtr>
    void wireRun(const RunPtr& run);
    VrResult createFullRun();
    VrResult startFullRun();
    VrResult startStartupRun();
    VrResult startVerifyRun(const JConnectionSpecPtr& copy, const JAddressPtr& address);
    void publishSpec(const JConnectionSpecPtr& spec, const JAddressPtr& address);

    std::atomic<bool> _stopped;
    bool _listening;
    VrMutex _mutex;
    JConnectionSpecPtr _heldSpec;
    JAddressPtr _heldAddress;
    bool _heldAnswered;  // the held spec was handed at once for its address since publication
    std::list<AcquireSpecTaskPtr> _acquirers;
    std::list<AcquireSpecTaskPtr> _served;
    JSpecCollector _collector;
    JCdaCoordinatorPtr _fullRun;
    JCdaStartupCoordinatorPtr _startupRun;
    JCdaVerifyCoordinatorPtr _verifyRun;
};

}  // namespace jinet
}  // namespace sockets
