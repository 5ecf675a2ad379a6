/*
 * Saves found connection specs to the configuration, caches one per protocol in memory, and passes
 * them to waiting acquirers through triggered tasks. storeSpec writes the record first, then swaps
 * the cached copy and moves matching tasks from _pending to _published under _mutex, and sets
 * their events only after releasing it. Each task then runs on its own scheduler, takes itself out
 * of _published and tells its listener unless it was withdrawn. Where both locks are needed,
 * _mutex is taken before a task's _stateMutex. The reading half turns stored values back into
 * records and rejects those with missing or out-of-range fields. The monitor host and the
 * installers at the end connect the store to the other services.
 */
#include "JConnectionSpecStore.h"

#include <new>

#include "JConnSpecHelper.h"
#include "JHttpUrl.h"
#include "JInetConfig.h"
#include "VrAssert.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;

namespace {

// Manual entries are looked up under the names "0000" to "0019"; an entry with a higher index is
// not read.
const vruint32 kManualEntries = 20;

// The default is put back after a failed read, so callers need not care what getInt32 left in
// value.
vrint32 readNumber(VrRegEntry& node, const char* name, vrint32 defaultValue) {
    vrint32 value = defaultValue;
    if (node.getInt32(name, value, defaultValue).getCode() != VrError::eNoError) value = defaultValue;
    return value;
}

// "host:port" as the store writes it, any port 1 to 65535: the URL parser stops at 65534, and a
// proxy on 65535 written by one run must read back in the next.
bool readHostAndPort(const VrString& text, VrString& host, vruint16& port) {
    jhttp::JProxyUrlParser parsed(text);
    if (parsed.isValid()) {
        host = parsed.getHost();
        port = parsed.getPort();
        return true;
    }
    // Reached only when the parser refused the whole text. For "proxy.example:65535" the port text
    // is "65535" and the part before the colon is checked on its own; any other port text means
    // the value really is invalid.
    size_t colon = text.findLastOf(":", 0);
    if (colon == VrString::npos) return false;
    VrString portText = text.substr(colon + 1);
    portText.trim();
    if (portText != "65535") return false;
    jhttp::JProxyUrlParser hostOnly(text.substr(0, colon) + ":1");
    if (!hostOnly.isValid()) return false;
    host = hostOnly.getHost();
    port = 65535;
    return true;
}

// "Proxy" of a type 2 or 4 record: a valid host:port.
bool readProxy(VrRegEntry& node, StoredConnectionSpec& record) {
    VrString text;
    if (node.getString("Proxy", text, "").getCode() != VrError::eNoError || text.length() == 0) return false;
    VrString host;
    vruint16 port = 0;
    if (!readHostAndPort(text, host, port)) return false;
    // Connection types and proxy types are numbered differently: connection type 2 becomes proxy
    // type 1, and 4 becomes 2. The record is touched only after the text has parsed, so a bad
    // "Proxy" leaves its proxy fields as they were.
    record.proxy.type = record.connectionType == JConnectionType::eHttpProxy ? JProxyType::eHttp : JProxyType::eSocks;
    record.proxy.host = host;
    record.proxy.port = port;
    record.proxySource = static_cast<vruint32>(readNumber(node, "ProxySource", 0));
    return true;
}

// Compares whole values, not bits. A stored method such as 6 passes the 1 to 32 range check but
// counts as using no proxy.
bool usesProxy(vruint32 type) { return type == JConnectionType::eHttpProxy || type == JConnectionType::eSocks; }

bool inRange(vrint32 value, vrint32 low, vrint32 high) { return value >= low && value <= high; }

// A missing value reads as 0, which lies outside 1 to 4 and so becomes eLastGood, as does any
// unknown number.
vruint32 readDetector(VrRegEntry& node) {
    vrint32 detector = readNumber(node, "OriginalDetector", 0);
    return inRange(detector, JOriginalDetector::eManual, JOriginalDetector::eCda) ? static_cast<vruint32>(detector)
                                                                                  : JOriginalDetector::eLastGood;
}

// Pads to four digits: index 7 gives "0007".
VrString indexName(vruint32 index) {
    VrString name;
    name.format("%04u", index);
    return name;
}

}  // namespace

