#pragma once
// The connection library's memory of how servers were last reached (service 404): detection
// stores a found spec, which is written as the last good spec of its protocol, kept, handed to
// every acquirer waiting for that protocol on the acquirer's own scheduler, and reported to the
// store's listener, the spec monitor host (service 405). Also reads the last good and the manual
// specs back.
//
// Waiting acquisitions hold the acquirer's listener as a plain pointer: an acquirer withdraws
// (cancelAcquisition) before it goes. A withdrawal holds until the answer's task has run, also
// for an answer already published; from another thread than the acquirer's scheduler the task
// is woken and then tells nobody. The store is owned by a shared pointer.
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <pthread.h>

#include "IJInetConnSpecMonitor.h"
#include "IJInetProtocol.h"
#include "IJInetService.h"
#include "JAuthProvider.h"
#include "JConnectionSpec.h"
#include "JTriggeredTaskBase.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

class VrRegEntry;

namespace sockets {
namespace jinet {

class JInetConfig;
class JConnectionSpecStore;

class ISpecStoreListener {
public:
    virtual ~ISpecStoreListener() {}
    virtual void specStored(const JConnectionSpecPtr& spec) = 0;
};

// Takes the usable manual specs of a protocol one by one.
class IPersistSpecProcessor {
public:
    virtual ~IPersistSpecProcessor() {}
    virtual void processSpec(StoredConnectionSpec& record) = 0;
};

// One waiting acquisition, registered on the acquirer's scheduler with its own event.
class JConnSpecAcqTask : public jscheduler::JTriggeredTaskBase, private VrNoncopyable {
public:
    JConnSpecAcqTask(const IJInetProtocolPtr& protocol, ISpecStoreListener* listener);
    // Tells the listener, unless the acquisition was withdrawn.
    void executeTask(jscheduler::IScheduler* scheduler) override;

    IJInetProtocolPtr protocol;
    ISpecStoreListener* listener;
    JConnectionSpecPtr spec;

private:
    friend class JConnectionSpecStore;

    std::mutex _stateMutex;
    bool _withdrawn;
    jscheduler::IScheduler* _scheduler;
    pthread_t _thread;
    std::weak_ptr<JConnectionSpecStore> _store;
};

typedef std::shared_ptr<JConnSpecAcqTask> JConnSpecAcqTaskPtr;

class JConnectionSpecStore : public IJInetService,
                             public std::enable_shared_from_this<JConnectionSpecStore>,
                             private VrNoncopyable {
public:
    JConnectionSpecStore();
    ~JConnectionSpecStore() override;

    vrint32 getServiceId() override { return JInetServiceId::eConnSpecStore; }

    // Keeps the configuration and writes former last good entries as last good specs where
    // their protocol has none yet.
    void setConfig(JInetConfig* config);
    void setListener(ISpecStoreListener* listener);

    // The listener hears the protocol's spec once: at once on this thread when one is held,
    // else on the scheduler's thread when one is stored, unless withdrawn first.
    void acquireSpec(jscheduler::IScheduler* scheduler, const IJInetProtocolPtr& protocol,
                     ISpecStoreListener* listener);
    // Withdraws the listener's acquisitions of the protocol, waiting and published.
    void cancelAcquisition(const IJInetProtocolPtr& protocol, ISpecStoreListener* listener);
    // Persists, keeps and publishes the spec.
    void storeSpec(const JConnectionSpecPtr& spec);

    bool readLastGoodSpec(vruint32 protocol, StoredConnectionSpec& record);
    // The first usable manual spec of the protocol (indexes 0 to 19; empty ones skipped).
    bool readManualSpec(vruint32 protocol, StoredConnectionSpec& record);
    // Every usable manual spec of the protocol, in index order.
    void processManualSpecs(vruint32 protocol, IPersistSpecProcessor* processor);

    // The record as one manual or former last good entry: false when a value is missing or out
    // of range.
    static bool readManualEntry(VrRegEntry& node, StoredConnectionSpec& record);
    // Tests and diagnostics.
    size_t getPendingCount();
    size_t getPublishedCount();
    JConnectionSpecPtr getStoredSpec(vrint32 protocol);

private:
    friend class JConnSpecAcqTask;

    bool _walkManualSpecs(vruint32 protocol, StoredConnectionSpec* first, IPersistSpecProcessor* processor);
    void _writeLastGood(const StoredConnectionSpec& record);
    void _convertFormerLastGood();
    // Withdraws the task: cancelled on its scheduler when this is that scheduler's thread,
    // otherwise added to wake.
    static void _withdraw(const JConnSpecAcqTaskPtr& task, std::list<JConnSpecAcqTaskPtr>& wake, bool* cancelled);
    void _taskRan(JConnSpecAcqTask* task);

    JInetConfig* _config;
    ISpecStoreListener* _listener;
    VrThreadMutex _mutex;
    std::map<JConnSpecAcqTaskPtr, jscheduler::IScheduler*> _pending;
    std::map<vrint32, JConnectionSpecPtr> _specs;
    // Answers signalled whose task has not run yet.
    std::set<JConnSpecAcqTaskPtr> _published;
};

typedef std::shared_ptr<JConnectionSpecStore> JConnectionSpecStorePtr;

// Service 405: reports every stored spec, with the proxy credentials stored for a JEDI spec,
// to the connection-spec monitor (service 302).
class JConnSpecMonitorHost : public IJInetService, public ISpecStoreListener, private VrNoncopyable {
public:
    JConnSpecMonitorHost() : _monitor(NULL) {}
    // Leaves the store first.
    ~JConnSpecMonitorHost() override;

    vrint32 getServiceId() override { return JInetServiceId::eConnSpecMonitorHost; }
    // Keeps both and becomes the store's listener.
    void setup(const JConnectionSpecStorePtr& store, const JAuthProviderPtr& authProvider);
    void setMonitor(IJInetConnSpecMonitor* monitor) { _monitor = monitor; }
    // On the storing thread under the store's lock.
    void specStored(const JConnectionSpecPtr& spec) override;

private:
    JConnectionSpecStorePtr _specStore;
    JAuthProviderPtr _authProvider;
    IJInetConnSpecMonitor* _monitor;
};

typedef std::shared_ptr<JConnSpecMonitorHost> JConnSpecMonitorHostPtr;

// Creates the store over the configuration (service 401) and installs it: the host's answer,
// 2004 without memory.
class JConnSpecStoreInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

// Creates the monitor host over the store (404) and the authentication provider (402) and
// installs it: the host's answer, 2004 without memory.
class JConnSpecMonitorInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
