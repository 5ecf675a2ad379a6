/*
 * Keeps proxy credentials in a map, saves the remembered ones through the configuration and asks
 * the user for missing ones. A lookup that misses becomes a waiting request on the caller's
 * scheduler, and the oldest request decides which dialog the pool shows next. The dialog's answer
 * is stored, then copied into the waiting requests with the same proxy key. Those copies are made
 * under the store's mutex and the triggers are set after it is released, so the listeners run on
 * their own schedulers without the lock. The dialog must be installed before missing credentials
 * can be asked for.
 */
#include "JCredentialsStore.h"

#include <cstring>
#include <new>

#include "IScheduler.h"
#include "JInetConfig.h"
#include "VrBase64.h"
#include "VrDynamicThreadPool.h"
#include "VrLog.h"
#include "VrRegEntry.h"
#include "VrTaskAdapter.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;

namespace {

const char kPoolName[] = "JCredentialsStorePool";
const size_t kPoolMinimum = 0;
// Two threads are needed: one can sit blocked in the dialog while the other runs the task that
// closes it. With one, shutdown would wait for a cancellation that could not start.
const size_t kPoolMaximum = 2;
const vruint32 kPoolIdleSeconds = 30;
const char kDataValue[] = "Data";
// Written as the sixth string of each record. The reader needs a string in that place but does not
// compare its text.
const char kRecordMarker[] = "quiet";

// The store whose dialog answer this pool thread is handing in, so that a store released from
// inside it does not stop (and wait for) the pool it runs on.
thread_local const void* t_answeringStore = NULL;

class AnsweringMark {
public:
    explicit AnsweringMark(const void* store) : _previous(t_answeringStore) { t_answeringStore = store; }
    // Putting the earlier value back lets marks nest on one thread.
    ~AnsweringMark() { t_answeringStore = _previous; }

private:
    const void* _previous;
};

// One string of a record: the bytes up to the next zero byte or the end of the block, taken as
// they are. 2014 at the end of the block.
VrResult readRecordString(const VrMemBlock& block, size_t& pos, VrString& out) {
    // From the four bytes a, b, zero, c the first call gives "ab" and moves pos to 3, the second
    // gives "c" and moves it to 4, and the third reports the end. A zero byte right at pos is a
    // successful empty string, not the end.
    const size_t size = block.getSize();
    if (pos >= size) return VrResult(VrError::eEnd);
    const char* begin = reinterpret_cast<const char*>(block.getData()) + pos;
    const void* zero = memchr(begin, 0, size - pos);
    const size_t length = zero != NULL ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : size - pos;
    out.setSensitive(true);
    out.clear();
    if (length > 0) {
        VrResult r = out.assign(begin, length);
        if (r.isError()) return r;
    }
    pos += length + (zero != NULL ? 1 : 0);
    return VrResult(VrError::eNoError);
}

// Writing at the block's present size appends. An empty text still adds its zero byte, which keeps
// the later strings of a record in their places.
VrResult writeRecordString(VrMemBlock& block, const VrString& text) {
    // The string's bytes and its zero byte.
    return block.write(text.c_str(), text.length() + 1, block.getSize());
}

}  // namespace

// The credentials map is ordered by this, so the name outweighs the scope: {"A", "z"} comes before
// {"B", "a"}.
bool CredentialsKey::operator<(const CredentialsKey& other) const {
    int byName = strcmp(name.c_str(), other.name.c_str());
    if (byName != 0) return byName < 0;
    return strcmp(scope.c_str(), other.scope.c_str()) < 0;
}

// The result refers to one of the two arguments and must not outlive them.
const CredentialsKey& CredentialsKey::dialogKey(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) {
    if (realmKey.scope.length() != 0) return realmKey;
    if (realmKey.name == proxyKey.name) return proxyKey;
    return realmKey;
}

// ---- dialog tasks ----

JAcquireCredentialsTask::JAcquireCredentialsTask(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                                 const ICredentialsUIPtr& ui,
                                                 const std::weak_ptr<ICredentialsAcquisitionListener>& listener,
                                                 const std::shared_ptr<std::atomic<bool>>& stopping)
    : VrTask("JAcquireCredentialsTask", 0),
      _realmKey(realmKey),
      _proxyKey(proxyKey),
      _remember(false),
      _credentialsUI(ui),
      _listener(listener),
      _stopping(stopping) {}

