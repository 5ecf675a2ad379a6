#pragma once
// Service 302: keeps the last stored JEDI spec as a serialisable record and passes each one on
// to the registered listeners, one task after the other on its own one-thread pool
// ("ConnSpecMonitorPool"), never under its lock.
#include <memory>
#include <vector>
#include "IJInetConnSpecMonitor.h"
#include "SerializableConnectionSpecFactory.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrTask.h"

class VrDynamicThreadPool;

namespace InetAPI {

class IConnSpecMonitorListener {
public:
    virtual ~IConnSpecMonitorListener() {}
    // On the monitor's pool thread; the answer is not examined.
    virtual VrResult onConnectionSpec(const SerializableConnectionSpecPtr& spec) = 0;
};

typedef std::shared_ptr<IConnSpecMonitorListener> IConnSpecMonitorListenerPtr;

class ConnSpecMonitorService : public sockets::jinet::IJInetConnSpecMonitor, private VrNoncopyable {
public:
    ConnSpecMonitorService();
    // Stops the pool (waiting for a task that runs) before anything else goes.
    ~ConnSpecMonitorService() override;

    vrint32 getServiceId() override { return sockets::jinet::JInetServiceId::eConnSpecMonitor; }
    // A spec of another protocol than JEDI changes nothing and is passed to nobody.
    void notify(const sockets::jinet::ConnectionSpecPtr& spec,
                const sockets::jinet::UserCredentials& credentials) override;

    // Held weakly: a listener that is gone is skipped.
    void addListener(const std::weak_ptr<IConnSpecMonitorListener>& listener);
    // Drops the listener's entries and those of listeners that are gone.
    void removeListener(const IConnSpecMonitorListener* listener);
    SerializableConnectionSpecPtr getLastSpec();

    class NotifyTask : public VrTask {
    public:
        NotifyTask(const IConnSpecMonitorListenerPtr& listener, const SerializableConnectionSpecPtr& spec);
        VrResult execute(VrThread* thread) override;

    private:
        IConnSpecMonitorListenerPtr _listener;
        SerializableConnectionSpecPtr _spec;
    };

private:
    VrThreadMutex _mutex;
    std::vector<std::weak_ptr<IConnSpecMonitorListener>> _listeners;
    std::unique_ptr<VrDynamicThreadPool> _pool;
    SerializableConnectionSpecPtr _lastSpec;
};

typedef std::shared_ptr<ConnSpecMonitorService> ConnSpecMonitorServicePtr;

}  // namespace InetAPI
