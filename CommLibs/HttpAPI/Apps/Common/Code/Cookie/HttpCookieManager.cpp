#include "HttpCookieManager.h"

#include <arpa/inet.h>

#include <atomic>
#include <set>

#include "VrTime.h"

namespace comm {
namespace http {

namespace {

// Exact membership only: no wildcard and no parent rule.
const char kPublicSuffixText[] =
    "at\nau\ncom.au\nnet.au\nbe\nbiz\nbr\ncom.br\nca\nch\ncn\ncom.cn\nnet.cn\ncom\ncn.com\ncz\nde\ndk\n"
    "es\ncom.es\neu\nfi\nfr\ngr\nhk\ncom.hk\nhu\nie\nil\nco.il\nin\nco.in\ninfo\nis\nit\njp\nkr\nco.kr\n"
    "lt\nlu\nlv\nmobi\nms\nmx\ncom.mx\nmy\ncom.my\nname\nne\nnet\nnl\nno\nnz\nco.nz\nnet.nz\norg.nz\n"
    "org\nph\ncom.ph\npl\npt\ncom.pt\nro\nru\nse\nsg\ncom.sg\nsk\ntc\nth\nco.th\ntv\ntw\ncom.tw\nuk\n"
    "co.uk\norg.uk\nus\nvg\nvn\ncom.vn\nza\nco.za\n";

const std::set<VrString>& publicSuffixes() {
    static const std::set<VrString>* set = [] {
        std::set<VrString>* s = new std::set<VrString>();
        const char* p = kPublicSuffixText;
        while (*p) {
            const char* end = p;
            while (*end && *end != '\n') ++end;
            size_t n = static_cast<size_t>(end - p);
            if (n && p[n - 1] == '\r') --n;
            if (n) {
                VrString line;
                line.assign(p, n);
                s->insert(line);
            }
            p = *end ? end + 1 : end;
        }
        return s;
    }();
    return *set;
}

// Built during static initialisation, read without a lock afterwards.
const bool kSuffixesBuilt = (publicSuffixes(), true);

std::atomic<HttpCookieManager::Clock> gClock{nullptr};

bool isExpired(const HttpCookieValue& v, vruint64 now) { return !v.session && v.expires < now; }

}  // namespace

void HttpCookieManager::setClock(Clock clock) { gClock.store(clock); }

vruint64 HttpCookieManager::now() {
    Clock c = gClock.load();
    return c ? c() : VrTime::getEpochSeconds();
}

HttpCookieManager::HttpCookieManager() : _mutex("Thread Mutex") { (void)kSuffixesBuilt; }

HttpCookieManager::~HttpCookieManager() {}

bool isIpLiteralHost(const VrString& host) {
    size_t n = host.length();
    if (n == 0) return false;
    if (host.charAt(0) == '[') return true;
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isDomainMatch(const VrString& domain, const VrString& host) {
    if (domain == host) return true;
    // An address matches only itself: "0.0.1" is no parent domain of 10.0.0.1.
    if (isIpLiteralHost(host)) return false;
    size_t dn = domain.length(), hn = host.length();
    if (hn <= dn) return false;
    if (host.endsWith(domain) != VrStatus::eYes) return false;
    return host.charAt(hn - dn - 1) == '.';
}

bool isPathMatch(const VrString& cookiePath, const VrString& requestPath) {
    if (cookiePath == requestPath) return true;
    size_t cn = cookiePath.length(), rn = requestPath.length();
    if (rn <= cn) return false;
    if (requestPath.startsWith(cookiePath) != VrStatus::eYes) return false;
    return cookiePath == "/" || requestPath.charAt(cn) == '/';
}

VrString getDefaultPath(const VrString& uri) {
    if (uri.length() == 0 || uri.charAt(0) != '/') return VrString("/");
    size_t q = uri.find("?");
    VrString path = q == VrString::npos ? uri : uri.left(q);
    size_t slash = path.findLastOf("/");
    if (slash == VrString::npos || slash == 0) return VrString("/");
    return path.left(slash);
}

bool isPublicSuffix(const VrString& domain) { return publicSuffixes().count(domain) != 0; }

VrResult HttpCookieManager::setCookie(const HttpCookieKey& key, const HttpCookieValue& value, bool fromHttp) {
    if (!fromHttp && value.httpOnly)
        return VrResult(VrError::eNoAccess, "Can't set HttpOnly cookie from non-HTTP source");
    vruint64 t = now();
    bool expired = isExpired(value, t);
    VrString domain(key.domain);
    VrResult r = domain.toLower();
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (isPublicSuffix(domain)) return VrResult(VrError::eNoAccess, "Can't set cookie for a public domain");

    VrScopedLock lock(_mutex);
    NameMap& names = (key.hostOnly ? _hostCookies : _domainCookies)[domain][key.path];
    NameMap::iterator it = names.find(key.name);
    if (it != names.end()) {
        if (!fromHttp && it->second.value.httpOnly)
            return VrResult(VrError::eNoAccess, "Can't replace HttpOnly cookie from non-HTTP source");
        if (expired) {
            names.erase(it);
        } else {
            vruint64 created = it->second.value.created;
            it->second.value = value;
            it->second.value.created = created;
            it->second.value.lastSet = t;
        }
        return VrResult(VrError::eNoError);
    }
    if (!expired) {
        Record& rec = names[key.name];
        rec.name = key.name;
        rec.value = value;
        rec.value.created = t;
        rec.value.lastSet = t;
    }
    return VrResult(VrError::eNoError);
}

void HttpCookieManager::removeExpired(NameMap& names, vruint64 t) {
    for (NameMap::iterator it = names.begin(); it != names.end();) {
        if (isExpired(it->second.value, t)) it = names.erase(it);
        else ++it;
    }
}

VrResult HttpCookieManager::getCookieHeader(const VrString& host, const VrString& path, bool includeHttpOnly,
                                            bool secureChannel, VrString& header) {
    VrString h(host);
    VrResult r = h.toLower();
    if (r.isError()) return VR_RESULT_WRAP(r);
    vruint64 t = now();
    VrScopedLock lock(_mutex);

    auto take = [&](PathMap& paths) {
        for (PathMap::iterator p = paths.begin(); p != paths.end(); ++p) {
            if (!isPathMatch(p->first, path)) continue;
            removeExpired(p->second, t);
            for (NameMap::iterator n = p->second.begin(); n != p->second.end(); ++n) {
                const HttpCookieValue& v = n->second.value;
                if (v.httpOnly && !includeHttpOnly) continue;
                if (v.secure && !secureChannel) continue;
                if (header.length()) header.append("; ");
                header.append(n->second.name);
                header.append("=");
                header.append(v.value);
            }
        }
    };
    DomainMap::iterator hostEntry = _hostCookies.find(h);
    if (hostEntry != _hostCookies.end()) take(hostEntry->second);
    for (DomainMap::iterator d = _domainCookies.begin(); d != _domainCookies.end(); ++d)
        if (isDomainMatch(d->first, h)) take(d->second);
    return VrResult(VrError::eNoError);
}

void HttpCookieManager::purge(DomainMap& domains, vruint64 t) {
    for (DomainMap::iterator d = domains.begin(); d != domains.end();) {
        for (PathMap::iterator p = d->second.begin(); p != d->second.end();) {
            removeExpired(p->second, t);
            if (p->second.empty()) p = d->second.erase(p);
            else ++p;
        }
        if (d->second.empty()) d = domains.erase(d);
        else ++d;
    }
}

void HttpCookieManager::purgeExpired() {
    vruint64 t = now();
    VrScopedLock lock(_mutex);
    purge(_hostCookies, t);
    purge(_domainCookies, t);
}

}  // namespace http
}  // namespace comm