// Holds its pool thread for as long as the user takes to answer, then hands the outcome to the
// store through exactly one of the three listener calls.
VrResult JAcquireCredentialsTask::execute(VrThread*) {
    VrResult result(VrError::eUserCanceled);
    if (!_stopping || !_stopping->load()) {
        vrLog(1, NULL, NULL, "Displaying proxy credentials dialog");
        result = _credentialsUI->acquireCredentials(CredentialsKey::dialogKey(_realmKey, _proxyKey), _credentials,
                                                    _remember);
    }
    // Whatever the dialog assigned, the credentials stay wiped on release.
    _credentials.markSensitive();
    const VrResultCode code = result.getCode();
    if (code != VrError::eNoError && code != VrError::eUserCanceled && !result.isError()) {
        // Neither accepted nor cancelled, yet no failure code: reported as a failure all the same.
        VrResult odd(VrError::eUnexpected, "Credentials dialog answered %d", code);
        result = odd;
    }

    // Locked only after the dialog has closed. A strong pointer held while it was open would keep
    // the store alive, and its destructor could not run to close the dialog.
    std::shared_ptr<ICredentialsAcquisitionListener> listener = _listener.lock();
    // The mark holds the address of the listener base, not of the whole store; the destructor has
    // to compare the same kind of pointer.
    AnsweringMark mark(listener.get());
    if (result.getCode() == VrError::eUserCanceled) {
        vrLog(1, NULL, NULL, "Proxy credentials cancelled");
        if (listener) listener->onDialogCancelled(_realmKey, _proxyKey);
    } else if (result.isError()) {
        result.log(1, "Proxy credentials failed");
        if (listener) listener->onDialogFailed(_realmKey, _proxyKey, result);
    } else {
        vrLog(1, NULL, NULL, "Proxy credentials acquired");
        if (listener) listener->onDialogCredentials(_realmKey, _proxyKey, StoredCredentials(_credentials, _remember));
    }
    // A store released by this answer is let go while the mark still stands.
    listener.reset();
    return result;
}

JCancelAcquisitionTask::JCancelAcquisitionTask(const ICredentialsUIPtr& ui)
    : VrTask("JCancelAcquisitionTask", 0), _credentialsUI(ui) {}

VrResult JCancelAcquisitionTask::execute(VrThread*) {
    if (_credentialsUI) _credentialsUI->cancelAcquisition();
    return VrResult(VrError::eNoError);
}

// ---- waiting requests ----

JAcquisitionReportTask::JAcquisitionReportTask(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                               const std::weak_ptr<IAcquireCredentialsListener>& listener,
                                               const std::weak_ptr<ICredentialsTimeoutListener>& timeoutListener)
    : JTriggeredTaskBase("JAcquisitionReportTaskTrigger", VrEvent::eManualReset),
      _realmKey(realmKey),
      _proxyKey(proxyKey),
      _listener(listener),
      _timeoutListener(timeoutListener),
      _thread(pthread_self()),
      _withdrawn(false) {}

JAcquisitionReportTask::~JAcquisitionReportTask() {
    // Its time-out task is disarmed by the base; cancelling it is its scheduler's own business.
    _scheduler = NULL;
}

void JAcquisitionReportTask::arm(IScheduler* scheduler, vruint32 timeoutMs) {
    _scheduler = scheduler;
    // _withdraw compares this thread with its own to decide whether it may cancel on the scheduler
    // directly, so arm has to run on the scheduler's thread.
    _thread = pthread_self();
    startTimeout(timeoutMs);
    // shared_from_this needs a shared pointer that already owns the request, which is why arming
    // is a step of its own and not part of the constructor.
    scheduler->addTriggeredTask(shared_from_this(), getEvent());
}

void JAcquisitionReportTask::setOutcome(const VrResult& outcome, const UserCredentials* credentials) {
    _outcome = outcome;
    // Without credentials the field stays as it was; executeTask reads it only when the outcome is
    // eNoError.
    if (credentials != NULL) _credentials = *credentials;
}