// ---- JConnSpecAcqTask ----

JConnSpecAcqTask::JConnSpecAcqTask(const IJInetProtocolPtr& protocol_, ISpecStoreListener* listener_)
    : jscheduler::JTriggeredTaskBase("ConnSpecAcq", 1),
      protocol(protocol_),
      listener(listener_),
      _withdrawn(false),
      _scheduler(NULL),
      _thread(pthread_self()) {}

// Runs when the event is set, either by storeSpec with an answer or by a withdrawal from another
// thread. The state is copied under _stateMutex and the rest works on the copies, so the listener
// is called with no lock held and may call the store again.
void JConnSpecAcqTask::executeTask(IScheduler*) {
    JConnectionSpecPtr answer;
    bool withdrawn;
    {
        std::lock_guard<std::mutex> hold(_stateMutex);
        withdrawn = _withdrawn;
        answer = spec;
        _withdrawn = true;  // runs once
    }
    // _stateMutex must be free by now: storeSpec and cancelAcquisition take _mutex first and the
    // task's lock second, while _taskRan takes _mutex, so calling it with the task's lock held
    // could deadlock. The weak pointer covers a store destroyed before its task ran.
    std::shared_ptr<JConnectionSpecStore> store = _store.lock();
    if (store) store->_taskRan(this);
    if (withdrawn || !answer || listener == NULL) return;
    vrLog(0, NULL, NULL, "%s submit conn spec for protocol %d(%s)", __PRETTY_FUNCTION__,
          static_cast<vrint32>(protocol->getProtocolId()), protocol->getProtocolName());
    listener->specStored(answer);
}

// ---- JConnectionSpecStore ----

JConnectionSpecStore::JConnectionSpecStore() : _config(NULL), _listener(NULL) {}

JConnectionSpecStore::~JConnectionSpecStore() {
    // Tasks still registered on their schedulers find the store gone; nothing answers them.
    std::map<JConnSpecAcqTaskPtr, IScheduler*> pending;
    std::set<JConnSpecAcqTaskPtr> published;
    {
        // Only the swap happens under the lock. The tasks are released when the two locals go out
        // of scope, after the mutex is free again.
        VrScopedLock hold(_mutex);
        pending.swap(_pending);
        published.swap(_published);
    }
}

// The configuration is kept as a plain pointer and must outlive its use here. The reading and
// writing methods use it without taking _mutex, so set it before other threads work with the
// store.
void JConnectionSpecStore::setConfig(JInetConfig* config) {
    {
        VrScopedLock hold(_mutex);
        _config = config;
    }
    _convertFormerLastGood();
}

// storeSpec calls the listener while holding this same mutex. Once setListener(NULL) returns, no
// report to the old listener is still running on another thread and none will follow.
void JConnectionSpecStore::setListener(ISpecStoreListener* listener) {
    VrScopedLock hold(_mutex);
    _listener = listener;
}

// Must be called on the scheduler's own thread, because the calling thread is recorded as the one
// allowed to cancel the task later. The lookup and the registration share one lock, so a spec
// stored meanwhile is either found here or finds the task waiting.
void JConnectionSpecStore::acquireSpec(IScheduler* scheduler, const IJInetProtocolPtr& protocol,
                                       ISpecStoreListener* listener) {
    if (scheduler == NULL || !protocol || listener == NULL) {
        vrParameterCheckFailed(VrError::eBadParameter, "scheduler != NULL && protocol && listener != NULL", __FILE__,
                               __LINE__);
        return;
    }
    vrint32 id = static_cast<vrint32>(protocol->getProtocolId());
    VrScopedLock hold(_mutex);
    auto held = _specs.find(id);
    if (held != _specs.end()) {
        JConnectionSpecPtr spec = held->second;
        // Unlocked before the call so that the listener can use the store from inside specStored.
        hold.unlock();
        listener->specStored(spec);
        return;
    }
    vrLog(0, NULL, NULL, "No cached conn spec, register to receive for protocol %d(%s)", id,
          protocol->getProtocolName());
    JConnSpecAcqTaskPtr task;
    try {
        task = std::make_shared<JConnSpecAcqTask>(protocol, listener);
        // A task without an event could not be woken, so this is handled like running out of
        // memory: it is logged and the listener hears nothing.
        if (!task->getEvent()) throw std::bad_alloc();
        task->_scheduler = scheduler;
        task->_thread = pthread_self();
        task->_store = weak_from_this();
        // Kept inside the try block because inserting into the map can also throw.
        _pending[task] = scheduler;
    } catch (const std::bad_alloc&) {
        vrLogResult(3, VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL), __FILE__, __LINE__,
                    NULL);
        return;
    }
    // Still under _mutex, so no other thread can publish or withdraw the task before its scheduler
    // knows it.
    scheduler->addTriggeredTask(task, task->getEvent());
}

