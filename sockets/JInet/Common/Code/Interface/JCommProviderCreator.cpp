/*
 * Turns server names, addresses and ports into socket providers, and turns each connect on a
 * provider into a new binder. A creator validates its input, obtains a spec provider from the
 * broker and publishes the finished provider last. A connect configures the binder, hands it to
 * the caller and only then starts it, because the listener may be called inside start. The
 * fail-over providers learn from outcomes: a relay reports back to _lastIndex, which narrows the
 * next automatic connect to the server that worked. The blocking connects run the asynchronous
 * path on a scheduler of their own.
 */
#include "JCommProviderCreator.h"

#include <new>
#include "JAddressResolver.h"
#include "JDnsUtil.h"
#include "JInetConfig.h"
#include "JScheduler.h"
#include "JSocketCreator.h"
#include "JWebSocketConnectorStage.h"
#include "VrAssert.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kHandleConnectFailedSignature =
    "virtual void sockets::jinet::JFailOverSocketProviderBase::handleConnectFailed()";

// The provider's advice, held weakly: a provider that is gone hears nothing.
class AdvisoryRelay : public IConnectAdvisoryListener {
public:
    explicit AdvisoryRelay(const std::weak_ptr<JFailOverSocketProviderBase>& provider) : _provider(provider) {}

    void handleConnectSucceeded(vruint32 index, const jscheduler::JSocketPtr& socket) override {
        // The locked pointer also keeps the provider alive until its handler returns, even if the
        // owner lets go of it meanwhile.
        std::shared_ptr<JFailOverSocketProviderBase> provider = _provider.lock();
        if (provider) provider->handleConnectSucceeded(index, socket);
    }
    void handleConnectFailed() override {
        std::shared_ptr<JFailOverSocketProviderBase> provider = _provider.lock();
        if (provider) provider->handleConnectFailed();
    }

private:
    std::weak_ptr<JFailOverSocketProviderBase> _provider;
};

// The listener of a synchronous connect.
class JConnectTracker : public ISocketConnectListener {
public:
    // The result starts as eUnexpected, so that a cancel arriving before any report is not
    // mistaken for a finished connect by runSynchronous, which tests for eNoError.
    explicit JConnectTracker(const bool* cancelFlag)
        : cancelFlag(cancelFlag), cancelled(false), done(false), connected(false), index(0),
          result(VrError::eUnexpected) {}

    void handleSocketConnected(const jscheduler::JSocketPtr& connectedSocket, vruint32 connectedIndex) override {
        done = true;
        connected = true;
        index = connectedIndex;
        socket = connectedSocket;
        // A success stored here outranks a cancel flag raised later: runSynchronous then returns
        // the socket's result instead of eUserCanceled.
        result = VrError::eNoError;
    }
    void handleSocketConnectFailed(VrResultCode code) override {
        done = true;
        result = code;
    }

    // Belongs to the caller, may be null, and must stay valid until the blocking connect returns,
    // since it is read again on every pass.
    const bool* cancelFlag;
    bool cancelled;
    bool done;
    bool connected;
    vruint32 index;
    VrResultCode result;
    jscheduler::JSocketPtr socket;
};

// Drives the private scheduler until the tracker is done or the caller's flag is set.
VrResultCode runSynchronous(jscheduler::JScheduler& scheduler, JConnectTracker& tracker, ISocketConnectorPtr& handle) {
    // The flag is looked at before the done mark, so a connect that failed in the same pass in
    // which the flag was raised is returned as eUserCanceled, while one that succeeded keeps its
    // success.
    for (;;) {
        if (tracker.cancelFlag != NULL) {
            // An atomic acquire load, because the flag is meant to be set from another thread
            // while this one is busy in the loop.
            tracker.cancelled = __atomic_load_n(tracker.cancelFlag, __ATOMIC_ACQUIRE);
            if (tracker.cancelled) {
                vrLog(0, NULL, NULL, "Connection cancelled, current result is %d", static_cast<int>(tracker.result));
                // The connection already exists, so the loop ends and the success is returned; the
                // caller gets the socket in spite of the flag.
                if (tracker.result == VrError::eNoError) break;
                if (handle) handle->cancel();
                return VrError::eUserCanceled;
            }
        }
        // Tested before the scheduler runs, because the listener may have been called while the
        // connect was being started; in that case no pass is needed.
        if (tracker.done) break;
        // Timers and callbacks of the connect run inside this call on the caller's own thread. It
        // has to return regularly, or a raised flag would go unseen.
        scheduler.runOnce(20);
    }
    // Reached when the connect itself reported a cancel without the flag being raised; the binder
    // is then stopped as in the flagged case.
    if (tracker.result == VrError::eUserCanceled && handle) handle->cancel();
    return tracker.result;
}

}  // namespace

