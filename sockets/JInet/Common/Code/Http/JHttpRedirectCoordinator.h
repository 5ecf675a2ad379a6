#pragma once
// Fetches one URL with a GET over a direct TCP connection and follows up to three redirects
// (301, 302, 303, 307) itself: each pass looks the host up, connects, sends and reads the
// headers. Plain HTTP, and "https" over TLS (the configuration's TLS connector, with its
// certificate and host-name checks) once allowed; never an https URL in plain, and no redirect
// from https back to http. JHttpRedirectStage puts it in front of a body stage;
// JHttpDataRedirectCoordinator collects the body of the final answer in memory.
#include <memory>

#include "JDnsResolver.h"
#include "JHttpCoordinatorBase.h"
#include "JHttpDataCoordinatorBase.h"
#include "JSimpleHttpPreDataStage.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class JInetConfig;

class IHttpRedirectListener {
public:
    virtual ~IHttpRedirectListener() {}
    virtual void onRedirect(const VrString& location, vruint32 status) = 0;
    virtual void onRedirectLimit() = 0;
};

// A Location value resolved against the URL it answered (RFC 3986 section 5.2): an absolute
// reference is taken as it is, anything else is joined with the base's parts and its dot
// segments removed. Empty when the base is no absolute URL.
VrString resolveRedirectLocation(const VrString& base, const VrString& location);

class JHttpRedirectCoordinator : public jhttp::JHttpCoordinatorBase, private jscheduler::IDnsQueryListener {
public:
    static const vruint16 kMaxRedirects = 3;

    explicit JHttpRedirectCoordinator(const jscheduler::JStageDirectorPtr& director);
    ~JHttpRedirectCoordinator() override;

    static VrResult create(std::shared_ptr<JHttpRedirectCoordinator>& out);

    void setConfig(JInetConfig* config) { _config = config; }
    // "https" URLs are fetched over TLS; refused otherwise (the default).
    void setAllowTls(bool allow) { _allowTls = allow; }
    void setRedirectListener(IHttpRedirectListener* listener) { _redirectListener = listener; }
    void setUrl(const char* url) { _url = url; }
    vruint16 getRedirectCount() const { return _redirectCount; }

    void handleTimeout() override;
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;
    void fail(const VrResult& result) override;
    void onDirectorTimedOut() override;
    void onDirectorCompleted() override;
    virtual void onDnsResolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6);
    virtual void onDnsFailed(const VrResult& result);

    class DnsResolver : public jscheduler::JDnsResolveRefHelper<DnsResolver>,
                        public std::enable_shared_from_this<DnsResolver> {
    public:
        void setOwner(const std::weak_ptr<jscheduler::IDnsQueryListener>& owner) { _owner = owner; }
        void resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) override;
        void failed(const VrResult& result) override;

    private:
        std::weak_ptr<jscheduler::IDnsQueryListener> _owner;
    };

private:
    void resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) override {
        onDnsResolved(ipv4, ipv6);
    }
    void failed(const VrResult& result) override { onDnsFailed(result); }

    // Parses the URL and starts its lookup; failures end the exchange.
    void fetch(const VrString& url);
    void cancelLookup();

    std::shared_ptr<DnsResolver> _resolver;
    JInetConfig* _config;
    VrString _url;
    IHttpRedirectListener* _redirectListener;
    // The URL of the current pass: relative locations are resolved against it.
    VrString _currentUrl;
    VrString _host;
    // As sent in Host: brackets around an IPv6 literal, the port unless it is 80.
    VrString _hostHeader;
    vruint16 _port;
    vruint16 _redirectCount;
    bool _allowTls;
    // The current pass goes over TLS.
    bool _tls;
};

// The pre-data stage over a redirect coordinator.
class JHttpRedirectStage : public jhttp::JHttpPreDataStageBase {
public:
    explicit JHttpRedirectStage(const std::shared_ptr<JHttpRedirectCoordinator>& coordinator)
        : JHttpPreDataStageBase(coordinator), _redirectCoordinator(coordinator) {}

    static VrResult create(std::shared_ptr<JHttpRedirectStage>& out);

    const std::shared_ptr<JHttpRedirectCoordinator>& getRedirectCoordinator() const { return _redirectCoordinator; }

private:
    std::shared_ptr<JHttpRedirectCoordinator> _redirectCoordinator;
};

// Redirect-following GET with the body collected in memory (1 MiB limit for bodies without a
// declared length).
class JHttpDataRedirectCoordinator : public jhttp::JHttpDataCoordinatorSyncBase {
public:
    JHttpDataRedirectCoordinator(const std::shared_ptr<JHttpRedirectStage>& preDataStage,
                                 const std::shared_ptr<jhttp::JHttpStageSyncReadBody>& bodyStage,
                                 const std::shared_ptr<VrMemBlock>& body)
        : JHttpDataCoordinatorSyncBase(preDataStage, bodyStage, body), _redirectStage(preDataStage),
          _syncBodyStage(bodyStage) {}

    static VrResult create(std::shared_ptr<JHttpDataRedirectCoordinator>& out);

    void setConfig(JInetConfig* config) { _redirectStage->getRedirectCoordinator()->setConfig(config); }
    void setAllowTls(bool allow) { _redirectStage->getRedirectCoordinator()->setAllowTls(allow); }
    void setRedirectListener(IHttpRedirectListener* listener) {
        _redirectStage->getRedirectCoordinator()->setRedirectListener(listener);
    }
    void setUrl(const char* url) { _redirectStage->getRedirectCoordinator()->setUrl(url); }
    // A final answer that declares a longer body fails with 2011 before its body is read.
    void setMaxDeclaredLength(vruint64 bytes) { _syncBodyStage->setMaxDeclaredLength(bytes); }

private:
    std::shared_ptr<JHttpRedirectStage> _redirectStage;
    std::shared_ptr<jhttp::JHttpStageSyncReadBody> _syncBodyStage;
};

}  // namespace jinet
}  // namespace sockets