// While the store lives, it decides under its mutex whether the time-out or an answer came first.
// The strong listener pointer taken here keeps the raw pointer passed on valid for the whole call.
void JAcquisitionReportTask::handleTimeout() {
    std::shared_ptr<IAcquireCredentialsListener> listener = _listener.lock();
    std::shared_ptr<ICredentialsTimeoutListener> store = _timeoutListener.lock();
    if (store) {
        store->onAcquisitionTimeout(_realmKey, _proxyKey, listener.get(), this);
        return;
    }
    // The store is gone: nobody else can end this request.
    if (_scheduler != NULL) _scheduler->cancelTask(shared_from_this());
    if (listener) listener->handleCredentialsTimeout();
}

void JAcquisitionReportTask::executeTask(IScheduler*) {
    // Comes before every early return, so that a withdrawn request or one without a listener does
    // not time out afterwards.
    stopTimeout();
    // The trigger was set after the store let its mutex go, so these fields are settled.
    if (_withdrawn) return;
    std::shared_ptr<IAcquireCredentialsListener> listener = _listener.lock();
    if (!listener) return;
    switch (_outcome.getCode()) {
        case VrError::eNoError:
            listener->onUserCredentialsAcquired(_credentials);
            break;
        case VrError::eUserCanceled:
            listener->onCredentialsCancelled();
            break;
        // A failure with this code coming from the dialog is also told as a time-out, not as a
        // failure.
        case VrError::eTimeout:
            listener->handleCredentialsTimeout();
            break;
        default:
            listener->onCredentialsFailed(VrResult(_outcome));
            break;
    }
}

// ---- the store ----

JCredentialsStore::JCredentialsStore()
    : _pool(new VrDynamicThreadPool(kPoolName, kPoolMinimum, kPoolMaximum, kPoolIdleSeconds)),
      _stopping(false),
      _stopFlag(std::make_shared<std::atomic<bool>>(false)),
      _poolStopped(false),
      _config(NULL) {}

JCredentialsStore::~JCredentialsStore() {
    // The cast matters: with several base classes the listener part may lie at another address
    // than the store itself, and the mark was made from the listener pointer.
    if (t_answeringStore == static_cast<const ICredentialsAcquisitionListener*>(this)) {
        // Released on its own pool thread, inside a dialog answer: another thread stops and
        // frees the pool, since this one cannot wait for itself.
        VrDynamicThreadPool::stopAndDeleteElsewhere(_pool.release());
    } else {
        // Returns early when the pool was already stopped by an explicit call.
        shutdown();
    }
    // Waiting requests stay armed on their schedulers; they find the store gone and end by their
    // time-outs.
    std::list<JAcquisitionReportTaskPtr> pending;
    pending.swap(_pending);
}

// The pointer leads into the map, so it is good only while the mutex is held and the entry stays.
// Callers copy what they need before they unlock.
const StoredCredentials* JCredentialsStore::_findLocked(const CredentialsKey& proxyKey) const {
    if (!proxyKey.isValid()) return NULL;
    TCredentialsMap::const_iterator it = _credentials.find(proxyKey);
    return it == _credentials.end() ? NULL : &it->second;
}

bool JCredentialsStore::hasCredentials(const CredentialsKey&, const CredentialsKey& proxyKey) {
    VrScopedLock hold(_mutex);
    return _findLocked(proxyKey) != NULL;
}

void JCredentialsStore::getCredentials(const CredentialsKey&, const CredentialsKey& proxyKey,
                                       IAcquireCredentialsListener* listener) {
    // The entry is copied out so that the listener is called without the mutex and can call the
    // store again, for instance to forget these very credentials.
    UserCredentials found;
    bool have = false;
    {
        VrScopedLock hold(_mutex);
        const StoredCredentials* entry = _findLocked(proxyKey);
        if (entry != NULL) {
            found = entry->credentials;
            have = true;
        }
    }
    if (listener == NULL) return;
    if (have)
        listener->onUserCredentialsAcquired(found);
    else
        listener->onCredentialsFailed(VrResult(VrError::eNotFound, "No credentials"));
}

