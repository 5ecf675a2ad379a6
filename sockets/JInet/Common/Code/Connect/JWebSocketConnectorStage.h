#pragma once
// The "WebSocket" stage of a connection plan: the client side of the RFC 6455 opening handshake
// over the plan's connected (and possibly TLS-wrapped) socket. It sends the upgrade GET through
// a simple HTTP coordinator, checks the 101 answer, and on success pushes the WebSocket filter
// onto the socket, so bytes the server sent behind the 101 reach the filter first.
#include <functional>
#include <memory>

#include "JConnectorStageBase.h"
#include "JHttpListeners.h"
#include "JSimpleHttpCoordinator.h"
#include "JSocketFilter.h"
#include "VrString.h"
#include "WexCryptoInterfaces.h"

namespace sockets {
namespace jinet {

// Told the handshake response's headers, whatever its status.
class IWebSocketHandshakeAdvisoryListener {
public:
    virtual ~IWebSocketHandshakeAdvisoryListener() {}
    virtual void onHandshakeHeaders(const jhttp::THttpHeaderList& headers) = 0;
};

// Makes the filter that carries WebSocket frames, from the stage's two flags (message mode,
// then the pipeline's flag).
typedef std::function<VrResult(bool, bool, std::shared_ptr<jscheduler::JSocketFilter>&)> JWebSocketFilterMaker;

class JWebSocketConnectorStage : public JConnectorStageBase, private jhttp::IHttpListener {
public:
    static const vruint32 kHandshakeTimeoutMs = 30000;

    // The coordinator's failure wrapped with "Error returned"; 2004 "Error returned" without
    // memory for the stage.
    static VrResult create(const VrString& host, const VrString& path, const VrString& protocol,
                           const jhttp::THttpHeaderList& extraHeaders, bool messageMode, bool pipelineFlag,
                           const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener,
                           std::shared_ptr<JWebSocketConnectorStage>& out);
    ~JWebSocketConnectorStage() override;

    // The process-wide maker of the WebSocket filter: JWebSocketFilter::create unless replaced.
    // With an empty one a successful handshake fails with 2021.
    static void setDefaultFilterMaker(const JWebSocketFilterMaker& maker);
    // This stage's maker in place of the process-wide one.
    void setFilterMaker(const JWebSocketFilterMaker& maker) { _filterMaker = maker; }
    // The generator of the key; without one the stage makes an OpenSSL generator.
    void setRng(const std::shared_ptr<wexcrypto::IRng>& rng) { _rng = rng; }
    // The server's port and whether the socket reaches it over TLS: the Host value carries the
    // port unless it is the scheme's default (80 for ws, 443 for wss). 0: the host as given.
    void setServerPort(vruint16 port, bool secure) {
        _serverPort = port;
        _secure = secure;
    }
    // What the request's Host header says.
    VrString getHostValue() const;

    // Also cancels the exchange.
    void cancel() override;

    const VrString& getKey() const { return _key; }
    const VrString& getExpectedAccept() const { return _expectedAccept; }
    // The key and the accept value the server must answer, as RFC 6455 derives them.
    static VrResult makeKey(wexcrypto::IRng& rng, VrString& key, VrString& expectedAccept);

protected:
    void startStage() override;

private:
    JWebSocketConnectorStage(const VrString& host, const VrString& path, const VrString& protocol,
                             const jhttp::THttpHeaderList& extraHeaders, bool messageMode, bool pipelineFlag,
                             const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener,
                             const std::shared_ptr<jhttp::JSimpleHttpCoordinator>& coordinator);
    JWebSocketConnectorStage(const JWebSocketConnectorStage&) = delete;
    JWebSocketConnectorStage& operator=(const JWebSocketConnectorStage&) = delete;

    VrResult buildRequest();
    // The first failed check of the 101 answer; 2000 when it is sound.
    VrResult checkResponse(const jhttp::JHttpResponse& response) const;

    // IHttpListener
    void onHttpResponse(const jhttp::JHttpResponse& response) override;
    void onHttpFailed(const VrResult& result, const jhttp::JHttpResponse& response) override;
    void onHttpTimedOut() override;

    VrString _host;
    VrString _path;
    VrString _protocol;
    jhttp::THttpHeaderList _extraHeaders;
    bool _messageMode;
    bool _pipelineFlag;
    std::shared_ptr<IWebSocketHandshakeAdvisoryListener> _handshakeListener;
    std::shared_ptr<jhttp::JSimpleHttpCoordinator> _coordinator;
    VrString _key;
    VrString _expectedAccept;
    JWebSocketFilterMaker _filterMaker;
    std::shared_ptr<wexcrypto::IRng> _rng;
    vruint16 _serverPort = 0;
    bool _secure = false;
};

typedef std::shared_ptr<JWebSocketConnectorStage> JWebSocketConnectorStagePtr;

}  // namespace jinet
}  // namespace sockets