// Expects the caller to hold _mutex. The flag is set first, so the task stays silent even if it
// runs after all. cancelTask is called only on the thread that registered the task; from elsewhere
// the task goes into wake, and the caller sets its event so that it runs once, quietly, and is
// finished.
void JConnectionSpecStore::_withdraw(const JConnSpecAcqTaskPtr& task, std::list<JConnSpecAcqTaskPtr>& wake,
                                     bool* cancelled) {
    {
        std::lock_guard<std::mutex> hold(task->_stateMutex);
        task->_withdrawn = true;
    }
    *cancelled = false;
    if (pthread_equal(pthread_self(), task->_thread) && task->_scheduler != NULL) {
        task->_scheduler->cancelTask(task);
        *cancelled = true;
    } else {
        wake.push_back(task);
    }
}

void JConnectionSpecStore::cancelAcquisition(const IJInetProtocolPtr& protocol, ISpecStoreListener* listener) {
    if (!protocol) return;
    vruint32 id = protocol->getProtocolId();
    std::list<JConnSpecAcqTaskPtr> wake;
    {
        VrScopedLock hold(_mutex);
        for (auto it = _pending.begin(); it != _pending.end();) {
            // Both listener and protocol must match, so the same listener's wait for another
            // protocol goes on.
            if (it->first->listener == listener && it->first->protocol->getProtocolId() == id) {
                bool cancelled;
                _withdraw(it->first, wake, &cancelled);
                it = _pending.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = _published.begin(); it != _published.end();) {
            if ((*it)->listener == listener && (*it)->protocol->getProtocolId() == id) {
                bool cancelled;
                std::list<JConnSpecAcqTaskPtr> ignored;
                // A published task is signalled already: it runs and tells nobody.
                _withdraw(*it, ignored, &cancelled);
                // A cancelled task will not run and so cannot remove itself, which is why it is
                // erased here. One that was not cancelled stays until its own run reaches
                // _taskRan.
                it = cancelled ? _published.erase(it) : std::next(it);
            } else {
                ++it;
            }
        }
    }
    // Set after the lock is released, because a woken task needs _mutex in _taskRan.
    for (const JConnSpecAcqTaskPtr& task : wake) task->getEvent()->set();
}

// The set is ordered by shared pointers and the task passes a raw one, hence the walk.
void JConnectionSpecStore::_taskRan(JConnSpecAcqTask* task) {
    VrScopedLock hold(_mutex);
    for (auto it = _published.begin(); it != _published.end(); ++it) {
        if (it->get() == task) {
            _published.erase(it);
            return;
        }
    }
    // Woken by a withdrawal from another thread while it was still waiting: nothing to drop.
}

// The record is written before the cache changes and without holding _mutex, so acquirers are not
// blocked by the configuration write.
void JConnectionSpecStore::storeSpec(const JConnectionSpecPtr& spec) {
    if (!spec) {
        vrParameterCheckFailed(VrError::eBadParameter, "spec", __FILE__, __LINE__);
        return;
    }
    {
        VrScopedLock hold(_mutex);
        // The count covers all protocols: with two tasks waiting for protocol 1 and one for
        // protocol 2, storing either spec logs 3.
        vrLog(0, NULL, NULL, "Store spec for protocol %d, %d clients waiting", spec->protocol,
              static_cast<vrint32>(_pending.size()));
    }
    StoredConnectionSpec record;
    spec->toPersistedRecord(record);
    _writeLastGood(record);

    std::list<JConnSpecAcqTaskPtr> signal;
    {
        VrScopedLock hold(_mutex);
        JConnectionSpecPtr kept;
        JConnectionSpecPtr reported;
        try {
            // Both copies are made before anything is changed, so without memory the cached spec
            // and the waiting tasks stay as they were, though the record is already written. The
            // kept copy is shared with the acquirers; the listener gets its own, so changes it
            // makes do not reach the cache.
            kept = std::make_shared<JConnectionSpec>(*spec);
            if (_listener != NULL) reported = std::make_shared<JConnectionSpec>(*spec);
        } catch (const std::bad_alloc&) {
            vrLogResult(3, VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL), __FILE__,
                        __LINE__, NULL);
            return;
        }
        _specs[spec->protocol] = kept;
        for (auto it = _pending.begin(); it != _pending.end();) {
            const JConnSpecAcqTaskPtr& task = it->first;
            if (static_cast<vrint32>(task->protocol->getProtocolId()) != spec->protocol) {
                ++it;
                continue;
            }
            {
                std::lock_guard<std::mutex> state(task->_stateMutex);
                task->spec = kept;
            }
            // Done before the event is set, so that _taskRan finds the entry. Both containers take
            // their copy before the erase, since task refers to the key inside _pending.
            _published.insert(task);
            signal.push_back(task);
            it = _pending.erase(it);
        }
        if (_listener != NULL) _listener->specStored(reported);
    }
    // The tasks call back into the store as they run, so they are signalled once _mutex is free.
    for (const JConnSpecAcqTaskPtr& task : signal) task->getEvent()->set();
}

