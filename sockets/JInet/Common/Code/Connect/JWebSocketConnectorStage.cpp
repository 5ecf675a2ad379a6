#include "JWebSocketConnectorStage.h"
#include "JWebSocketFilter.h"

#include <mutex>
#include <new>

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

const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const size_t kNonceSize = 16;

std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}

// The WebSocket transport's own filter unless the process installs another maker.
JWebSocketFilterMaker& defaultMaker() {
    static JWebSocketFilterMaker maker(&JWebSocketFilter::create);
    return maker;
}

VrResult badProtocol(const char* text) { return VrResult(VrError::eBadProtocol, "%s", text); }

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
    coordinator->setListener(static_cast<IHttpListener*>(stage.get()));
    out = stage;
    return VrResult(VrError::eNoError);
}

void JWebSocketConnectorStage::setDefaultFilterMaker(const JWebSocketFilterMaker& maker) {
    std::lock_guard<std::mutex> lock(makerMutex());
    defaultMaker() = maker;
}

void JWebSocketConnectorStage::cancel() {
    JConnectorStageBase::cancel();
    if (_coordinator) _coordinator->cancel();
}

VrResult JWebSocketConnectorStage::makeKey(wexcrypto::IRng& rng, VrString& key, VrString& expectedAccept) {
    VrMemBlock nonce;
    VrMemWriter writer(nonce);
    VrResult r = rng.randomBytes(kNonceSize, writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (writer.getPosition() != kNonceSize) return VR_RESULT_NEW(VrError::eUnexpected);
    VrString text;
    r = VrBase64::encode(text, nonce.getData(), kNonceSize, 0);
    if (r.isError()) return VR_RESULT_WRAP(r);

    std::shared_ptr<wexcrypto::IHash> sha1;
    r = wexcrypto::openssl::createSha1(sha1);
    if (r.isError()) return VR_RESULT_WRAP(r);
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

VrResult JWebSocketConnectorStage::buildRequest() {
    jhttp::JHttpRequest& request = _coordinator->getRequest();
    request.setMethod("GET");
    request.setUri(_path.c_str());
    JHttpHeaderEditor headers(&request.getHeaders());
    headers.addAll(_extraHeaders);
    headers.set("Upgrade", "websocket");

    if (!_rng) {
        VrResult r = wexcrypto::openssl::VrRng::create(_rng);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    VrResult r = makeKey(*_rng, _key, _expectedAccept);
    if (r.isError()) return VR_RESULT_WRAP(r);
    headers.set("Sec-WebSocket-Key", _key.c_str());
    if (_protocol.length() > 0) headers.set("Sec-WebSocket-Protocol", _protocol.c_str());
    headers.set("Sec-WebSocket-Version", "13");

    std::shared_ptr<jhttp::JHttp11Policy> policy(new (std::nothrow) jhttp::JHttp11Policy(_host.c_str()));
    if (!policy) return VR_RESULT_NEW(VrError::eNoMemory);
    policy->setConnection("Upgrade");
    _coordinator->setPolicy(policy);
    _coordinator->setSocketManager(_connectManager);
    _coordinator->setListener(static_cast<IHttpListener*>(this));
    return VrResult(VrError::eNoError);
}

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

VrResult JWebSocketConnectorStage::checkResponse(const JHttpResponse& response) const {
    if (response.getStatusCode() != 101)
        return VrResult(VrError::eBadProtocol, "Received status code %d during WebSocket handshake",
                        static_cast<int>(response.getStatusCode()));
    JHttpHeaderInterpreter headers(&response.getHeaders());
    if (!headers.hasToken("Connection", VrString("Upgrade")))
        return badProtocol("Response does not have Connection header with Upgrade option during WebSocket handshake");
    if (!headers.hasValue("Upgrade", VrString("websocket")))
        return badProtocol("Response does not provide an Upgrade header to WebSocket protocol during WebSocket handshake");
    VrString accept;
    if (!headers.getValue("Sec-WebSocket-Accept", accept))
        return badProtocol("Received no response nonce during WebSocket handshake");
    if (!(accept == _expectedAccept)) return badProtocol("Received invalid response nonce during WebSocket handshake");
    // A sub-protocol the client did not ask for is as wrong as another one than asked.
    VrString chosen;
    if (headers.getValue("Sec-WebSocket-Protocol", chosen)) {
        (void)chosen.trim();
        if (_protocol.length() == 0 || !(chosen == _protocol))
            return badProtocol("Received unexpected WebSocket protocol response during WebSocket handshake");
    }
    return VrResult(VrError::eNoError);
}

void JWebSocketConnectorStage::onHttpResponse(const JHttpResponse& response) {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    if (_handshakeListener) _handshakeListener->onHandshakeHeaders(response.getHeaders());
    if (!isActive()) return;
    VrResult checked = checkResponse(response);
    if (checked.isError()) {
        reportFailed(checked);
        return;
    }

    JWebSocketFilterMaker maker = _filterMaker;
    if (!maker) {
        std::lock_guard<std::mutex> lock(makerMutex());
        maker = defaultMaker();
    }
    std::shared_ptr<jscheduler::JSocketFilter> filter;
    VrResult made = maker ? maker(_messageMode, _pipelineFlag, filter)
                          : VrResult(VrError::ePreconditionFailed, "No WebSocket transport installed");
    if (made.isSuccess() && !filter) made = VrResult(VrError::eUnexpected, "No WebSocket filter made");
    if (made.isError()) {
        reportFailed(WEX_OCCURRED(made));
        return;
    }
    _socket->pushFilter(filter);
    reportCompleted();
}

void JWebSocketConnectorStage::onHttpFailed(const VrResult& result, const JHttpResponse&) {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    VrResult failure(result);
    failure.appendFormat("Failed WebSocket handshake, code=%d", static_cast<int>(result.getCode()));
    failure.setCode(VrNetworkError::eConnectError);
    reportFailed(failure);
}

void JWebSocketConnectorStage::onHttpTimedOut() {
    if (!isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    reportFailed(VrResult(VrError::eTimeout, "Timed out during WebSocket handshake"));
}

}  // namespace jinet
}  // namespace sockets
