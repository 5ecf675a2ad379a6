/*
 * Fetches a URL with GET and follows redirects until a 200, a failure or the redirect limit.
 * fetch() checks a URL and starts the lookup of its host; onDnsResolved() then queues connect, TLS
 * where needed, and send and receive. onDirectorCompleted() either reports the answer or resolves
 * the Location against _currentUrl and calls fetch() again. Each hop thus passes the same scheme
 * checks and gets its own connection, while _deadline, _redirectCount and _tls carry over from hop
 * to hop. The stage and the data coordinator at the end wrap this exchange for use inside other
 * work.
 */
#include "JHttpRedirectCoordinator.h"

#include <cstring>
#include <new>
#include <string>

#include "JAddress.h"
#include "JDirectConnectorStage.h"
#include "JHttpHeaderInterpreter.h"
#include "JHttpRequest.h"
#include "JHttpStageReadBody.h"
#include "JHttpUrl.h"
#include "JInetConfig.h"
#include "JSslConnectorFactory.h"

namespace sockets {
namespace jinet {

using jhttp::JHttpHeaderInterpreter;
using jscheduler::IPV4;
using jscheduler::IPV6;

namespace {

// Scheme ":" at the start (RFC 3986 section 3.1); returns the length of the scheme, 0 if none.
size_t schemeLength(const std::string& text) {
    // The cast matters: isalpha() is undefined for negative values, which a plain char above 127
    // may have.
    if (text.empty() || !isalpha(static_cast<unsigned char>(text[0]))) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // "ab:c" gives 2, while "a/b:c" gives 0, because the slash comes first and the colon then
        // belongs to a path.
        if (c == ':') return i;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
    // Moves segments from in to out, and ".." takes the last one back: "/a/b/../c" puts "/a" and
    // "/b" into out, drops "/b" again and ends as "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            // Removes two of the three characters, since the second slash begins the next segment.
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            // With nothing left to take back, out just stays empty, so "/../x" becomes "/x" and a
            // path cannot climb above the root.
            size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A leading slash is moved together with its segment, so the search for the next one
            // starts behind it. At least one character moves in each round, which ends the loop.
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// The flags tell an absent part from an empty one: a URI ending in a bare "?" has a query of no
// characters, and joinUri() writes the "?" again.
struct UriParts {
    std::string scheme, authority, path, query, fragment;
    bool hasAuthority = false, hasQuery = false, hasFragment = false;
};

// RFC 3986 appendix B.
UriParts splitUri(const std::string& text) {
    UriParts p;
    std::string rest = text;
    size_t s = schemeLength(rest);
    if (s > 0) {
        p.scheme = rest.substr(0, s);
        rest.erase(0, s + 1);
    }
    // The order of the cuts counts. A "?" behind "#" belongs to the fragment, so the fragment goes
    // first; a "/" inside the query must not end the authority, so the query goes before it.
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        p.hasFragment = true;
        p.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    size_t question = rest.find('?');
    if (question != std::string::npos) {
        p.hasQuery = true;
        p.query = rest.substr(question + 1);
        rest.erase(question);
    }
    if (rest.compare(0, 2, "//") == 0) {
        p.hasAuthority = true;
        size_t slash = rest.find('/', 2);
        p.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest.erase(0, slash == std::string::npos ? rest.size() : slash);
    }
    p.path = rest;
    return p;
}

std::string joinUri(const UriParts& p) {
    // The scheme is written without a check, so callers must have filled it in.
    std::string out = p.scheme + ":";
    if (p.hasAuthority) out += "//" + p.authority;
    out += p.path;
    if (p.hasQuery) out += "?" + p.query;
    if (p.hasFragment) out += "#" + p.fragment;
    return out;
}

// Host and the caller's policy for one pass: Host is the URL's, whatever the policy says.
class UrlHostPolicy : public jhttp::IHttpPolicy {
public:
    UrlHostPolicy(const std::shared_ptr<jhttp::IHttpPolicy>& inner, const VrString& host)
        : _inner(inner), _host(host) {}
    void apply(jhttp::JHttpRequest& request) override {
        // The caller's policy runs first, so a Host it sets is replaced below, while a version it
        // sets is kept.
        if (_inner) _inner->apply(request);
        if (request.getVersion().length() == 0) request.setVersion("HTTP/1.1");
        jhttp::JHttpHeaderEditor editor(&request.getHeaders());
        editor.set("Host", _host.c_str());
    }

private:
    std::shared_ptr<jhttp::IHttpPolicy> _inner;
    VrString _host;
};

}  // namespace

VrString resolveRedirectLocation(const VrString& base, const VrString& location) {
    UriParts b = splitUri(base.c_str());
    // A relative location needs an absolute base; without one the result is empty, which the
    // caller treats as a bad URL.
    if (b.scheme.empty()) return VrString();
    UriParts r = splitUri(location.c_str());
    UriParts t;
    // With base path "/a/b" and query "x=1", "c" leads to "/a/c", "/d" to "/d" and "?y=2" to
    // "/a/b?y=2". A location with its own scheme takes nothing from the base.
    if (!r.scheme.empty()) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        if (r.hasAuthority) {
            t = r;
            t.path = removeDotSegments(r.path);
        } else {
            t.hasAuthority = b.hasAuthority;
            t.authority = b.authority;
            // An empty path means the same document: the base's path stays, and its query too
            // unless the location brings one.
            if (r.path.empty()) {
                t.path = b.path;
                t.hasQuery = r.hasQuery || b.hasQuery;
                t.query = r.hasQuery ? r.query : b.query;
            } else {
                if (r.path[0] == '/') {
                    t.path = removeDotSegments(r.path);
                } else if (b.hasAuthority && b.path.empty()) {
                    // Without the added slash the relative path would be joined straight to the
                    // host name.
                    t.path = removeDotSegments("/" + r.path);
                } else {
                    size_t last = b.path.rfind('/');
                    // Everything after the base's last slash is replaced: "/a/b" and "c" give
                    // "/a/" plus "c".
                    std::string merged = last == std::string::npos ? r.path : b.path.substr(0, last + 1) + r.path;
                    t.path = removeDotSegments(merged);
                }
                t.hasQuery = r.hasQuery;
                t.query = r.query;
            }
        }
        t.scheme = b.scheme;
        // The fragment comes from the location alone; the base's is dropped.
        t.hasFragment = r.hasFragment;
        t.fragment = r.fragment;
    }
    return VrString(joinUri(t).c_str());
}

JHttpRedirectCoordinator::JHttpRedirectCoordinator(const jscheduler::JStageDirectorPtr& director)
    : JHttpCoordinatorBase(director), _config(NULL), _redirectListener(NULL), _port(0), _redirectCount(0),
      _allowTls(false), _tls(false) {}

JHttpRedirectCoordinator::~JHttpRedirectCoordinator() {
    // A lookup still running reports to nobody.
    if (_resolver && _scheduler != NULL) _resolver->cancel(_scheduler);
}

VrResult JHttpRedirectCoordinator::create(std::shared_ptr<JHttpRedirectCoordinator>& out) {
    std::shared_ptr<DnsResolver> resolver(new (std::nothrow) DnsResolver());
    if (!resolver) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<JHttpRedirectCoordinator> coordinator;
    VrResult r = _createOverDirector(coordinator);
    if (r.isError()) return r;
    coordinator->_resolver = resolver;
    // This pointer shares the coordinator's reference count but points at its listener part. The
    // resolver keeps it weakly, since the coordinator owns the resolver and a strong link back
    // would form a cycle.
    std::shared_ptr<jscheduler::IDnsQueryListener> owner(coordinator,
                                                         static_cast<jscheduler::IDnsQueryListener*>(coordinator.get()));
    resolver->setOwner(owner);
    out = coordinator;
    return VrResult(VrError::eNoError);
}

void JHttpRedirectCoordinator::DnsResolver::resolved(const jscheduler::TIpv4List& ipv4,
                                                     const jscheduler::TIpv6List& ipv6) {
    // An answer that arrives after the coordinator is gone finds no owner and is dropped;
    // otherwise the lock keeps the owner alive during the call.
    std::shared_ptr<jscheduler::IDnsQueryListener> owner = _owner.lock();
    if (owner) owner->resolved(ipv4, ipv6);
}

void JHttpRedirectCoordinator::DnsResolver::failed(const VrResult& result) {
    std::shared_ptr<jscheduler::IDnsQueryListener> owner = _owner.lock();
    if (owner) owner->failed(result);
}

void JHttpRedirectCoordinator::cancelLookup() {
    // Before the first start there is no scheduler, and so no lookup to cancel.
    if (_resolver && _scheduler != NULL) _resolver->cancel(_scheduler);
}

void JHttpRedirectCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _startExchange(scheduler, timeoutMs);
    _redirectCount = 0;
    // Reset for a repeated start: left true from an earlier run, it would make a plain first URL
    // look like a step down from https.
    _tls = false;
    fetch(_url);
}

void JHttpRedirectCoordinator::fetch(const VrString& url) {
    jhttp::JHttpUrlParser parsed(url);
    if (!parsed.isValid()) {
        fail(VrResult(VrNetworkError::eHTTPError, "Bad URL"));
        return;
    }
    // An https URL never goes out in the clear: over TLS when allowed, else not at all.
    const bool tls = parsed.getScheme() == "https" && _allowTls;
    if (parsed.getScheme() != "http" && !tls) {
        fail(VrResult(VrNetworkError::eHTTPError, "Unsupported URL scheme \"%s\"", parsed.getScheme().c_str()));
        return;
    }
    // What came over TLS does not send us on in plain, where anybody could answer.
    if (_tls && !tls) {
        fail(VrResult(VrNetworkError::eHTTPError, "Redirect from https to http refused"));
        return;
    }
    // The pass's state changes after the checks, so a refused URL leaves the old values alone.
    // Once a hop has used TLS, the hops after it must too; going from http to https is accepted.
    _tls = tls;
    // The base for a relative Location in this hop's answer.
    _currentUrl = parsed.toString();
    _request.setUri(parsed.getPathAndFragment().c_str());
    _host = parsed.getHost();
    // Goes into the Host header, while _host without the port is used for the lookup and the
    // certificate.
    _hostHeader = parsed.getHostAndPort();
    _port = parsed.getPort();
    VrResult r = _resolver->resolve(_host, _scheduler);
    if (r.isError()) fail(r);
}

void JHttpRedirectCoordinator::onDnsResolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    _resolver->releaseQuery();
    // The previous hop's connection and stages belong to another URL, so both go before new stages
    // are queued.
    if (_socketManager) _socketManager->releaseSocket();
    _director->clearStages();