void JConnectionSpecStore::_writeLastGood(const StoredConnectionSpec& record) {
    if (_config == NULL) return;
    std::shared_ptr<VrClearEntry> node =
        _config->getStorageNodes().openLastGoodProtoNode(static_cast<vruint32>(record.protocol));
    if (!node) return;
    // Write results are not checked: the spec is kept and published all the same.
    node->setInt32("Proto", record.protocol);
    node->setInt32("Method", static_cast<vrint32>(record.connectionType));
    node->setInt32("TargetPort", record.targetPort);
    node->setInt32("Flags", static_cast<vrint32>(record.flags));
    if (usesProxy(record.connectionType)) {
        node->setString("Proxy", record.proxy.toString().c_str());
        node->setInt32("ProxySource", static_cast<vrint32>(record.proxySource));
    } else {
        // The node may still hold a proxy from the protocol's previous spec; without deleting it,
        // a direct record would carry proxy values that do not belong to it.
        node->deleteValue("Proxy");
        node->deleteValue("ProxySource");
    }
    if (record.originalDetector != JOriginalDetector::eLastGood)
        node->setInt32("OriginalDetector", static_cast<vrint32>(record.originalDetector));
}

// Fills the record field by field, so after false it may be partly changed and must not be used.
bool JConnectionSpecStore::readLastGoodSpec(vruint32 protocol, StoredConnectionSpec& record) {
    if (_config == NULL) return false;
    std::shared_ptr<VrClearEntry> node = _config->getStorageNodes().openLastGoodProtoNode(protocol);
    if (!node) return false;
    vrint32 proto = readNumber(*node, "Proto", -1);
    // A missing "Proto" reads as -1 and is refused before the cast to unsigned; a node that names
    // another protocol is refused too.
    if (proto < 0 || static_cast<vruint32>(proto) != protocol) return false;
    record.protocol = proto;
    vrint32 method = readNumber(*node, "Method", 0);
    if (!inRange(method, 1, 32)) return false;
    record.connectionType = static_cast<vruint32>(method);
    vrint32 port = readNumber(*node, "TargetPort", 0);
    if (!inRange(port, 1, 65535)) return false;
    record.targetPort = static_cast<vruint16>(port);
    record.flags = static_cast<vruint32>(readNumber(*node, "Flags", 0));
    // "Proxy" is required for types 2 and 4 and not even read for the others, whose proxy fields
    // keep what the caller passed in.
    if (usesProxy(record.connectionType) && !readProxy(*node, record)) return false;
    record.originalDetector = readDetector(*node);
    return true;
}

