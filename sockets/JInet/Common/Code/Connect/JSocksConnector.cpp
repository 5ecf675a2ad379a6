/*
 * Resolves the target to an IPv4 address, sends one CONNECT request for it to the proxy and
 * gathers the reply until it can be judged. startStage begins the lookup, whose deliveries come
 * back through the IAddressTarget methods; the first IPv4 address leads to sendRequest, which then
 * waits for readable events. _requestSent separates the two phases: before it is set readReply
 * does nothing, after it is set address deliveries are ignored. The scheduler, the socket, the
 * target and the port must be in place before the stage starts.
 */
#include "JSocksConnector.h"

#include <arpa/inet.h>

#include <new>

#include "JConnectorStageResult.h"
#include "VrMacProcessManager.h"

namespace sockets {
namespace jinet {

using jscheduler::IAddressTarget;
using jscheduler::IPV4;
using jscheduler::IPV6;
using jscheduler::ISocketEvent;
using jscheduler::JSocketPtr;

namespace {

const uint8_t kSocksVersion = 4;
const uint8_t kSocksConnect = 1;

VrResult connectError(const char* text) { return VrResult(VrNetworkError::eConnectError, "%s", text); }

}  // namespace

// The array is not initialised, so nothing in it is looked at before all 8 bytes are in. A reply
// starting 00 5A has code 90 and succeeds; 00 5D is code 93 and fails.
VrResult JSocks4Reply::judge() const {
    if (!isComplete()) return VrResult(VrStatus::eNeedData);
    // Both 0 and 4 are accepted as first byte; any other value, such as 5, fails whatever the
    // second byte says.
    if (_bytes[0] != 0 && _bytes[0] != kSocksVersion) return connectError("Malformed reply from SOCKS server");
    switch (_bytes[1]) {
    case 90:
        return VrResult(VrError::eNoError);
    case 91:
    case 92:
        return connectError("SOCKS server cannot connect to identd");
    case 93:
        return connectError("User name does not match identd name");
    default:
        return connectError("Malformed reply from SOCKS server");
    }
}

VrResult buildSocks4Request(IPV4 address, uint16_t port, const VrString& userId, VrMemBlock& out) {
    const size_t nameLength = userId.length();
    // Eight fixed bytes, the user id and its closing zero: "bob" gives 12 bytes, with the name at
    // 8 to 10 and the zero at 11.
    VrResultCode code = out.resize(9 + nameLength);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    uint8_t* p = out.getData();
    p[0] = kSocksVersion;
    p[1] = kSocksConnect;
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    p[2] = static_cast<uint8_t>(port >> 8);
    p[3] = static_cast<uint8_t>(port & 0xFF);
    // IPV4 is held in network byte order.
    memcpy(p + 4, &address, 4);
    if (nameLength > 0) memcpy(p + 8, userId.c_str(), nameLength);
    p[8 + nameLength] = 0;
    return VrResult(VrError::eNoError);
}

JSocksProxyConnectorStage::JSocksProxyConnectorStage(bool resolveByName, bool noFallback)
    : JConnectStageBase(eStageSocks4),
      _lookupByName(resolveByName),
      _noAddressFallback(noFallback),
      _requestSent(false),
      _userNameSource([](VrString& name) { return getCurrentUserName(name, false); }) {}

JSocksProxyConnectorStage::~JSocksProxyConnectorStage() {
    if (_addressSource) _addressSource->cancel();
}

void JSocksProxyConnectorStage::cancel() {
    JConnectorStageBase::cancel();
    stopMonitoring();
    if (_addressSource) _addressSource->cancel();
}

void JSocksProxyConnectorStage::startStage() {
    _addressSource.reset(new (std::nothrow) JUnifiedAddressSource(_target, _lookupByName, false, _noAddressFallback));
    if (!_addressSource) {
        reportFailed(VrResult(VrError::eNoMemory, "Allocation failure", __FILE__, __LINE__, NULL));
        return;
    }
    // The target pointer shares the stage's reference count; a new shared_ptr made from this alone
    // would be a second owner and delete the stage twice.
    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    _addressSource->getAddresses(_scheduler, std::shared_ptr<IAddressTarget>(self, static_cast<IAddressTarget*>(this)));
}

VrResult JSocksProxyConnectorStage::monitorReadable() {
    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    return _socket->monitor(_scheduler, ISocketEvent::eReadable,
                            std::shared_ptr<ISocketEvent>(self, static_cast<ISocketEvent*>(this)));
}

void JSocksProxyConnectorStage::sendRequest(IPV4 address) {
    // One request per stage: a source that answers twice is not asked to connect twice.
    if (!isActive() || _requestSent || !_socket) return;
    // Reporting a failure may release the last outside reference, so this one keeps the stage
    // alive until the method returns.
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    VrString userId;
    // A missing or failing name source is no reason to give up: the request then carries an empty
    // user id and is 9 bytes long.
    if (!_userNameSource || _userNameSource(userId).isError()) userId.clear();

    VrMemBlock request;
    VrResult r = buildSocks4Request(address, _port, userId, request);
    if (r.isError()) {
        reportFailed(r);
        return;
    }
    // Set before the write, so a further address is ignored even when the write fails.
    _requestSent = true;
    size_t written = 0;
    VrResult w = _socket->write(request.getData(), request.getSize(), written);
    if (w.isError()) {
        reportFailed(JINET_RECODE(w, VrNetworkError::eConnectError, "Failed to send out the SOCKS HELLO message"));
        return;
    }
    // A partly sent request is not resumed, since the unsent rest is not kept anywhere.
    if (written != request.getSize()) {
        reportFailed(VrResult(VrError::eIOError, "Failed to send out the complete SOCKS HELLO message"));
        return;
    }
    _reply.reset();
    VrResult m = monitorReadable();
    if (m.isError()) reportFailed(JINET_RECODE(m, VrNetworkError::eConnectError, "Failed to start socket monitoring"));
}

// An IPv6 address fails the stage only while no request is out; after that it is ignored.
void JSocksProxyConnectorStage::onIpv6Address(const IPV6&) {
    if (!isActive() || _requestSent) return;
    reportFailed(connectError("IPv6 not supported for SOCKS proxies"));
}

void JSocksProxyConnectorStage::onAddressFailure(const VrResult& result) {
    if (!isActive() || _requestSent) return;
    reportFailed(JINET_RECODE(result, VrNetworkError::eConnectError, "Address resolution failed"));
}

void JSocksProxyConnectorStage::addressesDone(const VrResult& result) {
    // A source that ends without a failure has already delivered its address.
    if (result.isError()) onAddressFailure(result);
}

void JSocksProxyConnectorStage::handleSocketEvent(const JSocketPtr&, vruint32) { readReply(); }

// Takes the reply in as many pieces as it comes. If 3 bytes arrive first, the count is 3 and
// monitoring is asked for again; the next read wants only the other 5, and then the reply is
// judged.
void JSocksProxyConnectorStage::readReply() {
    if (!isActive() || !_requestSent) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    size_t got = 0;
    VrResult r = _socket->read(_reply.space(), _reply.wanted(), got);
    // A readiness report may find nothing after all (select(2), BUGS): wait for the next one.
    if (r.getCode() == VrError::eTimeout && got == 0) {
        VrResult m = monitorReadable();
        if (m.isError()) {
            m.setCode(VrNetworkError::eConnectError);
            reportFailed(m);
        }
        return;
    }
    // Any other code ends the stage, also a time-out that brought bytes. The code is kept and only
    // the text is extended.
    if (r.getCode() != VrError::eNoError) {
        r.appendFormat("Failed to read the SOCKS response");
        reportFailed(r);
        return;
    }
    _reply.received(got);
    if (!_reply.isComplete()) {
        VrResult m = monitorReadable();
        if (m.isError()) {
            m.setCode(VrNetworkError::eConnectError);
            reportFailed(m);
        }
        return;
    }
    // The reply is complete here, so the verdict is a grant or a failure and cannot be eNeedData.
    VrResult verdict = _reply.judge();
    if (verdict.isError()) {
        reportFailed(verdict);
        return;
    }
    reportCompleted();
}

}  // namespace jinet
}  // namespace sockets