// ---- validation ----

VrResultCode validateServerLists(const char* signature, const jscheduler::TAddressList& hostNames,
                                 const jscheduler::TAddressList& ipv4Addresses, const jscheduler::TPortList& ports,
                                 const std::shared_ptr<IAddressResolver>& resolver, JAddressList& out) {
    // One list may be empty, but not both. This check and the one for ports come before out is
    // cleared, so these two refusals leave the caller's list as it was.
    if (hostNames.empty() && ipv4Addresses.empty()) {
        vrLog(3, NULL, NULL, "%s: both hostname and IPv4 addresses lists are empty", signature);
        return VrError::eBadParameter;
    }
    if (ports.empty()) {
        vrLog(3, NULL, NULL, "%s: empty port list", signature);
        return VrError::eBadParameter;
    }
    out.clear();
    VrString joined;
    // Names and addresses are paired by position and the longer list sets the count: names {a, b}
    // with one address give a with that address and b with its name alone.
    size_t steps = hostNames.size() > ipv4Addresses.size() ? hostNames.size() : ipv4Addresses.size();
    for (size_t i = 0; i < steps; ++i) {
        VrString host = i < hostNames.size() ? hostNames[i] : VrString();
        jscheduler::IPV4 ipv4 = 0;
        if (i < ipv4Addresses.size() && ipv4Addresses[i].length() != 0) {
            // A text that does not parse costs the entry only its address: with a host name the
            // server is kept and reached by name, without one it is skipped below.
            if (jscheduler::JDnsUtil::parseIpv4Address(ipv4Addresses[i], ipv4).isError()) ipv4 = 0;
        }
        // Skipped entries leave no gap. Names {a, empty, c} without addresses give a at 0 and c at
        // 1, and the index passed to connectToServer later counts in this shortened list.
        if (host.length() == 0 && ipv4 == 0) continue;
        jscheduler::IPV6 ipv6;
        // The input carries no IPv6 addresses, so the field is zeroed instead of being passed on
        // uninitialised.
        memset(&ipv6, 0, sizeof(ipv6));
        JAddressPtr address(new (std::nothrow) JAddress(resolver, host, ipv4, ipv6));
        // An entry that cannot be allocated is left out like an unusable one; the call fails only
        // if no entry remains at all.
        if (!address) continue;
        out.push_back(address);
        if (joined.length() != 0) joined += ", ";
        joined += address->toString();
    }
    if (out.empty()) {
        vrLog(3, NULL, NULL, "%s: no valid addresses", signature);
        return VrError::eBadParameter;
    }
    vrLog(0, NULL, NULL, "%s: validated server [%s]", signature, joined.c_str());
    // Compared with both lengths because the lists may differ on purpose: three names with one
    // address give three entries and no warning, while two entries out of three names and three
    // addresses give one.
    if (out.size() != hostNames.size() && out.size() != ipv4Addresses.size())
        vrLog(2, NULL, NULL, "%s: invalid address(es) encountered", signature);
    return VrError::eNoError;
}