    VrString hostName;
    // Stays empty when the URL holds an IP address instead of a name.
    if (jscheduler::JDnsUtil::isIpAddress(_host).getCode() != VrStatus::eYes) hostName = _host;
    // The first address of each family is used; zero stands for a family without an answer.
    IPV4 first4 = ipv4.empty() ? 0 : ipv4.front();
    IPV6 first6;
    if (ipv6.empty())
        memset(&first6, 0, sizeof(first6));
    else
        first6 = ipv6.front();
    IAddressResolverPtr addressResolver;
    if (_config != NULL) addressResolver = _config->getAddressResolver();
    JAddressPtr address(new (std::nothrow) JAddress(addressResolver, hostName, first4, first6));
    if (!address) {
        fail(VrResult(VrError::eNoMemory, "Failed to allocate resolved address"));
        return;
    }
    std::shared_ptr<JDirectConnectorStage> connect(new (std::nothrow) JDirectConnectorStage(false, first4 == 0, true));
    if (!connect) {
        fail(VrResult(VrError::eNoMemory, "Failed to allocate direct connector"));
        return;
    }
    connect->setConfig(_config);
    connect->setTarget(address, _port);
    connect->setConnectManager(_socketManager);
    // Stages are queued in the order they are needed: the connection, then TLS over it, then the
    // request and its answer.
    _director->addStage(connect);
    if (_tls) {
        std::shared_ptr<ISslConnectorFactory> factory = _config != NULL ? _config->getSslConnectorFactory() : nullptr;
        // A missing TLS service ends the exchange, as continuing would send an https request in
        // plain.
        if (!factory) {
            fail(VrResult(VrNetworkError::eSSLError, "No SSL service installed"));
            return;
        }
        // Sessions are resumed only with the same host and port.
        VrString server;
        server.format("%s:%hu", _host.c_str(), _port);
        VrMemBlock serverId;
        if (serverId.assign(server.c_str(), server.length()).isError()) {
            fail(VR_RESULT_NEW(VrError::eNoMemory));
            return;
        }
        std::shared_ptr<JSslConnectorStage> ssl;
        // The certificate must name the URL's host, as for every other connection.
        VrResult created = factory->createConnector(serverId, _host, ssl);
        if (created.isError()) {
            fail(VR_RESULT_WRAP(created));
            return;
        }
        ssl->setConfig(_config);
        ssl->setConnectManager(_socketManager);
        _director->addStage(ssl);
    }