// For example, Proto 1, Method 2, Host "a.example:443" and Proxy "p.example:8080" give connection
// type 2, target port 443 and an HTTP proxy on port 8080. As with the last good spec, the record
// may be half filled when the result is false.
bool JConnectionSpecStore::readManualEntry(VrRegEntry& node, StoredConnectionSpec& record) {
    vrint32 proto = readNumber(node, "Proto", -1);
    if (!inRange(proto, 0, 3)) return false;
    record.protocol = proto;
    vrint32 method = readNumber(node, "Method", 0);
    if (!inRange(method, 1, 32)) return false;
    record.connectionType = static_cast<vruint32>(method);
    VrString host;
    if (node.getString("Host", host, "").getCode() != VrError::eNoError || host.length() == 0) return false;
    VrString targetHost;
    vruint16 targetPort = 0;
    // Unlike a last good record, the entry has no separate port value. The host must be valid, but
    // only its port is kept, since the record has no field for a target host.
    if (!readHostAndPort(host, targetHost, targetPort)) return false;
    record.targetPort = targetPort;
    record.flags = static_cast<vruint32>(readNumber(node, "Flags", 0));
    if (usesProxy(record.connectionType) && !readProxy(node, record)) return false;
    record.originalDetector = readDetector(node);
    return true;
}

// Serves both public readers: without a processor it stops at the first match and copies it to
// first, with one it passes on every match. The result tells whether anything matched.
bool JConnectionSpecStore::_walkManualSpecs(vruint32 protocol, StoredConnectionSpec* first,
                                            IPersistSpecProcessor* processor) {
    if (_config == NULL) return false;
    std::shared_ptr<VrClearEntry> manual = _config->getStorageNodes().openManualNode();
    if (!manual) return false;
    bool matched = false;
    for (vruint32 index = 0; index < kManualEntries; ++index) {
        std::unique_ptr<VrRegEntry> node(manual->openSubEntry(indexName(index)));
        // A gap does not end the walk: with usable entries at 0 and 3 and none between, both are
        // considered.
        if (!node) continue;
        StoredConnectionSpec record;
        if (!readManualEntry(*node, record) || static_cast<vruint32>(record.protocol) != protocol) continue;
        // Replaces whatever detector the entry itself named, because its place under the manual
        // node decides.
        record.originalDetector = JOriginalDetector::eManual;
        matched = true;
        if (processor == NULL) {
            if (first != NULL) *first = record;
            return true;
        }
        // The processor gets a reference to a local record, so it may alter it without affecting
        // the configuration or the next entry.
        processor->processSpec(record);
    }
    return matched;
}

bool JConnectionSpecStore::readManualSpec(vruint32 protocol, StoredConnectionSpec& record) {
    return _walkManualSpecs(protocol, &record, NULL);
}

void JConnectionSpecStore::processManualSpecs(vruint32 protocol, IPersistSpecProcessor* processor) {
    // A null processor would mean "first match only" to the walk, so it is turned away here.
    if (processor == NULL) return;
    _walkManualSpecs(protocol, NULL, processor);
}