namespace {

// One server of the simple providers: 2005 for nothing usable, 2004 without memory.
VrResultCode validateServerHost(const char* signature, const VrString& hostName, const VrString& ipv4Text,
                                const std::shared_ptr<IAddressResolver>& resolver, JAddressPtr& out) {
    if (hostName.length() == 0 && ipv4Text.length() == 0) {
        vrLog(3, NULL, NULL, "%s: empty host\n", signature);
        return VrError::eBadParameter;
    }
    jscheduler::IPV4 ipv4 = 0;
    // Stricter than the list version: an address that does not parse refuses the server even when
    // a host name is given, as there is no other entry to fall back on.
    if (ipv4Text.length() != 0 && jscheduler::JDnsUtil::parseIpv4Address(ipv4Text, ipv4).isError()) {
        vrLog(3, NULL, NULL, "%s: invalid host IPv4 address\n", signature);
        return VrError::eBadParameter;
    }
    jscheduler::IPV6 ipv6;
    memset(&ipv6, 0, sizeof(ipv6));
    out.reset(new (std::nothrow) JAddress(resolver, hostName, ipv4, ipv6));
    // The allocation does not throw, so running out of memory shows up as a null pointer and is
    // turned into a code here.
    return out ? VrError::eNoError : VrError::eNoMemory;
}

std::shared_ptr<IAddressResolver> resolverOf(JInetConfig* config) {
    // Creators may work without a config; the addresses then carry an empty resolver pointer.
    return config != NULL ? config->getAddressResolver() : std::shared_ptr<IAddressResolver>();
}

// Lets the list creators share all their steps and differ only in the broker method they name. The
// last argument reports whether the spec provider is shared, which decides who stops it.
typedef VrResultCode (JSpecProviderBroker::*BrokerGetter)(const JAddressList&, const PortList&,
                                                          IConnectionSpecProviderPtr&, bool&);

// The steps shared by the list creators after the provider is allocated.
VrResultCode finishListProvider(JFailOverSocketProviderBase& provider, JInetConfig* config,
                                const JAuthProviderPtr& authProvider, JSpecProviderBroker* broker,
                                BrokerGetter getter, const JAddressList& addresses, const jscheduler::TPortList& ports) {
    provider.setConfig(config);
    provider.setAuthProvider(authProvider);
    provider.setAddresses(addresses);
    // A provider refused here or by the broker is dropped by the caller. It holds no spec provider
    // yet, so its destructor has nothing to remove or stop.
    if (broker == NULL) return VrError::eNotImplemented;
    IConnectionSpecProviderPtr specProvider;
    bool shared = false;
    VrResultCode code = (broker->*getter)(addresses, PortList(ports.begin(), ports.end()), specProvider, shared);
    if (code != VrError::eNoError) return code;
    // Handed over last: from here on the provider's destructor withdraws the addresses and, unless
    // the spec provider is shared, stops it.
    provider.setSpecProvider(specProvider, shared);
    return VrError::eNoError;
}

}  // namespace

// ---- JSocketProviderBase ----

JSocketProviderBase::JSocketProviderBase(const char* name, bool loggingEnabled)
    : _name(name), _loggingEnabled(loggingEnabled), _config(NULL) {}

// Runs for each connect before the binder is started, since a binder without a spec provider fails
// at once in acquire. Settings changed on the provider therefore reach later connects, not binders
// already made.
void JSocketProviderBase::configureBinder(JConnectBinderBase& binder) {
    binder.setLoggingEnabled(_loggingEnabled);
    binder.setLogPrefix(_name.c_str());
    binder.setConfig(_config);
    binder.setAuthProvider(_authProvider);
    binder.setSpecProvider(_specProvider);
}

// ---- JFailOverSocketProviderBase ----

JFailOverSocketProviderBase::JFailOverSocketProviderBase(const char* name, bool loggingEnabled)
    : JSocketProviderBase(name, loggingEnabled), _sharedSpecProvider(false), _lastIndex(-1) {}

JFailOverSocketProviderBase::~JFailOverSocketProviderBase() {
    if (_specProvider) {
        // The addresses are withdrawn even from a shared spec provider, which goes on serving
        // others; only one that belongs to this provider alone is stopped as well.
        _specProvider->removeTargetAddresses(_addresses);
        if (!_sharedSpecProvider) _specProvider->stop();
    }
}

void JFailOverSocketProviderBase::setSpecProvider(const IConnectionSpecProviderPtr& provider, bool shared) {
    _specProvider = provider;
    _sharedSpecProvider = shared;
}

void JFailOverSocketProviderBase::handleConnectSucceeded(vruint32 index, const jscheduler::JSocketPtr&) {
    // The next connect with index -1 goes to this server alone, until a failure clears the value.
    _lastIndex = static_cast<vrint32>(index);
}

void JFailOverSocketProviderBase::handleConnectFailed() {
    vrLog(0, NULL, NULL, "%s: last index=%d", kHandleConnectFailedSignature, _lastIndex);
    // The first failure after a success only forgets the server, so that the next automatic
    // connect tries the whole list. The following one asks for detection: success at 2 stores 2, a
    // failure resets it to -1, and one more failure reaches requestDetection.
    if (_lastIndex >= 0) {
        _lastIndex = -1;
        return;
    }
    if (_specProvider) {
        vrLog(0, NULL, NULL, "%s: report spec failure", kHandleConnectFailedSignature);
        _specProvider->requestDetection();
    }
}

