#pragma once
// The proxy credentials users typed, bound to the proxy they were given for: kept, found,
// forgotten and matched by the proxy key {scheme, "host : port"}; the realm key only names the
// dialog, so a proxy that names another proxy's realm never gets that proxy's password.
//
// Lookups are answered at once. Missing credentials are asked for through the application's
// dialog on the pool "JCredentialsStorePool", one dialog at a time; each requester waits with
// its own time-out and hears the answer on its own scheduler. Remembered credentials are saved
// as the Base64 of their records in the enciphered value "/AuthInfo" "Data". Texts are kept and
// saved as the bytes they are (UTF-8), never converted. No password is ever logged.
//
// Always owned by a shared pointer: requests and dialogs hold the store weakly.
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <pthread.h>

#include "JCredentials.h"
#include "JTimeoutTask.h"
#include "JTriggeredTaskBase.h"
#include "VrMemBlock.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrTask.h"

class VrDynamicThreadPool;

namespace sockets {
namespace jinet {

struct StoredCredentials {
    StoredCredentials() : remember(false) {}
    StoredCredentials(const UserCredentials& credentials_, bool remember_)
        : credentials(credentials_), remember(remember_) {}
    UserCredentials credentials;
    bool remember;
};

typedef std::map<CredentialsKey, StoredCredentials> TCredentialsMap;

class JAcquisitionReportTask;

class ICredentialsAcquisitionListener {
public:
    virtual ~ICredentialsAcquisitionListener() {}
    virtual void onDialogCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                     const StoredCredentials& credentials) = 0;
    virtual void onDialogCancelled(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) = 0;
    virtual void onDialogFailed(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                const VrResult& result) = 0;
};

class ICredentialsTimeoutListener {
public:
    virtual ~ICredentialsTimeoutListener() {}
    // request is the waiting request whose time-out expired; listener its listener (or NULL when
    // it is gone).
    virtual void onAcquisitionTimeout(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                      IAcquireCredentialsListener* listener, JAcquisitionReportTask* request) = 0;
};

// The dialog, run on a pool thread.
class JAcquireCredentialsTask : public VrTask, private VrNoncopyable {
public:
    // stopping is the store's shutdown flag: a dialog that has not been shown when it is set is
    // not shown at all (answered as cancelled), since the cancellation may have come before it.
    JAcquireCredentialsTask(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                            const ICredentialsUIPtr& ui, const std::weak_ptr<ICredentialsAcquisitionListener>& listener,
                            const std::shared_ptr<std::atomic<bool>>& stopping);
    VrResult execute(VrThread* thread) override;

private:
    CredentialsKey _realmKey;
    CredentialsKey _proxyKey;
    UserCredentials _credentials;
    bool _remember;
    ICredentialsUIPtr _credentialsUI;
    std::weak_ptr<ICredentialsAcquisitionListener> _listener;
    std::shared_ptr<std::atomic<bool>> _stopping;
};

// Closes the dialog being shown.
class JCancelAcquisitionTask : public VrTask, private VrNoncopyable {
public:
    explicit JCancelAcquisitionTask(const ICredentialsUIPtr& ui);
    VrResult execute(VrThread* thread) override;

private:
    ICredentialsUIPtr _credentialsUI;
};

// One waiting request, armed on the requester's scheduler: its trigger brings the answer there,
// its time-out ends the wait.
class JAcquisitionReportTask : public jscheduler::JTimeoutHelperT<JAcquisitionReportTask>,
                               public jscheduler::JTriggeredTaskBase,
                               public std::enable_shared_from_this<JAcquisitionReportTask>,
                               private VrNoncopyable {
public:
    JAcquisitionReportTask(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                           const std::weak_ptr<IAcquireCredentialsListener>& listener,
                           const std::weak_ptr<ICredentialsTimeoutListener>& timeoutListener);
    // Dropped by a scheduler that is going away, it leaves that scheduler alone.
    ~JAcquisitionReportTask() override;

    void handleTimeout() override;
    void executeTask(jscheduler::IScheduler* scheduler) override;

private:
    friend class JCredentialsStore;

    // Scheduler thread: time-out started, trigger registered.
    void arm(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Answers the request (store mutex held; the trigger is set after it is let go).
    void setOutcome(const VrResult& outcome, const UserCredentials* credentials);

    CredentialsKey _realmKey;
    CredentialsKey _proxyKey;
    UserCredentials _credentials;
    VrResult _outcome;
    std::weak_ptr<IAcquireCredentialsListener> _listener;
    std::weak_ptr<ICredentialsTimeoutListener> _timeoutListener;
    pthread_t _thread;
    // Set under the store's mutex when the request is taken back by another thread than its
    // scheduler's: it then runs once more, to stop its time-out, and tells nobody.
    bool _withdrawn;
};

typedef std::shared_ptr<JAcquisitionReportTask> JAcquisitionReportTaskPtr;

class JCredentialsStore : public IUserCredentialsStore,
                          private ICredentialsAcquisitionListener,
                          private ICredentialsTimeoutListener,
                          public std::enable_shared_from_this<JCredentialsStore>,
                          private VrNoncopyable {
public:
    JCredentialsStore();
    // Shuts down when that was not done; waiting requests end by their time-outs.
    ~JCredentialsStore() override;

    bool hasCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) override;
    // 2008 "No credentials" when nothing is stored for the proxy key.
    void getCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                        IAcquireCredentialsListener* listener) override;
    // 2007 "User credentials UI not installed" without a dialog; 2005 without a scheduler or a
    // valid proxy key.
    void acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                            jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                            const std::weak_ptr<IAcquireCredentialsListener>& listener) override;
    void cancelAcquisition(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                           jscheduler::IScheduler* scheduler, IAcquireCredentialsListener* listener) override;
    void forgetCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) override;
    void setCredentialsUI(const ICredentialsUIPtr& ui) override { _credentialsUI = ui; }
    void setConfig(JInetConfig* config) override { _config = config; }
    // Replaces the map with the stored records (call before the store is shared).
    void load() override;
    // Loads again and answers the waiting requests that can now be answered.
    void reload() override;
    // Closes a dialog being shown and stops the pool; no dialog starts afterwards.
    void shutdown() override;

    // The records of a stored block: strings ended by a zero byte (name, scope, user name,
    // password, domain, marker). Reads up to the first damaged record or empty name; a key read
    // twice keeps its first entry. Every entry read is remembered.
    static void readRecords(const VrMemBlock& block, TCredentialsMap& out);
    // The records of the remembered entries in key order; 2004 without memory.
    static VrResult writeRecords(const TCredentialsMap& entries, VrMemBlock& out);

    // Tests and diagnostics.
    size_t getPendingCount();
    bool isDialogShown();