// Ends in one of three ways: a stored entry or a refusal is told to the listener before the call
// returns, and anything else becomes a waiting request answered later through its trigger or
// time-out.
void JCredentialsStore::acquireCredentials(const CredentialsKey& realmKey, const CredentialsKey& proxyKey,
                                           IScheduler* scheduler, vruint32 timeoutMs,
                                           const std::weak_ptr<IAcquireCredentialsListener>& listener) {
    VrScopedLock hold(_mutex);
    const StoredCredentials* entry = _findLocked(proxyKey);
    if (entry != NULL) {
        // Copied before unlocking, since another thread may then replace or erase the entry.
        UserCredentials copy(entry->credentials);
        hold.unlock();
        std::shared_ptr<IAcquireCredentialsListener> strong = listener.lock();
        if (strong) strong->onUserCredentialsAcquired(copy);
        return;
    }
    VrResult refused(VrError::eNoError);
    if (!_credentialsUI) {
        refused = VrResult(VrError::eNotInitialized, "User credentials UI not installed");
    } else if (scheduler == NULL) {
        refused = VrResult(VrError::eBadParameter, "Credentials requested without a scheduler");
    } else if (!proxyKey.isValid()) {
        // Credentials are only ever bound to a proxy.
        refused = VrResult(VrError::eBadParameter, "Credentials requested without a proxy");
    }
    JAcquisitionReportTaskPtr request;
    if (refused.isSuccess()) {
        try {
            // Shares ownership with the store but points to its time-out interface. That base is
            // private, so the conversion is made here, inside the class, and not left to
            // make_shared.
            std::shared_ptr<ICredentialsTimeoutListener> self(shared_from_this(),
                                                              static_cast<ICredentialsTimeoutListener*>(this));
            request = std::make_shared<JAcquisitionReportTask>(realmKey, proxyKey, listener, self);
        } catch (const std::bad_alloc&) {
        } catch (const std::bad_weak_ptr&) {
            refused = VrResult(VrError::eBadState, "Credentials store not owned by a shared pointer");
        }
        // A failed allocation leaves refused at success and request empty. This test turns that
        // case, and a request without an event, into eNoMemory.
        if (refused.isSuccess() && (!request || !request->getEvent())) {
            request.reset();
            refused = VR_RESULT_NEW(VrError::eNoMemory);
        }
    }
    if (refused.isError()) {
        // Released first, so the listener may call back into the store.
        hold.unlock();
        std::shared_ptr<IAcquireCredentialsListener> strong = listener.lock();
        if (strong) strong->onCredentialsFailed(refused);
        return;
    }
    // Armed before it joins the queue: arm fills in the scheduler and thread that _withdraw relies
    // on for any request found in _pending.
    request->arm(scheduler, timeoutMs);
    _pending.push_back(request);
    _startNextDialogLocked();
}

// Called whenever a request is added or a dialog ends. A set _currentDialog is what keeps dialogs
// to one at a time.
void JCredentialsStore::_startNextDialogLocked() {
    if (_stopping || _currentDialog || _pending.empty() || !_credentialsUI) return;
    // The oldest request only lends its keys. It stays in the queue while the dialog is open, so
    // it can still time out, be cancelled or be answered by a reload.
    const JAcquisitionReportTaskPtr& oldest = _pending.front();
    std::shared_ptr<JAcquireCredentialsTask> dialog;
    VrResult queued(VrError::eNoError);
    try {
        std::shared_ptr<ICredentialsAcquisitionListener> self(shared_from_this(),
                                                              static_cast<ICredentialsAcquisitionListener*>(this));
        dialog = std::make_shared<JAcquireCredentialsTask>(oldest->_realmKey, oldest->_proxyKey, _credentialsUI, self,
                                                            _stopFlag);
        // The mutex is held until this method is done, so even a dialog that answers at once
        // cannot reach _dialogEnded before the field is set.
        _currentDialog = dialog;
        queued = _pool->execute(std::make_shared<jscheduler::VrTaskAdapter>(dialog));
    } catch (const std::exception&) {
        queued = VR_RESULT_NEW(VrError::eNoMemory);
    }
    // Clearing the field also lets the next request try again; otherwise the store would go on
    // waiting for a dialog that never ran.
    if (queued.isError()) {
        // No dialog can be shown: the waiting requests end by their time-outs.
        _currentDialog.reset();
        vrLogResultText(3, NULL, queued, "Failed to start the proxy credentials dialog");
    }
}