VrResultCode JFailOverSocketProviderBase::prepareConnect(JCifoConnectBinder& binder,
                                                         const ISocketConnectListenerPtr& listener, vrint32 index,
                                                         bool forSsl, bool reusePort) {
    configureBinder(binder);
    if (index == -1) {
        // shared_from_this requires that the provider is itself owned by a shared pointer. The
        // relay keeps only a weak one, so a running binder does not prolong the provider's life.
        std::shared_ptr<IConnectAdvisoryListener> relay(new (std::nothrow) AdvisoryRelay(shared_from_this()));
        if (!relay) return VrError::eNoMemory;
        // The upper bound guards the access below in case the remembered index no longer fits the
        // list; the whole list is then tried from position 0.
        if (_lastIndex < 0 || static_cast<size_t>(_lastIndex) >= _addresses.size()) {
            binder.setAddresses(_addresses, 0);
        } else {
            // The list shrinks to one server, so its place in _addresses goes along. With
            // _lastIndex 2 the binder gets one address and the number 2, not 0.
            binder.setAddresses(JAddressList(1, _addresses[_lastIndex]), static_cast<vruint32>(_lastIndex));
        }
        binder.holdAdvisoryListener(relay);
    } else {
        // There is no range check here: the callers have already passed the index through
        // indexRefused, and -1 was handled above.
        binder.setAddresses(JAddressList(1, _addresses[index]), static_cast<vruint32>(index));
        // A connect to a server the caller picked has no relay, so its outcome neither changes
        // _lastIndex nor triggers detection.
        binder.setAdvisoryListener(NULL);
    }
    binder.setListener(listener);
    binder.setForSsl(forSsl);
    binder.setReusePort(reusePort);
    return VrError::eNoError;
}

namespace {

// 2016 for an index past the end or below -1.
bool indexRefused(vrint32 index, size_t count) {
    // The count is cast to a signed type, because against an unsigned one -1 would turn into a
    // huge number and be refused. With three servers -1 to 2 pass, and -2 and 3 do not.
    if (index >= -1 && index < static_cast<vrint64>(count)) return false;
    vrLog(3, NULL, NULL, "connectToServer: invalid address requested: index=%d", index);
    return true;
}

}  // namespace

// ---- JHttpsSocketProvider ----

VrResultCode JHttpsSocketProvider::connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                                   const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out,
                                                   vrint32 index) {
    // Errors returned from this method mean that no connect was started and the listener is not
    // called. Once start has run the answer is eNoError, and the real outcome comes through the
    // listener.
    if (indexRefused(index, _addresses.size())) return VrError::eBadIndex;
    JCifoConnectBinderPtr binder;
    VrResult made = JCifoConnectBinder::create(binder);
    if (made.isError()) return made.getCode();
    VrResultCode code = prepareConnect(*binder, listener, index, false, false);
    if (code != VrError::eNoError) return code;
    // Assigned before start, so that the caller's handle is already in place if the listener is
    // called from inside it.
    out = binder;
    binder->start(scheduler, timeoutMs);
    return VrError::eNoError;
}

// ---- JJediSocketProvider ----

VrResultCode JJediSocketProvider::connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs, bool forSsl,
                                                  bool reusePort, const ISocketConnectListenerPtr& listener,
                                                  ISocketConnectorPtr& out, vrint32 index) {
    if (indexRefused(index, _addresses.size())) return VrError::eBadIndex;
    JCifoConnectBinderPtr binder;
    VrResult made = JCifoConnectBinder::create(binder);
    if (made.isError()) return made.getCode();
    VrResultCode code = prepareConnect(*binder, listener, index, forSsl, reusePort);
    if (code != VrError::eNoError) return code;
    out = binder;
    // The verify index serves one connect. It selects the address for which the verified spec is
    // requested, while the servers to connect to are still those set by prepareConnect.
    if (_verifyIndex >= 0 && static_cast<size_t>(_verifyIndex) < _addresses.size()) {
        JAddressPtr address = _addresses[_verifyIndex];
        // Cleared before the start, so that a listener which connects again from inside the call
        // does not ask for verification a second time.
        _verifyIndex = -1;
        binder->startVerified(address, true, scheduler, timeoutMs);
    } else {
        _verifyIndex = -1;
        binder->start(scheduler, timeoutMs);
    }
    return VrError::eNoError;
}

