/*
 * Answers requests for connection specs without probing the network. The direct provider builds
 * its spec on the spot; the cached one queues a request at the spec store and passes the stored
 * spec through a port check, which the UDP variant replaces with a conversion. Verified-spec
 * requests are failed by a task posted to the scheduler. Waiting entries sit in lists without a
 * lock, so a provider belongs on one thread, and an entry leaves its list before its listener is
 * told. The creators pair each provider with its protocol.
 */
#include "JConnSpecProviders.h"
#include "JConnSpecProviderCda.h"

#include <atomic>
#include <new>
#include <pthread.h>

#include "IScheduler.h"
#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "VrAssert.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;

namespace {

// An empty list matches nothing. Entries are compared at their full width, so an entry of 65979
// does not match port 443 although its low 16 bits are equal.
bool portListed(const PortList& ports, vruint16 port) {
    for (vruint32 entry : ports)
        if (entry == port) return true;
    return false;
}

VrResult noSpecForPort() { return VrResult(VrError::eNotFound, "No ConnSpec for port"); }

// Provider and Protocol are named by the caller, while the constructor arguments are deduced: the
// JEDI creators pass their bool, the others nothing. Running out of memory gives a null pointer
// instead of an exception, so the result needs a check before use.
template <class Provider, class Protocol, class... Args>
IConnectionSpecProviderPtr makeProvider(Args... args) {
    try {
        IJInetProtocolPtr protocol = std::make_shared<Protocol>(args...);
        return std::make_shared<Provider>(protocol);
    } catch (const std::bad_alloc&) {
        return IConnectionSpecProviderPtr();
    }
}

}  // namespace

// ---- JConnSpecProviderSimple ----

// The answer to a verified-spec request, run on the requester's scheduler.
class JConnSpecProviderSimple::VerifiedAnswer : public jscheduler::ISchedulerTask {
public:
    // The constructing thread is remembered as the scheduler's thread. The request therefore has
    // to be made on that thread, or withdraw will not recognise it and leaves the task to run out
    // silently.
    VerifiedAnswer(JConnSpecProviderSimple* owner, IConnectionSpecListener* listener, IScheduler* scheduler,
                   const VrResult& result)
        : _owner(owner), _listener(listener), _scheduler(scheduler), _thread(pthread_self()), _result(result),
          _withdrawn(false) {}

    void executeTask(IScheduler*) override {
        // The exchange lets either the run or the withdrawal win, not both. A withdrawn task must
        // return before it touches the owner, which may already be destroyed.
        if (_withdrawn.exchange(true)) return;
        // Leaves the owner's list before the listener is called, because the listener may release
        // the owner. The local pointer keeps this task and its result alive once the list has
        // dropped it.
        std::shared_ptr<VerifiedAnswer> self = _owner->_takeVerified(this);
        _listener->specFailed(_result);
    }
    // On the scheduler's thread the task is taken back; elsewhere it runs and tells nobody.
    void withdraw() {
        if (_withdrawn.exchange(true)) return;
        // Cancelling takes a shared pointer to the task; the weak one supplies it without making
        // the task own itself, which would keep it alive for good.
        if (pthread_equal(pthread_self(), _thread)) _scheduler->cancelTask(_selfForCancel.lock());
    }

    JConnSpecProviderSimple* _owner;
    IConnectionSpecListener* _listener;
    IScheduler* _scheduler;
    pthread_t _thread;
    VrResult _result;
    std::atomic<bool> _withdrawn;
    std::weak_ptr<VerifiedAnswer> _selfForCancel;
};

JConnSpecProviderSimple::JConnSpecProviderSimple(const IJInetProtocolPtr& protocol) : JConnSpecProviderBase(protocol) {}