void JCredentialsStore::_answerLocked(const CredentialsKey& proxyKey, const VrResult& outcome,
                                      const UserCredentials* credentials,
                                      std::list<JAcquisitionReportTaskPtr>& signal) {
    // No request waits under an invalid key, because acquireCredentials refuses it.
    if (!proxyKey.isValid()) return;
    // With requests for proxies P, Q and P waiting, an answer for P moves the first and third to
    // signal and leaves Q in line.
    for (auto it = _pending.begin(); it != _pending.end();) {
        if ((*it)->_proxyKey == proxyKey) {
            (*it)->setOutcome(outcome, credentials);
            // Copied to signal before the erase, so the request stays alive until its trigger is
            // set.
            signal.push_back(*it);
            it = _pending.erase(it);
        } else {
            ++it;
        }
    }
}

void JCredentialsStore::_signal(const std::list<JAcquisitionReportTaskPtr>& requests) {
    for (const JAcquisitionReportTaskPtr& request : requests)
        if (request->getEvent()) request->getEvent()->set();
}

// The common end of all three dialog answers. credentials is NULL unless the user accepted, and
// then nothing is stored or saved.
void JCredentialsStore::_dialogEnded(const CredentialsKey& proxyKey, const VrResult& outcome,
                                     const StoredCredentials* credentials) {
    std::list<JAcquisitionReportTaskPtr> signal;
    {
        VrScopedLock hold(_mutex);
        // Must be cleared before _startNextDialogLocked below, which does nothing while a dialog
        // is current.
        _currentDialog.reset();
        if (credentials != NULL && proxyKey.isValid()) {
            StoredCredentials& entry = _credentials[proxyKey];
            // Stored even when the user did not ask to be remembered: such an entry serves lookups
            // from memory and is only left out of the saved records.
            entry.credentials = credentials->credentials;
            entry.remember = credentials->remember;
            // A new answer without remember also takes an older saved record for this proxy out of
            // storage, as the whole value is rewritten.
            _saveLocked();
        }
        // Answers go out before the next dialog is chosen. The other way round, a request for this
        // same proxy could still be first in line and the user would be asked twice.
        _answerLocked(proxyKey, outcome, credentials != NULL ? &credentials->credentials : NULL, signal);
        _startNextDialogLocked();
    }
    _signal(signal);
}

void JCredentialsStore::onDialogCredentials(const CredentialsKey&, const CredentialsKey& proxyKey,
                                            const StoredCredentials& credentials) {
    _dialogEnded(proxyKey, VrResult(VrError::eNoError), &credentials);
}

void JCredentialsStore::onDialogCancelled(const CredentialsKey&, const CredentialsKey& proxyKey) {
    _dialogEnded(proxyKey, VrResult(VrError::eUserCanceled), NULL);
}

void JCredentialsStore::onDialogFailed(const CredentialsKey&, const CredentialsKey& proxyKey, const VrResult& result) {
    _dialogEnded(proxyKey, result, NULL);
}

void JCredentialsStore::_withdraw(const JAcquisitionReportTaskPtr& request,
                                  std::list<JAcquisitionReportTaskPtr>& signal) {
    // Both callers hold the mutex and have already taken the request out of _pending, so no later
    // answer can reach it.
    if (pthread_equal(pthread_self(), request->_thread)) {
        request->stopTimeout();
        if (request->_scheduler != NULL) request->_scheduler->cancelTask(request);
    } else {
        request->_withdrawn = true;
        signal.push_back(request);
    }
}

void JCredentialsStore::onAcquisitionTimeout(const CredentialsKey&, const CredentialsKey&,
                                             IAcquireCredentialsListener* listener, JAcquisitionReportTask* request) {
    bool found = false;
    std::list<JAcquisitionReportTaskPtr> signal;
    {
        VrScopedLock hold(_mutex);
        for (auto it = _pending.begin(); it != _pending.end(); ++it) {
            // Compared by address, because several requests may share one proxy key and one
            // listener.
            if (it->get() == request) {
                // This copy keeps the request alive after the erase, for _withdraw to use.
                JAcquisitionReportTaskPtr taken = *it;
                _pending.erase(it);
                _withdraw(taken, signal);
                found = true;
                break;
            }
        }
    }
    _signal(signal);
    // Not found: the answer is on its way to the request already. The dialog stays open either
    // way; its answer is still stored.
    if (found && listener != NULL) listener->handleCredentialsTimeout();
}