VrResultCode JJediSocketProvider::connect(vruint32 timeoutMs, bool forSsl, bool reusePort, jscheduler::JSocketPtr& out,
                                          vrint32 index, vruint32* outIndex, const bool* cancelFlag) {
    // Declared first and so destroyed last: the binder works on this scheduler and has to be gone
    // before it, on the early returns too.
    jscheduler::JScheduler scheduler;
    std::shared_ptr<JConnectTracker> tracker(new (std::nothrow) JConnectTracker(cancelFlag));
    if (!tracker) return VrError::eNoMemory;
    ISocketConnectorPtr handle;
    // The tracker may be done when this returns, since a connect can fail while it is being
    // started; runSynchronous copes with that.
    VrResultCode code = connectToServer(&scheduler, timeoutMs, forSsl, reusePort, tracker, handle, index);
    if (code != VrError::eNoError) return code;
    code = runSynchronous(scheduler, *tracker, handle);
    // The outputs are written on success only; after a failure or a cancel the caller's socket and
    // index keep their old values.
    if (code == VrError::eNoError) {
        out = tracker->socket;
        if (outIndex != NULL) *outIndex = tracker->index;
    }
    // Drops this function's hold on the binder while the tracker and the scheduler still exist.
    handle.reset();
    return code;
}

// ---- JWebSocketSocketProvider ----

class JWebSocketSocketProvider::WebSocketHandshakeListenerAdapter : public IWebSocketHandshakeAdvisoryListener {
public:
    WebSocketHandshakeListenerAdapter(const WebSocketHandshakeListenerAdapter&) = delete;
    WebSocketHandshakeListenerAdapter& operator=(const WebSocketHandshakeListenerAdapter&) = delete;
    // The wrapped listener may be null. The binder still gets a real object to call, and the null
    // test sits in onHandshakeHeaders.
    explicit WebSocketHandshakeListenerAdapter(const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener)
        : _listener(listener) {}

    void onHandshakeHeaders(const jhttp::THttpHeaderList& headers) override {
        if (_listener) _listener->onHandshakeHeaders(headers);
    }

private:
    std::shared_ptr<IWebSocketHandshakeAdvisoryListener> _listener;
};

// The handshake parts are fixed for the provider's lifetime and passed to each binder it makes;
// only the handshake listener is chosen per connect. Here host is part of the handshake, while the
// servers to connect to come from the address list.
JWebSocketSocketProvider::JWebSocketSocketProvider(const VrString& host, const VrString& path,
                                                   const VrString& protocol,
                                                   const JInetInterface::THttpHeaderList& headers, bool messageMode,
                                                   bool pipelineFlag)
    : JFailOverSocketProviderBase("WebSocket connect", true),
      _host(host),
      _path(path),
      _protocol(protocol),
      _headers(headers),
      _messageMode(messageMode),
      _pipelineFlag(pipelineFlag) {}

VrResultCode JWebSocketSocketProvider::connectToServer(
    jscheduler::IScheduler* scheduler, vruint32 timeoutMs, const ISocketConnectListenerPtr& listener,
    const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener, ISocketConnectorPtr& out,
    vrint32 index) {
    if (indexRefused(index, _addresses.size())) return VrError::eBadIndex;
    std::shared_ptr<IWebSocketHandshakeAdvisoryListener> adapter(
        new (std::nothrow) WebSocketHandshakeListenerAdapter(handshakeListener));
    if (!adapter) return VrError::eNoMemory;
    JWebSocketConnectBinderPtr binder;
    // Create can refuse the handshake parts, so its result is checked before the binder is
    // dereferenced for prepareConnect.
    VrResult made = JWebSocketConnectBinder::create(_host, _path, _protocol, _headers, _messageMode, _pipelineFlag,
                                                    adapter, binder);
    if (made.isError()) return made.getCode();
    VrResultCode code = prepareConnect(*binder, listener, index, false, false);
    if (code != VrError::eNoError) return code;
    out = binder;
    binder->start(scheduler, timeoutMs);
    return VrError::eNoError;
}

// ---- JSimpleSocketProvider ----