private:
    void onDialogCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                             const StoredCredentials& credentials) override;
    void onDialogCancelled(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) override;
    void onDialogFailed(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                        const VrResult& result) override;
    void onAcquisitionTimeout(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                              IAcquireCredentialsListener* listener, JAcquisitionReportTask* request) override;

    // Mutex held: the entry bound to the proxy key, or NULL.
    const StoredCredentials* _findLocked(const CredentialsKey& proxyKey) const;
    // Mutex held: answers every waiting request for the proxy key; the answered requests are
    // added to signal, whose triggers are set once the mutex is let go.
    void _answerLocked(const CredentialsKey& proxyKey, const VrResult& outcome, const UserCredentials* credentials,
                       std::list<JAcquisitionReportTaskPtr>& signal);
    void _startNextDialogLocked();
    void _saveLocked();
    void _loadLocked();
    // Takes a request out of line: cancelled on its scheduler when this is its thread,
    // otherwise withdrawn and signalled so that it stops itself there.
    static void _withdraw(const JAcquisitionReportTaskPtr& request, std::list<JAcquisitionReportTaskPtr>& signal);
    static void _signal(const std::list<JAcquisitionReportTaskPtr>& requests);
    void _dialogEnded(const CredentialsKey& proxyKey, const VrResult& outcome, const StoredCredentials* credentials);

    TCredentialsMap _credentials;
    VrThreadMutex _mutex;
    std::unique_ptr<VrDynamicThreadPool> _pool;
    std::list<JAcquisitionReportTaskPtr> _pending;
    std::shared_ptr<JAcquireCredentialsTask> _currentDialog;
    bool _stopping;
    // The same, for dialogs about to be shown.
    std::shared_ptr<std::atomic<bool>> _stopFlag;
    bool _poolStopped;
    ICredentialsUIPtr _credentialsUI;
    JInetConfig* _config;
};

typedef std::shared_ptr<JCredentialsStore> JCredentialsStorePtr;

// The system's logon credentials: every request is answered with them at once.
class JSystemCredentials : public ICredentialsSource, private VrNoncopyable {
public:
    bool hasCredentials(const CredentialsKey&, const CredentialsKey&) override { return true; }
    void getCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                        IAcquireCredentialsListener* listener) override;
    void acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                            jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                            const std::weak_ptr<IAcquireCredentialsListener>& listener) override;
    void cancelAcquisition(const CredentialsKey&, const CredentialsKey&, jscheduler::IScheduler*,
                           IAcquireCredentialsListener*) override {}
    void forgetCredentials(const CredentialsKey&, const CredentialsKey&) override {}
};

}  // namespace jinet
}  // namespace sockets