// Takes back at most one request, the oldest with this proxy key and listener. An open dialog
// stays open, and a request whose answer is already on its way is no longer in the list and still
// reports it.
void JCredentialsStore::cancelAcquisition(const CredentialsKey&, const CredentialsKey& proxyKey, IScheduler*,
                                          IAcquireCredentialsListener* listener) {
    std::list<JAcquisitionReportTaskPtr> signal;
    {
        VrScopedLock hold(_mutex);
        for (auto it = _pending.begin(); it != _pending.end(); ++it) {
            JAcquisitionReportTaskPtr request = *it;
            if (request->_proxyKey != proxyKey) continue;
            // A request whose listener is gone yields NULL here and so matches only a NULL
            // listener.
            std::shared_ptr<IAcquireCredentialsListener> owner = request->_listener.lock();
            if (owner.get() != listener) continue;
            _pending.erase(it);
            _withdraw(request, signal);
            break;
        }
    }
    _signal(signal);
}

void JCredentialsStore::forgetCredentials(const CredentialsKey&, const CredentialsKey& proxyKey) {
    VrScopedLock hold(_mutex);
    if (proxyKey.isValid()) _credentials.erase(proxyKey);
    // Rewrites the saved value without the entry; otherwise the next load would bring it back.
    _saveLocked();
}

// An entry is added only once all six of its strings were read, so a record cut short is dropped
// while those before it are kept.
void JCredentialsStore::readRecords(const VrMemBlock& block, TCredentialsMap& out) {
    size_t pos = 0;
    for (;;) {
        CredentialsKey key;
        StoredCredentials entry;
        VrString marker;
        if (readRecordString(block, pos, key.name).isError() || key.name.length() == 0) return;
        if (readRecordString(block, pos, key.scope).isError()) return;
        if (readRecordString(block, pos, entry.credentials.userName).isError()) return;
        if (readRecordString(block, pos, entry.credentials.password).isError()) return;
        if (readRecordString(block, pos, entry.credentials.domain).isError()) return;
        // Only remembered entries are ever written, so the flag itself is not part of the record.
        entry.remember = true;
        if (readRecordString(block, pos, marker).isError()) return;
        entry.credentials.markSensitive();
        out.insert(std::make_pair(key, entry));
    }
}