    _request.setMethod("GET");
    // The pass's policy takes the caller's place just while the send and receive stages are made.
    // It is put back before the result is checked, on failure too; otherwise the next hop would
    // wrap this wrapper, one layer more per redirect.
    std::shared_ptr<jhttp::IHttpPolicy> callerPolicy = _policy;
    std::shared_ptr<jhttp::IHttpPolicy> passPolicy(new (std::nothrow) UrlHostPolicy(callerPolicy, _hostHeader));
    if (!passPolicy) {
        fail(VR_RESULT_NEW(VrError::eNoMemory));
        return;
    }
    _policy = passPolicy;
    VrResult r = _addSendReceiveStages();
    _policy = callerPolicy;
    if (r.isError()) {
        fail(r);
        return;
    }
    // Lookup time and earlier hops are already taken off, so a long chain of redirects cannot
    // outlast the caller's time-out.
    _director->start(_scheduler, _deadline.getRemaining());
}

void JHttpRedirectCoordinator::onDnsFailed(const VrResult& result) {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    _resolver->releaseQuery();
    fail(result);
}

void JHttpRedirectCoordinator::onDirectorCompleted() {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    vruint32 status = _response.getStatusCode();
    if (status == 301 || status == 302 || status == 303 || status == 307) {
        // The next hop opens its own connection, so neither the manager nor the old answer may
        // hold on to this one.
        if (_socketManager) _socketManager->releaseSocket();
        releaseSocket();
        // Compared before counting: with a limit of 3 the count goes from 0 to 3 over three
        // followed redirects, and the fourth fails.
        if (_redirectCount >= kMaxRedirects) {
            if (_redirectListener != NULL) _redirectListener->onRedirectLimit();
            fail(VrResult(VrNetworkError::eHTTPError, "Maximum number of redirects exceeded"));
            return;
        }
        ++_redirectCount;
        VrString location;
        JHttpHeaderInterpreter headers(&_response.getHeaders());
        if (!headers.getValue("Location", location)) {
            fail(VrResult(VrNetworkError::eHTTPError, "Malformed HTTP redirect"));
            return;
        }
        // The listener sees the header's raw value, before it is resolved and before fetch() may
        // refuse it.
        if (_redirectListener != NULL) _redirectListener->onRedirect(location, status);
        VrString next = resolveRedirectLocation(_currentUrl, location);
        if (next.length() == 0) {
            fail(VrResult(VrNetworkError::eHTTPError, "Bad URL"));
            return;
        }
        fetch(next);
        return;
    }
    if (status == 200) {
        stopTimeout();
        // Copied before releaseSocket(), so what the listener receives does not depend on what
        // that call lets go of.
        jhttp::JHttpResponse copy = _response;
        releaseSocket();
        if (_listener != NULL) _listener->onHttpResponse(copy);
        return;
    }
    if (_socketManager) _socketManager->cancel();
    _failWithStatus();
}