JSimpleSocketProvider::JSimpleSocketProvider(const char* name, bool loggingEnabled, bool forSsl,
                                             const IConnectionSpecProviderPtr& specProvider,
                                             const JAddressPtr& address)
    : JSocketProviderBase(name, loggingEnabled), _address(address), _forSsl(forSsl) {
    // A spec provider is demanded at construction, because a connect without one could only fail;
    // createSimpleProvider obtains it first for that reason.
    VR_REQUIRE(specProvider != nullptr);
    _specProvider = specProvider;
}

std::shared_ptr<jscheduler::IJSocketCreator> JSimpleSocketProvider::createSocketCreator() {
    // Without a config the creator pointer is empty and goes to JSimpleConnectBinder::create as it
    // is; an error from there ends the connect before it starts.
    if (_config == NULL) return std::shared_ptr<jscheduler::IJSocketCreator>();
    return _config->createTcpSocketCreator(false);
}

VrResultCode JSimpleSocketProvider::connectAsync(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                                 const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out) {
    JSimpleConnectBinderPtr binder;
    VrResult made = JSimpleConnectBinder::create(createSocketCreator(), binder);
    if (made.isError()) return made.getCode();
    // There is one server and no relay here, so unlike the fail-over providers nothing is
    // remembered between connects and repeated failures do not ask for detection.
    configureBinder(*binder);
    binder->setForSsl(_forSsl);
    binder->setListener(listener);
    binder->setAddress(_address);
    out = binder;
    binder->start(scheduler, timeoutMs);
    return VrError::eNoError;
}

VrResultCode JSimpleSocketProvider::connect(vruint32 timeoutMs, jscheduler::JSocketPtr& out, const bool* cancelFlag) {
    // As in the fail-over version, the scheduler comes first among the locals so that it outlives
    // the binder that runs on it.
    jscheduler::JScheduler scheduler;
    std::shared_ptr<JConnectTracker> tracker(new (std::nothrow) JConnectTracker(cancelFlag));
    if (!tracker) return VrError::eNoMemory;
    ISocketConnectorPtr handle;
    VrResultCode code = connectAsync(&scheduler, timeoutMs, tracker, handle);
    if (code != VrError::eNoError) return code;
    code = runSynchronous(scheduler, *tracker, handle);
    if (code == VrError::eNoError) out = tracker->socket;
    handle.reset();
    return code;
}

// ---- creators ----

namespace {

// Provider is the concrete class to build and Face the interface the caller receives, deduced from
// out. Arguments after out go unchanged to the provider's constructor, which only the WebSocket
// creator makes use of.
template <class Provider, class Face, class... Args>
VrResultCode createListProvider(const char* signature, JInetConfig* config, const JAuthProviderPtr& authProvider,
                                JSpecProviderBroker* broker, BrokerGetter getter,
                                const jscheduler::TAddressList& ipv4Addresses,
                                const jscheduler::TAddressList& hostNames, const jscheduler::TPortList& ports,
                                std::shared_ptr<Face>& out, Args&&... args) {
    JAddressList addresses;
    // Validation comes before any allocation or broker call, so bad input leaves no trace in the
    // broker.
    VrResultCode code = validateServerLists(signature, hostNames, ipv4Addresses, ports, resolverOf(config), addresses);
    if (code != VrError::eNoError) return code;
    std::shared_ptr<Provider> provider(new (std::nothrow) Provider(std::forward<Args>(args)...));
    if (!provider) return VrError::eNoMemory;
    code = finishListProvider(*provider, config, authProvider, broker, getter, addresses, ports);
    if (code != VrError::eNoError) return code;
    // Published only when every step has succeeded; on an error out keeps its old value and the
    // half-built provider is destroyed on return.
    out = provider;
    return VrError::eNoError;
}

VrResultCode createSimpleProvider(const char* signature, const char* name, bool forSsl, bool loggingEnabled,
                                  JInetConfig* config, const JAuthProviderPtr& authProvider,
                                  JSpecProviderBroker* broker, const VrString& ipv4Address, const VrString& hostName,
                                  const jscheduler::TPortList& ports, ISimpleSocketProviderPtr& out) {
    // Ports are tested here because validateServerHost looks at the host alone.
    if (ports.empty()) {
        vrLog(3, NULL, NULL, "%s: empty port list", signature);
        return VrError::eBadParameter;
    }
    JAddressPtr address;
    VrResultCode code = validateServerHost(signature, hostName, ipv4Address, resolverOf(config), address);
    if (code != VrError::eNoError) return code;
    if (broker == NULL) return VrError::eNotImplemented;
    IConnectionSpecProviderPtr specProvider;
    // The spec provider comes from the broker's cache, so no shared flag is returned and none is
    // kept by the simple provider.
    code = broker->getCachedProvider(address, PortList(ports.begin(), ports.end()), specProvider);
    if (code != VrError::eNoError) return code;
    // Becomes the log prefix of the binders: "Probe" turns into "Probe connect".
    VrString fullName(name);
    fullName += " connect";
    std::shared_ptr<JSimpleSocketProvider> provider(
        new (std::nothrow) JSimpleSocketProvider(fullName.c_str(), loggingEnabled, forSsl, specProvider, address));
    if (!provider) return VrError::eNoMemory;
    provider->setConfig(config);
    provider->setAuthProvider(authProvider);
    out = provider;
    return VrError::eNoError;
}

}  // namespace