JConnSpecProviderSimple::~JConnSpecProviderSimple() {
    std::list<std::shared_ptr<VerifiedAnswer>> verified;
    // Emptying the member first means that nothing called during the withdrawals can find these
    // answers again, while the local list keeps them alive until the loop ends.
    verified.swap(_verified);
    for (const std::shared_ptr<VerifiedAnswer>& answer : verified) answer->withdraw();
}

void JConnSpecProviderSimple::acquireVerifiedSpec(const JAddressPtr&, bool verify, IScheduler* scheduler,
                                                  IConnectionSpecListener* listener) {
    if (scheduler == NULL || listener == NULL) {
        vrParameterCheckFailed(VrError::eBadParameter, "scheduler != NULL && listener != NULL", __FILE__, __LINE__);
        return;
    }
    VrResult result = verify ? VrResult(VrNetworkError::eConnectError, "No verified connection spec")
                             : VrResult(VrNetworkError::eAuthError, "No verified connection spec");
    std::shared_ptr<VerifiedAnswer> answer;
    try {
        answer = std::make_shared<VerifiedAnswer>(this, listener, scheduler, result);
        // If this throws, the answer is neither listed nor posted, so the direct failure in the
        // handler is the only one the listener gets.
        _verified.push_back(answer);
    } catch (const std::bad_alloc&) {
        listener->specFailed(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    // Must be set before posting: the task may be withdrawn at any time afterwards, and an empty
    // weak pointer would leave nothing to cancel.
    answer->_selfForCancel = answer;
    scheduler->postTask(answer);
}

// Finds the entry by its address and hands its ownership to the caller. The result is null when
// the entry has already been taken out.
std::shared_ptr<JConnSpecProviderSimple::VerifiedAnswer> JConnSpecProviderSimple::_takeVerified(VerifiedAnswer* answer) {
    for (auto it = _verified.begin(); it != _verified.end(); ++it) {
        if (it->get() == answer) {
            std::shared_ptr<VerifiedAnswer> taken = *it;
            _verified.erase(it);
            return taken;
        }
    }
    return std::shared_ptr<VerifiedAnswer>();
}

// A NULL listener selects every answer. Matches are moved out of the list first and withdrawn in a
// second pass, so the iteration is finished before the scheduler is called.
void JConnSpecProviderSimple::cancelVerified(IConnectionSpecListener* listener) {
    std::list<std::shared_ptr<VerifiedAnswer>> taken;
    for (auto it = _verified.begin(); it != _verified.end();) {
        if (listener == NULL || (*it)->_listener == listener) {
            taken.push_back(*it);
            it = _verified.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::shared_ptr<VerifiedAnswer>& answer : taken) answer->withdraw();
}

// ---- JConnSpecProviderDirect ----

void JConnSpecProviderDirect::acquireSpec(IScheduler*, IConnectionSpecListener* listener) {
    if (listener == NULL) {
        vrParameterCheckFailed(VrError::eBadParameter, "listener != NULL", __FILE__, __LINE__);
        return;
    }
    // Both tests guard what follows: front() on an empty list is undefined, and the protocol is
    // dereferenced for its identifier.
    if (_ports.empty() || !_protocol) {
        listener->specFailed(noSpecForPort());
        return;
    }
    JConnectionSpecPtr spec;
    try {
        spec = std::make_shared<JConnectionSpec>();
    } catch (const std::bad_alloc&) {
        listener->specFailed(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    spec->connectionType = JConnectionType::eDirect;
    spec->originalDetector = JOriginalDetector::eManual;
    spec->protocol = static_cast<vrint32>(_protocol->getProtocolId());
    spec->targetPort = static_cast<vruint16>(_ports.front());
    listener->specAcquired(spec);
}

// ---- JConnSpecProviderCached ----

// One waiting acquisition at the store, answered once to its own listener.
class JConnSpecProviderCached::Request : public ISpecStoreListener {
public:
    Request(JConnSpecProviderCached* owner, IConnectionSpecListener* listener) : _owner(owner), _listener(listener) {}
    // Passes its own address along, so the owner can tell which of several waiting requests the
    // store has answered, even when two belong to the same listener.
    void specStored(const JConnectionSpecPtr& spec) override { _owner->_answered(this, spec); }

    JConnSpecProviderCached* _owner;
    IConnectionSpecListener* _listener;
};

JConnSpecProviderCached::~JConnSpecProviderCached() {
    std::list<std::shared_ptr<Request>> requests;
    // The store was given raw request pointers, so the local list has to keep the requests alive
    // until each is cancelled there. The base destructor withdraws the verified-spec answers
    // afterwards.
    requests.swap(_requests);
    if (_specStore == NULL) return;
    for (const std::shared_ptr<Request>& request : requests)
        _specStore->cancelAcquisition(_storeProtocol, request.get());
}

void JConnSpecProviderCached::acquireSpec(IScheduler* scheduler, IConnectionSpecListener* listener) {
    if (scheduler == NULL || listener == NULL) {
        vrParameterCheckFailed(VrError::eBadParameter, "scheduler != NULL && listener != NULL", __FILE__, __LINE__);
        return;
    }
    if (_specStore == NULL) {
        listener->specFailed(VrResult(VrError::eNotInitialized, "No connection spec store"));
        return;
    }
    std::shared_ptr<Request> request;
    try {
        request = std::make_shared<Request>(this, listener);
        // The request has to be listed before the store is asked: an answer arriving inside that
        // call is looked up here, and would be dropped as withdrawn if it were missing.
        _requests.push_back(request);
    } catch (const std::bad_alloc&) {
        listener->specFailed(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    // May answer before it returns; this provider may be gone afterwards.
    _specStore->acquireSpec(scheduler, _storeProtocol, request.get());
}

// Requests leave the list before the store is told, so an answer that still arrives finds no entry
// and is ignored. The local list keeps them alive while the store may hold their raw pointers.
// Verified-spec answers of the same listener are dropped as well.
void JConnSpecProviderCached::cancelAcquisition(IScheduler*, IConnectionSpecListener* listener) {
    std::list<std::shared_ptr<Request>> taken;
    for (auto it = _requests.begin(); it != _requests.end();) {
        if (listener == NULL || (*it)->_listener == listener) {
            taken.push_back(*it);
            it = _requests.erase(it);
        } else {
            ++it;
        }
    }
    if (_specStore != NULL) {
        for (const std::shared_ptr<Request>& request : taken)
            _specStore->cancelAcquisition(_storeProtocol, request.get());
    }
    cancelVerified(listener);
}

void JConnSpecProviderCached::specStored(const JConnectionSpecPtr& spec) {
    if (_requests.empty()) return;
    _answered(_requests.front().get(), spec);
}

// Removes the entry before answering, so the listener may cancel or acquire again without meeting
// this request. The taken pointer keeps the request, and with it the listener's address, valid
// after the erase.
void JConnSpecProviderCached::_answered(Request* request, const JConnectionSpecPtr& spec) {
    std::shared_ptr<Request> taken;
    for (auto it = _requests.begin(); it != _requests.end(); ++it) {
        if (it->get() == request) {
            taken = *it;
            _requests.erase(it);
            break;
        }
    }
    if (!taken) return;  // withdrawn
    // The listener may release this provider: nothing of it is touched afterwards.
    answer(taken->_listener, spec);
}

// With ports 443 and 8080, a stored spec for 443 is handed on as the same shared object, while one
// for 80 fails. A null spec and an empty port list fail with the same not-found result.
void JConnSpecProviderCached::answer(IConnectionSpecListener* listener, const JConnectionSpecPtr& spec) {
    if (spec && !_ports.empty() && portListed(_ports, spec->targetPort))
        listener->specAcquired(spec);
    else
        listener->specFailed(noSpecForPort());
}

// ---- JConnSpecProviderUdpFake ----

// Waits for the JEDI spec: UDP goes direct when JEDI went direct.
JConnSpecProviderUdpFake::JConnSpecProviderUdpFake(const IJInetProtocolPtr& protocol)
    : JConnSpecProviderCached(protocol, std::make_shared<JInetProtocolJedi>(false)) {}

// Accepts a direct or SSL spec; HTTP proxy, SOCKS and transparent ones fail. The stored port is
// not compared but replaced: an SSL spec for port 443 with 3478 as the first port becomes a direct
// UDP spec for 3478.
void JConnSpecProviderUdpFake::answer(IConnectionSpecListener* listener, const JConnectionSpecPtr& spec) {
    if (!spec || (spec->connectionType != JConnectionType::eDirect && spec->connectionType != JConnectionType::eSsl)) {
        listener->specFailed(VrResult(VrError::eNotFound, "No direct connection"));
        return;
    }
    if (_ports.empty()) {
        listener->specFailed(noSpecForPort());
        return;
    }
    JConnectionSpecPtr copy;
    try {
        // The spec is shared with whoever else holds it, so the changes below go into a copy.
        // Fields not overwritten, such as the sources, carry over.
        copy = std::make_shared<JConnectionSpec>(*spec);
    } catch (const std::bad_alloc&) {
        listener->specFailed(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    copy->connectionType = JConnectionType::eDirect;
    copy->protocol = JProtocolId::eUdp;
    copy->targetPort = static_cast<vruint16>(_ports.front());
    listener->specAcquired(copy);
}

// ---- Creators ----

IConnectionSpecProviderPtr JConnSpecProviderJediCachedCreator::createProvider() {
    return makeProvider<JConnSpecProviderCached, JInetProtocolJedi>(_preferFakeSsl);
}

IConnectionSpecProviderPtr JConnSpecProviderJediDirectCreator::createProvider() {
    return makeProvider<JConnSpecProviderDirect, JInetProtocolJedi>(_preferFakeSsl);
}

IConnectionSpecProviderPtr JConnSpecProviderUdpFakeCreator::createProvider() {
    // UDP is the provider's own protocol here; the JEDI protocol used at the store is added by the
    // provider's constructor.
    return makeProvider<JConnSpecProviderUdpFake, JInetProtocolUdp>();
}

IConnectionSpecProviderPtr JConnSpecProviderHttpsDirectCreator::createProvider() {
    return makeProvider<JConnSpecProviderDirect, JInetProtocolHttps>();
}

IConnectionSpecProviderPtr JConnSpecProviderJediCreator::createProvider() {
    return makeProvider<JConnSpecProviderCda, JInetProtocolJedi>(_preferFakeSsl);
}

IConnectionSpecProviderPtr JConnSpecProviderHttpsCreator::createProvider() {
    return makeProvider<JConnSpecProviderCda, JInetProtocolHttps>();
}

// ---- ManualConnectionSettings ----

void ManualConnectionSettings::load() {
    // Defaults come first, so each early return leaves manual specs off and detection allowed,
    // whatever an earlier load had found.
    manualEnabled = false;
    detectionAllowed = true;
    if (config == NULL) return;
    std::shared_ptr<VrClearEntry> node = config->getStorageNodes().openManualNode();
    if (!node) return;
    vrint32 enabled = 0;
    manualEnabled = node->getInt32("Enabled", enabled, 0).getCode() == VrError::eNoError && enabled != 0;
    // "Use" counts only with manual specs on: Enabled 0 with Use 2 still allows detection, while
    // Enabled 1 with Use 2 forbids it.
    if (!manualEnabled) return;
    vrint32 use = 1;
    // A failed read falls back to 1, so an unreadable switch cannot turn detection off.
    if (node->getInt32("Use", use, 1).getCode() != VrError::eNoError) use = 1;
    detectionAllowed = use != 2;
}

}  // namespace jinet
}  // namespace sockets