void JHttpRedirectCoordinator::cancel() {
    // The lookup goes too, since its answer would queue stages and start the director again. No
    // listener is called here.
    cancelLookup();
    stopTimeout();
    _director->cancel();
}

void JHttpRedirectCoordinator::fail(const VrResult& result) {
    // Comes first for the same reason as in cancel(): an exchange that has failed must not be
    // revived by a late lookup.
    cancelLookup();
    JHttpCoordinatorBase::fail(result);
}

void JHttpRedirectCoordinator::handleTimeout() {
    // The listener may release the coordinator, so a reference is held until it returns.
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    cancelLookup();
    _director->cancel();
    if (_listener != NULL) _listener->onHttpTimedOut();
}

void JHttpRedirectCoordinator::onDirectorTimedOut() {
    if (_socketManager) _socketManager->cancel();
    cancelLookup();
    JHttpCoordinatorBase::onDirectorTimedOut();
}

VrResult JHttpRedirectStage::create(std::shared_ptr<JHttpRedirectStage>& out) {
    std::shared_ptr<JHttpRedirectCoordinator> coordinator;
    VrResult r = JHttpRedirectCoordinator::create(coordinator);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JHttpRedirectStage> stage(new (std::nothrow) JHttpRedirectStage(coordinator));
    if (!stage) return VR_RESULT_NEW(VrError::eNoMemory);
    // A plain pointer, so the coordinator must not report after the stage is gone. It is set here
    // because the stage is constructed from the coordinator and so comes second.
    coordinator->setListener(static_cast<jhttp::IHttpListener*>(stage.get()));
    out = stage;
    return VrResult(VrError::eNoError);
}

VrResult JHttpDataRedirectCoordinator::create(std::shared_ptr<JHttpDataRedirectCoordinator>& out) {
    std::shared_ptr<JHttpRedirectStage> preData;
    VrResult r = JHttpRedirectStage::create(preData);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<VrMemBlock> body(new (std::nothrow) VrMemBlock());
    if (!body) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<jhttp::JHttpStageSyncReadBody> bodyStage(new (std::nothrow) jhttp::JHttpStageSyncReadBody(body));
    if (!bodyStage) return VR_RESULT_NEW(VrError::eNoMemory);
    // The body block is shared: the read stage gets it as its target, and the coordinator holds
    // the same block to reach the data.
    std::shared_ptr<JHttpDataRedirectCoordinator> coordinator(
        new (std::nothrow) JHttpDataRedirectCoordinator(preData, bodyStage, body));
    if (!coordinator) return VR_RESULT_NEW(VrError::eNoMemory);
    // The read stage is a constructor argument of the coordinator, so its listener can be set no
    // earlier than this. The caller's pointer is filled in last and stays untouched when a step
    // fails.
    bodyStage->setChunkedResponseListener(static_cast<jhttp::IHttpChunkedResponseListener*>(coordinator.get()));
    coordinator->attachStages();
    out = coordinator;
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