VrResult JCredentialsStore::writeRecords(const TCredentialsMap& entries, VrMemBlock& out) {
    out.setSensitive(true);
    // Records are gathered in a block of their own, so a failure part way leaves the contents of
    // out alone.
    VrMemBlock block;
    block.setSensitive(true);
    const VrString marker(kRecordMarker);
    for (const auto& item : entries) {
        if (!item.second.remember) continue;
        const UserCredentials& c = item.second.credentials;
        // This order is the storage format and has to match the order of reads in readRecords. A
        // changed order would put, say, a password into the user name.
        const VrString* strings[] = {&item.first.name, &item.first.scope, &c.userName, &c.password, &c.domain,
                                     &marker};
        for (const VrString* s : strings) {
            VrResult r = writeRecordString(block, *s);
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
    }
    VrResult r = out.assign(block.getData(), block.getSize());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

void JCredentialsStore::_loadLocked() {
    // Cleared first, so each early return below leaves the map empty. Entries that were kept in
    // memory only are gone after a load too.
    _credentials.clear();
    if (_config == NULL) return;
    std::shared_ptr<VrRegEntry> node = _config->getStorageNodes().openAuthInfoNode();
    if (!node) return;
    VrString text;
    text.setSensitive(true);
    if (node->getString(kDataValue, text, "").isError()) return;
    VrMemBlock block;
    block.setSensitive(true);
    if (VrBase64::decode(block, text).isError()) return;
    const uint8_t zero = 0;
    // Behind complete records this extra zero reads as an empty name, which ends readRecords. If
    // the data stops just before the last marker, it supplies an empty marker and that record is
    // still taken.
    if (block.write(&zero, 1, block.getSize()).isError()) return;
    readRecords(block, _credentials);
}

void JCredentialsStore::load() {
    VrScopedLock hold(_mutex);
    _loadLocked();
}

void JCredentialsStore::_saveLocked() {
    if (_config == NULL) return;
    std::shared_ptr<VrRegEntry> node = _config->getStorageNodes().openAuthInfoNode();
    if (!node) return;
    VrMemBlock block;
    // On this and the other early returns the value saved before stays in place.
    if (writeRecords(_credentials, block).isError()) return;
    VrString text;
    text.setSensitive(true);
    // With nothing remembered, encoding is skipped and the empty text is written, which replaces
    // records saved earlier.
    if (block.getSize() > 0 && VrBase64::encode(text, block.getData(), block.getSize(), 0).isError()) return;
    VrResult r = node->setString(kDataValue, text.c_str());
    // A failed save is only logged; the map goes on serving the credentials in memory.
    if (r.isError()) vrLogResultText(2, NULL, r, "Failed to save the proxy credentials");
}

// A request answered here may be the one whose dialog is open. The dialog is left alone, and its
// later answer is stored as usual.
void JCredentialsStore::reload() {
    std::list<JAcquisitionReportTaskPtr> signal;
    {
        VrScopedLock hold(_mutex);
        _loadLocked();
        for (auto it = _pending.begin(); it != _pending.end();) {
            const StoredCredentials* entry = _findLocked((*it)->_proxyKey);
            if (entry != NULL) {
                (*it)->setOutcome(VrResult(VrError::eNoError), &entry->credentials);
                signal.push_back(*it);
                it = _pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    _signal(signal);
}

void JCredentialsStore::shutdown() {
    VrScopedLock hold(_mutex);
    _stopping = true;
    // _stopping holds back new dialogs under the mutex, while this flag reaches a dialog task
    // already queued, which runs without the mutex. Both are set before the cancellation is sent.
    _stopFlag->store(true);
    if (_poolStopped) return;
    std::shared_ptr<JCancelAcquisitionTask> cancel;
    if (_currentDialog) {
        try {
            cancel = std::make_shared<JCancelAcquisitionTask>(_credentialsUI);
        } catch (const std::bad_alloc&) {
        }
    }
    // Must be released before waiting: the closing dialog answers through _dialogEnded, which
    // takes the mutex, and the pool could not finish while it is held here.
    hold.unlock();
    // The cancellation runs to its end before the pool is stopped, since a thread blocked in the
    // dialog would hold up the stop.
    if (cancel && _pool->execute(std::make_shared<jscheduler::VrTaskAdapter>(cancel)).isSuccess())
        cancel->waitDone(kVrWaitInfinite);
    _pool->stop();
    hold.lock();
    // Makes later calls, including the one from the destructor, return early. Requests made after
    // this still join the queue, but with no dialog to come they end by their time-outs unless a
    // reload or a cancellation takes them first.
    _poolStopped = true;
}

size_t JCredentialsStore::getPendingCount() {
    VrScopedLock hold(_mutex);
    return _pending.size();
}

// True from the moment the dialog is queued on the pool, which may be shortly before the user sees
// it.
bool JCredentialsStore::isDialogShown() {
    VrScopedLock hold(_mutex);
    return _currentDialog != nullptr;
}

// ---- system credentials ----

void JSystemCredentials::getCredentials(const CredentialsKey&, const CredentialsKey&,
                                        IAcquireCredentialsListener* listener) {
    if (listener != NULL) listener->onLogonCredentialsAcquired();
}

// Answers on the calling thread before it returns, with no use for keys, scheduler or time-out.
// Nothing is ever left waiting, which is why cancelAcquisition has nothing to do for this source.
void JSystemCredentials::acquireCredentials(const CredentialsKey&, const CredentialsKey&, IScheduler*, vruint32,
                                            const std::weak_ptr<IAcquireCredentialsListener>& listener) {
    std::shared_ptr<IAcquireCredentialsListener> strong = listener.lock();
    if (strong) strong->onLogonCredentialsAcquired();
}

}  // namespace jinet
}  // namespace sockets
