/*
 * Runs the client side of a WebSocket opening handshake as one step of a connection plan. Starting
 * the stage builds an upgrade GET around a fresh random key and hands it to the HTTP coordinator,
 * whose answer comes back through one of three listener callbacks. A response is checked against
 * the accept value computed when the request was built, and only after that is a frame filter made
 * and pushed onto the socket. The server port, random generator and extra headers shape the
 * request, so they must be in place before the start. The process-wide filter maker is shared
 * between stages and guarded by a mutex.
 */
#include "JWebSocketConnectorStage.h"
#include "JWebSocketFilter.h"

#include <strings.h>

#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "JConnectorStageResult.h"
#include "JHttp11Policy.h"
#include "JHttpHeaderInterpreter.h"
#include "VrBase64.h"
#include "VrCryptoCommon.h"
#include "VrOpensslHash.h"
#include "VrRng.h"

namespace sockets {
namespace jinet {

using jhttp::IHttpListener;
using jhttp::JHttpHeaderEditor;
using jhttp::JHttpHeaderInterpreter;
using jhttp::JHttpResponse;
using jhttp::THttpHeaderList;

namespace {

// The fixed GUID that RFC 6455 has both sides append to the key before hashing. It must match byte
// for byte, or no conforming server's answer would compare equal.
const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Size in raw bytes, before encoding: 16 bytes become 24 base64 characters in the header.
const size_t kNonceSize = 16;

// A function-local static is built on first use, so a call made during another file's static
// initialisation still finds a constructed mutex. It guards defaultMaker(), which both its reader
// and its writer lock.
std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}

// The WebSocket transport's own filter unless the process installs another maker.
JWebSocketFilterMaker& defaultMaker() {
    static JWebSocketFilterMaker maker(&JWebSocketFilter::create);
    return maker;
}

// The text goes in as an argument of "%s", so a percent sign in it is not taken as a format.
VrResult badProtocol(const char* text) { return VrResult(VrError::eBadProtocol, "%s", text); }

// A header value without the optional blanks around it (RFC 7230 section 3.2).
std::string trimmed(const VrString& value) {
    // strnlen ends the text at an embedded null even when the string's stated length goes further.
    std::string text(value.c_str(), strnlen(value.c_str(), value.length()));
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool sameIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The extension names of Sec-WebSocket-Extensions values: each item up to its parameters.
std::vector<std::string> extensionNames(const std::list<VrString>& values) {
    // Names are returned in order and duplicates are kept. For example, "a; x=1, b" gives "a" and
    // "b": the first item is cut at its semicolon and the second loses its leading blank.
    std::vector<std::string> names;
    for (const VrString& value : values) {
        const std::string text = trimmed(value);
        size_t at = 0;
        // The last item ends at text.size(), which moves the position to size + 1 and ends the
        // loop. An empty text makes one pass and adds nothing, as do the empty items in "a,,b".
        while (at <= text.size()) {
            size_t end = text.find(',', at);
            if (end == std::string::npos) end = text.size();
            std::string item = text.substr(at, end - at);
            const size_t parameters = item.find(';');
            if (parameters != std::string::npos) item.erase(parameters);
            item = trimmed(VrString(item.c_str()));
            if (!item.empty()) names.push_back(item);
            at = end + 1;
        }
    }
    return names;
}

}  // namespace

JWebSocketConnectorStage::JWebSocketConnectorStage(const VrString& host, const VrString& path,
                                                   const VrString& protocol, const THttpHeaderList& extraHeaders,
                                                   bool messageMode, bool pipelineFlag,
                                                   const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener,
                                                   const std::shared_ptr<jhttp::JSimpleHttpCoordinator>& coordinator)
    : JConnectorStageBase(eStageWebSocket),
      _host(host),
      _path(path),
      _protocol(protocol),
      _extraHeaders(extraHeaders),
      _messageMode(messageMode),
      _pipelineFlag(pipelineFlag),
      _handshakeListener(listener),
      _coordinator(coordinator) {}

JWebSocketConnectorStage::~JWebSocketConnectorStage() {
    // The coordinator may outlive this stage inside one of its own callbacks.
    if (_coordinator) _coordinator->setListener(NULL);
}

VrResult JWebSocketConnectorStage::create(const VrString& host, const VrString& path, const VrString& protocol,
                                          const THttpHeaderList& extraHeaders, bool messageMode, bool pipelineFlag,
                                          const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener,
                                          std::shared_ptr<JWebSocketConnectorStage>& out) {
    std::shared_ptr<jhttp::JSimpleHttpCoordinator> coordinator;
    VrResult r = jhttp::JSimpleHttpCoordinator::create(coordinator);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JWebSocketConnectorStage> stage(new (std::nothrow) JWebSocketConnectorStage(
        host, path, protocol, extraHeaders, messageMode, pipelineFlag, listener, coordinator));
    if (!stage) return VR_RESULT_NEW(VrError::eNoMemory);
    // The coordinator gets a raw pointer, not ownership, which avoids a reference cycle with the
    // stage. The destructor has to clear it again.
    coordinator->setListener(static_cast<IHttpListener*>(stage.get()));
    out = stage;
    return VrResult(VrError::eNoError);
}

// The maker is looked up when a handshake response has been accepted, so a replacement also
// affects stages that were created or started earlier, unless they have a maker of their own.
void JWebSocketConnectorStage::setDefaultFilterMaker(const JWebSocketFilterMaker& maker) {
    std::lock_guard<std::mutex> lock(makerMutex());
    defaultMaker() = maker;
}

void JWebSocketConnectorStage::cancel() {
    JConnectorStageBase::cancel();
    if (_coordinator) _coordinator->cancel();
}

// The key is the base64 text of the nonce, and the accept value is the base64 text of the SHA-1
// over key plus GUID. The outputs are assigned at the very end, so a failure leaves the caller's
// strings as they were.
VrResult JWebSocketConnectorStage::makeKey(wexcrypto::IRng& rng, VrString& key, VrString& expectedAccept) {
    VrMemBlock nonce;
    VrMemWriter writer(nonce);
    VrResult r = rng.randomBytes(kNonceSize, writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // A generator may report success and still write fewer bytes; encoding would then read past
    // what was produced.
    if (writer.getPosition() != kNonceSize) return VR_RESULT_NEW(VrError::eUnexpected);
    VrString text;
    r = VrBase64::encode(text, nonce.getData(), kNonceSize, 0);
    if (r.isError()) return VR_RESULT_WRAP(r);

    std::shared_ptr<wexcrypto::IHash> sha1;
    r = wexcrypto::openssl::createSha1(sha1);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // The hash covers the encoded key text, not the raw nonce: 24 characters plus the 36 of the
    // GUID make 60 bytes of input. The 20-byte digest then encodes to 28 characters.
    VrString joined = text;
    VrResultCode code = joined.append(kAcceptGuid).getCode();
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    VrMemBlock input(joined.c_str(), joined.length());
    VrMemReader in(input);
    VrMemBlock digest;
    VrMemWriter out(digest);
    code = sha1->computeHash(in, out);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    VrString accept;
    r = VrBase64::encode(accept, digest.getData(), out.getPosition(), 0);
    if (r.isError()) return VR_RESULT_WRAP(r);
    key = text;
    expectedAccept = accept;
    return VrResult(VrError::eNoError);
}

// Fills the coordinator's request and makes a new key each time it runs. The expected accept value
// stays in the stage for checkResponse, so the two must come from the same makeKey call.
VrResult JWebSocketConnectorStage::buildRequest() {
    jhttp::JHttpRequest& request = _coordinator->getRequest();
    request.setMethod("GET");
    request.setUri(_path.c_str());
    JHttpHeaderEditor headers(&request.getHeaders());
    // The caller's headers go in first and the handshake's own fields are set after them. An
    // extension offer can come only from these extra headers, which is why checkResponse searches
    // them again.
    headers.addAll(_extraHeaders);
    headers.set("Upgrade", "websocket");

    // A generator supplied through setRng is kept; otherwise one is created here and stored in the
    // stage.
    if (!_rng) {
        VrResult r = wexcrypto::openssl::VrRng::create(_rng);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    VrResult r = makeKey(*_rng, _key, _expectedAccept);
    if (r.isError()) return VR_RESULT_WRAP(r);
    headers.set("Sec-WebSocket-Key", _key.c_str());
    if (_protocol.length() > 0) headers.set("Sec-WebSocket-Protocol", _protocol.c_str());
    headers.set("Sec-WebSocket-Version", "13");

    const VrString host = getHostValue();
    std::shared_ptr<jhttp::JHttp11Policy> policy(new (std::nothrow) jhttp::JHttp11Policy(host.c_str()));
    if (!policy) return VR_RESULT_NEW(VrError::eNoMemory);
    // The Connection value is given to the policy instead of the header editor. checkResponse
    // requires the same token in the answer.
    policy->setConnection("Upgrade");
    _coordinator->setPolicy(policy);
    _coordinator->setSocketManager(_connectManager);
    _coordinator->setListener(static_cast<IHttpListener*>(this));
    return VrResult(VrError::eNoError);
}

// Host "example.test" with port 8080 gives "example.test:8080", while port 443 on a secure
// connection gives the bare host. If formatting fails, the host is returned without the port.
VrString JWebSocketConnectorStage::getHostValue() const {
    const vruint16 defaultPort = _secure ? 443 : 80;
    if (_serverPort == 0 || _serverPort == defaultPort) return _host;
    const std::string host(_host.c_str(), strnlen(_host.c_str(), _host.length()));
    // A host that names its port already keeps it.
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // Exactly one colon means "host:port", since a bare IPv6 address has at least two. In a
    // bracketed literal, a port shows as a colon right behind the bracket: "[::1]:9000" is
    // returned unchanged.
    const bool hasPort = colon != std::string::npos && host.find(':') == colon;
    if (hasPort || (bracket != std::string::npos && colon == bracket + 1)) return _host;
    // An IPv6 literal is bracketed before its port.
    const bool literal = colon != std::string::npos && bracket == std::string::npos;
    VrString value;
    if (value.format(literal ? "[%s]:%u" : "%s:%u", host.c_str(), static_cast<unsigned>(_serverPort)).isError())
        return _host;
    return value;
}

// A request that can't be built is reported as a connect error, with the underlying code kept in
// the message text. Otherwise the stage waits for the coordinator's callback.
void JWebSocketConnectorStage::startStage() {
    VrResult r = buildRequest();
    if (r.isError()) {
        VrResult failure(r, "Error occurred", __FILE__, __LINE__, NULL);
        failure.appendFormat("Failed to construct WebSocket HTTP request, code=%d", static_cast<int>(r.getCode()));
        failure.setCode(VrNetworkError::eConnectError);
        reportFailed(failure);
        return;
    }
    _coordinator->start(_scheduler, kHandshakeTimeoutMs);
}

// The checks run from the status line to the optional headers, and the first failure decides the
// message. It changes no state, so the caller does the reporting.
VrResult JWebSocketConnectorStage::checkResponse(const JHttpResponse& response) const {
    if (response.getStatusCode() != 101)
        return VrResult(VrError::eBadProtocol, "Received status code %d during WebSocket handshake",
                        static_cast<int>(response.getStatusCode()));
    JHttpHeaderInterpreter headers(&response.getHeaders());
    // Connection may list several options, so the token is looked for among them instead of
    // comparing the whole value.
    if (!headers.hasToken("Connection", VrString("Upgrade")))
        return badProtocol("Response does not have Connection header with Upgrade option during WebSocket handshake");
    std::list<VrString> upgrades;
    (void)headers.getValues("Upgrade", upgrades);
    bool upgrade = false;
    // One matching Upgrade header among several is enough, and its case does not matter.
    for (const VrString& value : upgrades) upgrade = upgrade || sameIgnoringCase(trimmed(value), "websocket");
    if (!upgrade)
        return badProtocol("Response does not provide an Upgrade header to WebSocket protocol during WebSocket handshake");
    VrString accept;
    if (!headers.getValue("Sec-WebSocket-Accept", accept))
        return badProtocol("Received no response nonce during WebSocket handshake");
    // This comparison is case-sensitive because base64 uses upper and lower case as different
    // digits.
    if (trimmed(accept) != std::string(_expectedAccept.c_str()))
        return badProtocol("Received invalid response nonce during WebSocket handshake");
    // A sub-protocol the client did not ask for is as wrong as another one than asked.
    VrString chosen;
    if (headers.getValue("Sec-WebSocket-Protocol", chosen)) {
        (void)chosen.trim();
        if (_protocol.length() == 0 || !(chosen == _protocol))
            return badProtocol("Received unexpected WebSocket protocol response during WebSocket handshake");
    }
    // An extension changes the framing: only one the request offered may be in use.
    std::list<VrString> answered;
    if (headers.getValues("Sec-WebSocket-Extensions", answered)) {
        std::list<VrString> offeredValues;
        for (const auto& h : _extraHeaders)
            if (JHttpHeaderInterpreter::_nameMatches(h.first, "Sec-WebSocket-Extensions")) offeredValues.push_back(h.second);
        const std::vector<std::string> offered = extensionNames(offeredValues);
        // Names are compared without their parameters and regardless of case. With no offer in the
        // request, the first name in the answer already fails.
        for (const std::string& name : extensionNames(answered)) {
            bool known = false;
            for (const std::string& o : offered) known = known || sameIgnoringCase(o, name.c_str());
            if (!known) return badProtocol("Received unexpected WebSocket extension response during WebSocket handshake");
        }
    }
    return VrResult(VrError::eNoError);
}

// The advisory listener hears the headers before any check, so it also sees those of a refused
// handshake. The local shared pointer keeps the stage alive if a callback or report drops its last
// other owner.
void JWebSocketConnectorStage::onHttpResponse(const JHttpResponse& response) {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    if (_handshakeListener) _handshakeListener->onHandshakeHeaders(response.getHeaders());
    // The listener may have cancelled the stage during its call, so the state is tested again
    // before anything is reported.
    if (!isActive()) return;
    VrResult checked = checkResponse(response);
    if (checked.isError()) {
        reportFailed(checked);
        return;
    }

    // The stage's own maker wins over the process-wide one. The shared maker is copied under the
    // lock and called after its release, so a maker that itself calls setDefaultFilterMaker does
    // not deadlock.
    JWebSocketFilterMaker maker = _filterMaker;
    if (!maker) {
        std::lock_guard<std::mutex> lock(makerMutex());
        maker = defaultMaker();
    }
    std::shared_ptr<jscheduler::JSocketFilter> filter;
    VrResult made = maker ? maker(_messageMode, _pipelineFlag, filter)
                          : VrResult(VrError::ePreconditionFailed, "No WebSocket transport installed");
    // Success without a filter is turned into an error here, so that a null pointer is not pushed
    // onto the socket.
    if (made.isSuccess() && !filter) made = VrResult(VrError::eUnexpected, "No WebSocket filter made");
    if (made.isError()) {
        reportFailed(WEX_OCCURRED(made));
        return;
    }
    // The filter must be on the socket before completion is reported, because whoever acts on that
    // report may use the socket at once.
    _socket->pushFilter(filter);
    reportCompleted();
}

// The original code is written into the text before setCode replaces it with the general connect
// error, so the cause stays readable.
void JWebSocketConnectorStage::onHttpFailed(const VrResult& result, const JHttpResponse&) {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    VrResult failure(result);
    failure.appendFormat("Failed WebSocket handshake, code=%d", static_cast<int>(result.getCode()));
    failure.setCode(VrNetworkError::eConnectError);
    reportFailed(failure);
}

// A time-out keeps its own error code, unlike other exchange failures, so callers can tell the two
// apart.
void JWebSocketConnectorStage::onHttpTimedOut() {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    reportFailed(VrResult(VrError::eTimeout, "Timed out during WebSocket handshake"));
}

}  // namespace jinet
}  // namespace sockets
