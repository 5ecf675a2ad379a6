#pragma once
// The protocol objects: HTTPS, JEDI and UDP. Each ranks candidate specs, turns a connection spec
// into its connection plan, and makes the detectors that look for routes to the server. They
// hold no mutable state and may be used from any scheduler thread at once.
#include <memory>

#include "IJInetProtocol.h"
#include "JHttpHeaderInterpreter.h"
#include "VrNoncopyable.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class IWebSocketHandshakeAdvisoryListener;

class JInetProtocolBase : public IJInetProtocol,
                          public ISpecRanker,
                          public ISpecCompiler,
                          public ICandidateGenerator,
                          private VrNoncopyable {
public:
    JInetProtocolBase(vruint32 protocolId, const char* protocolName)
        : _protocolId(protocolId), _protocolName(protocolName) {}

    vruint32 getProtocolId() override { return _protocolId; }
    const char* getProtocolName() override { return _protocolName; }
    ISpecRanker* getSpecRanker() override { return this; }
    ISpecCompiler* getSpecCompiler() override { return this; }
    ICandidateGenerator* getCandidateGenerator() override { return this; }

    // The rank of the spec's proxy priority; the largest value without both records.
    vruint32 rankSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) override;
    // Nothing by default.
    JConnectDetectorBasePtr createDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                 vruint32 index) override;
    JConnectDetectorBasePtr createProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                const ProxyPriority& priority, const ProxySourceFlags& sourceFlags,
                                                const PortList& ports) override;

protected:
    // The route's stages for the spec's connection type; 4002 "no connection to host" for a
    // type outside the table, before any stage is added.
    VrResult buildRoute(JPlanBuilder& builder);

    // What a port list asks for: the 443 detector, the transparent-proxy one (80 beside 443) or
    // the other-port one; an index outside the list, or an entry that is no port (0, above
    // 65535), asks for nothing.
    enum DirectKind { eNoDirect, eDirect443, eTransparent, eDirectOther };
    static DirectKind directKind(const PortList& ports, vruint32 index, vruint16& port);
    // The port of a proxy detector (443 when listed, else the first entry) and whether the proxy
    // gets one: HTTP proxies only with 443 listed, SOCKS proxies always; never with no ports or
    // when the port would be an entry that is no port.
    enum ProxyKind { eNoProxy, eHttpProxy, eSocksProxy };
    static ProxyKind proxyKind(const ProxyAddress& proxy, const PortList& ports, vruint16& port);
    // The detector for a port of the list, and the one for a proxy with its spec filled from the
    // arguments; extra goes to the constructors ahead of the address-form flags.
    template <class Direct443, class Transparent, class DirectOther, class... Extra>
    static JConnectDetectorBasePtr makeDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                      vruint32 index, Extra... extra);
    template <class HttpProxy, class SocksProxy, class... Extra>
    static JConnectDetectorBasePtr makeProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                     const ProxyPriority& priority,
                                                     const ProxySourceFlags& sourceFlags, const PortList& ports,
                                                     Extra... extra);

private:
    const vruint32 _protocolId;
    const char* const _protocolName;
};

class JInetProtocolHttps : public JInetProtocolBase {
public:
    JInetProtocolHttps() : JInetProtocolBase(JProtocolId::eHttps, "HTTPS") {}

    // The route, then "SSL" (the real TLS factory preferred) whatever the plan's useSsl says.
    VrResult buildPlan(JPlanBuilder& builder) override;
    JConnectDetectorBasePtr createDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                 vruint32 index) override;
    JConnectDetectorBasePtr createProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                const ProxyPriority& priority, const ProxySourceFlags& sourceFlags,
                                                const PortList& ports) override;
};

class JInetProtocolJedi : public JInetProtocolBase {
public:
    explicit JInetProtocolJedi(bool preferFakeSsl)
        : JInetProtocolBase(JProtocolId::eJedi, "Jedi"), _preferFakeSsl(preferFakeSsl) {}

    // The route; "SSL" when the plan asks for TLS and the route is not plain direct; the ping
    // test when asked.
    VrResult buildPlan(JPlanBuilder& builder) override;
    JConnectDetectorBasePtr createDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                 vruint32 index) override;
    JConnectDetectorBasePtr createProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                const ProxyPriority& priority, const ProxySourceFlags& sourceFlags,
                                                const PortList& ports) override;
    bool getPreferFakeSsl() const { return _preferFakeSsl; }

private:
    const bool _preferFakeSsl;
};

class JInetProtocolUdp : public JInetProtocolBase {
public:
    JInetProtocolUdp() : JInetProtocolBase(JProtocolId::eUdp, "UDP") {}

    // Always the largest value.
    vruint32 rankSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) override;
    // "UDP connect", "UDP" for types 1 and 32; 4002 "no connection to host" otherwise.
    VrResult buildPlan(JPlanBuilder& builder) override;
};

// Wraps a protocol's compiler and appends the WebSocket upgrade to every plan it builds.
class JWebSocketCompilerAddOn : public ISpecCompiler, private VrNoncopyable {
public:
    JWebSocketCompilerAddOn(const VrString& host, const VrString& path, const VrString& protocol,
                            const jhttp::THttpHeaderList& extraHeaders, bool messageMode, bool pipelineFlag,
                            const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener);

    void setInnerCompiler(ISpecCompiler* inner) { _inner = inner; }
    bool hasInnerCompiler() const { return _inner != NULL; }

    // The inner compiler's answers; 0 and "" before setInnerCompiler.
    vruint32 getProtocolId() override;
    const char* getProtocolName() override;
    // 2021 before setInnerCompiler, with nothing added; the inner failure wrapped with "Error
    // returned" and no WebSocket stage.
    VrResult buildPlan(JPlanBuilder& builder) override;

private:
    ISpecCompiler* _inner;
    VrString _host;
    VrString _path;
    VrString _protocol;
    jhttp::THttpHeaderList _extraHeaders;
    bool _messageMode;
    bool _pipelineFlag;
    std::shared_ptr<IWebSocketHandshakeAdvisoryListener> _handshakeListener;
};

}  // namespace jinet
}  // namespace sockets