VrResultCode JHttpsSocketProviderCreator::createHttpsSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                                                    const jscheduler::TAddressList& hostNames,
                                                                    const jscheduler::TPortList& ports,
                                                                    IHttpsSocketProviderPtr& out) {
    // The signature is taken here and not inside the template, so that log lines name the creator
    // that was called.
    return createListProvider<JHttpsSocketProvider>(__PRETTY_FUNCTION__, _config, _authProvider, _broker,
                                                    &JSpecProviderBroker::getHttpsProvider, ipv4Addresses, hostNames,
                                                    ports, out);
}

VrResultCode JJediSocketProviderCreator::createSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                                              const jscheduler::TAddressList& hostNames,
                                                              const jscheduler::TPortList& ports,
                                                              ISocketProviderPtr& out) {
    return createListProvider<JJediSocketProvider>(__PRETTY_FUNCTION__, _config, _authProvider, _broker,
                                                   &JSpecProviderBroker::getJediProvider, ipv4Addresses, hostNames,
                                                   ports, out);
}

VrResultCode JUdpSocketProviderCreator::createSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                                             const jscheduler::TAddressList& hostNames,
                                                             const jscheduler::TPortList& ports,
                                                             ISocketProviderPtr& out) {
    return createListProvider<JUdpSocketProvider>(__PRETTY_FUNCTION__, _config, _authProvider, _broker,
                                                  &JSpecProviderBroker::getUdpProvider, ipv4Addresses, hostNames,
                                                  ports, out);
}

VrResultCode JWebSocketSocketProviderCreator::createWebSocketSocketProvider(
    const jscheduler::TAddressList& ipv4Addresses, const jscheduler::TAddressList& hostNames,
    const jscheduler::TPortList& ports, const VrString& host, const VrString& path, const VrString& protocol,
    const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag,
    IWebSocketSocketProviderPtr& out) {
    // Specs come from the same broker method as for HTTPS. The six values after out are forwarded
    // to the provider's constructor and must keep its order.
    return createListProvider<JWebSocketSocketProvider>(__PRETTY_FUNCTION__, _config, _authProvider, _broker,
                                                        &JSpecProviderBroker::getHttpsProvider, ipv4Addresses,
                                                        hostNames, ports, out, host, path, protocol, headers,
                                                        messageMode, pipelineFlag);
}

VrResultCode JProbeSocketProviderCreator::createSocketProvider(const jscheduler::TAddress& ipv4Address,
                                                               const jscheduler::TAddress& hostName,
                                                               const jscheduler::TPortList& ports,
                                                               ISimpleSocketProviderPtr& out) {
    // The two flags are forSsl and loggingEnabled: a probe connects for SSL and keeps its binders'
    // logging off.
    return createSimpleProvider(__PRETTY_FUNCTION__, "Probe", true, false, _config, _authProvider, _broker,
                                ipv4Address, hostName, ports, out);
}

VrResultCode JFfoSocketProviderCreator::createSocketProvider(const jscheduler::TAddress& ipv4Address,
                                                             const jscheduler::TAddress& hostName,
                                                             const jscheduler::TPortList& ports,
                                                             ISimpleSocketProviderPtr& out) {
    // The reverse of the probe: not for SSL, and with logging on.
    return createSimpleProvider(__PRETTY_FUNCTION__, "FFO", false, true, _config, _authProvider, _broker,
                                ipv4Address, hostName, ports, out);
}

}  // namespace jinet
}  // namespace sockets
