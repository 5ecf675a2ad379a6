#pragma once
// A connection's share of an outside bandwidth manager: one registration per direction, and
// every grant turned into a byte allowance on the connection's socket throttle. Grants arrive on
// the manager's thread; the throttles are changed on the session's scheduler thread only.
#include <atomic>
#include <memory>
#include "IBandwidthManager.h"
#include "IHttpBandwidthStream.h"
#include "IScheduler.h"
#include "JTriggeredTaskBase.h"

namespace comm {
namespace http {

class HttpBandwidthStream : public IHttpBandwidthStream, public std::enable_shared_from_this<HttpBandwidthStream> {
public:
    static const vruint32 kUpperLimit = 2147483647;

    class BandwidthGrantListener : public comm::bandwidthapi::IGrantListener,
                                   public std::enable_shared_from_this<BandwidthGrantListener> {
    public:
        // Runs on the scheduler once the listener's event is set, and re-arms itself there.
        class GrantNotifyTask : public sockets::jscheduler::JTriggeredTaskBase {
        public:
            explicit GrantNotifyTask(const std::shared_ptr<BandwidthGrantListener>& listener);
            void executeTask(sockets::jscheduler::IScheduler* scheduler) override;

        private:
            BandwidthGrantListener* _listener;
            std::weak_ptr<BandwidthGrantListener> _weakListener;
        };

        explicit BandwidthGrantListener(sockets::jscheduler::IScheduler* scheduler);
        // Makes the notify task; false when it or its event cannot be made.
        bool init();

        VrResult onGrant(vruint32 context, vruint32 rateKbps) override;

        void setThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& throttle) {
            _throttle = throttle;
        }
        void arm();
        void disarm();
        // Scheduler thread: passes the last grant to the throttle.
        void applyGrant();

    private:
        sockets::jscheduler::IScheduler* _scheduler;
        std::shared_ptr<sockets::jscheduler::IStreamThrottleControl> _throttle;
        std::shared_ptr<GrantNotifyTask> _notifyTask;
        std::atomic<vruint32> _grantedBytes;  // bytes per second
    };

    HttpBandwidthStream(sockets::jscheduler::IScheduler* scheduler,
                        const comm::bandwidthapi::IBandwidthManagerPtr& manager);
    // Drop it on the scheduler thread: a stream still registered is stopped here.
    ~HttpBandwidthStream() override;

    VrResult init(vruint32 firstValue, vruint32 readValue, vruint32 writeValue);

    void setWriteThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& throttle) override;
    void setReadThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& throttle) override;
    VrResult start() override;
    void stop() override;
    bool isStarted() override { return _started; }

private:
    VrResult _register(vruint32 direction, vruint32 value, const std::shared_ptr<BandwidthGrantListener>& listener,
                       vruint32& registration);

    sockets::jscheduler::IScheduler* _scheduler;
    comm::bandwidthapi::IBandwidthManagerPtr _manager;
    vruint32 _firstValue;
    vruint32 _readValue;
    vruint32 _writeValue;
    vruint32 _writeRegistration;
    vruint32 _readRegistration;
    std::shared_ptr<BandwidthGrantListener> _writeGrants;
    std::shared_ptr<BandwidthGrantListener> _readGrants;
    bool _started;
};

class HttpBandwidthStreamFactory : public IHttpBandwidthStreamFactory {
public:
    HttpBandwidthStreamFactory(const comm::bandwidthapi::IBandwidthManagerPtr& manager, vruint32 firstValue,
                               vruint32 readValue, vruint32 writeValue);
    VrResult createStream(sockets::jscheduler::IScheduler* scheduler, IHttpBandwidthStreamPtr& out) override;

private:
    comm::bandwidthapi::IBandwidthManagerPtr _manager;
    vruint32 _firstValue;
    vruint32 _readValue;
    vruint32 _writeValue;
};

}  // namespace http
}  // namespace comm