// Reads entries "0000" and "0001" under the last good node, which have the same layout as manual
// ones, and rewrites each usable one under its protocol.
void JConnectionSpecStore::_convertFormerLastGood() {
    if (_config == NULL) return;
    std::shared_ptr<VrClearEntry> lastGood = _config->getStorageNodes().openLastGoodNode();
    if (!lastGood) return;
    for (vruint32 index = 0; index < 2; ++index) {
        std::unique_ptr<VrRegEntry> former(lastGood->openSubEntry(indexName(index)));
        if (!former) continue;
        StoredConnectionSpec record;
        if (!readManualEntry(*former, record)) continue;
        VrString name;
        name.format("Proto%u", static_cast<vruint32>(record.protocol));
        // The former entries are not deleted here, so without this check every setConfig would
        // overwrite a more recent spec with the old one.
        if (lastGood->subEntryExists(name).getCode() == VrStatus::eYes) continue;
        _writeLastGood(record);
    }
}

size_t JConnectionSpecStore::getPendingCount() {
    VrScopedLock hold(_mutex);
    return _pending.size();
}

size_t JConnectionSpecStore::getPublishedCount() {
    VrScopedLock hold(_mutex);
    return _published.size();
}

// Returns the cached object itself, shared with the acquirers, or an empty pointer when the
// protocol has none.
JConnectionSpecPtr JConnectionSpecStore::getStoredSpec(vrint32 protocol) {
    VrScopedLock hold(_mutex);
    auto it = _specs.find(protocol);
    return it == _specs.end() ? JConnectionSpecPtr() : it->second;
}

// ---- JConnSpecMonitorHost ----

JConnSpecMonitorHost::~JConnSpecMonitorHost() {
    // The store holds this object as a plain pointer, so it must be detached before any member is
    // released.
    if (_specStore) _specStore->setListener(NULL);
    _authProvider.reset();
    _specStore.reset();
}

// Only specs stored after this call are reported; one already cached is not replayed.
void JConnSpecMonitorHost::setup(const JConnectionSpecStorePtr& store, const JAuthProviderPtr& authProvider) {
    _specStore = store;
    _authProvider = authProvider;
    if (_specStore) _specStore->setListener(this);
}

// Credentials stay empty for other protocols and when the lookup fails, and the monitor is still
// told. Nothing is reported until a monitor has been set.
void JConnSpecMonitorHost::specStored(const JConnectionSpecPtr& spec) {
    if (_monitor == NULL || !spec) return;
    UserCredentials credentials;
    // Only JEDI specs reach the monitor's listeners, so only theirs are looked up.
    if (spec->protocol == JProtocolId::eJedi) {
        JConnSpecHelper helper(spec);
        if (helper.acquireCredentials(_authProvider)) credentials = helper.credentials();
    }
    ConnectionSpecPtr copy = ConnectionSpec::fromJConnectionSpec(*spec);
    if (!copy) return;
    _monitor->notify(copy, credentials);
}

// ---- Installers ----

VrResultCode JConnSpecStoreInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    // Without a configuration service the cast gives an empty pointer. The store is installed all
    // the same and works from memory alone: writes do nothing and the stored-spec readers return
    // false.
    std::shared_ptr<JInetConfig> config = std::dynamic_pointer_cast<JInetConfig>(host->getService(JInetServiceId::eConfig));
    JConnectionSpecStorePtr store;
    try {
        store = std::make_shared<JConnectionSpecStore>();
    } catch (const std::bad_alloc&) {
        return VrError::eNoMemory;
    }
    // Comes before installService, so former entries are converted before the host can hand the
    // store to anyone.
    store->setConfig(config.get());
    return host->installService(store);
}

VrResultCode JConnSpecMonitorInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    // The store has to be installed first: if it is not found here, the monitor host is still
    // installed but receives no specs.
    JConnectionSpecStorePtr store =
        std::dynamic_pointer_cast<JConnectionSpecStore>(host->getService(JInetServiceId::eConnSpecStore));
    JAuthProviderPtr authProvider =
        std::dynamic_pointer_cast<JAuthProvider>(host->getService(JInetServiceId::eAuthProvider));
    JConnSpecMonitorHostPtr monitorHost;
    try {
        monitorHost = std::make_shared<JConnSpecMonitorHost>();
    } catch (const std::bad_alloc&) {
        return VrError::eNoMemory;
    }
    monitorHost->setup(store, authProvider);
    return host->installService(monitorHost);
}

}  // namespace jinet
}  // namespace sockets
