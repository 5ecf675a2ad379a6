#pragma once
// The cookie store of an HTTP session: cookies by domain, path and name, host-only cookies apart
// from domain cookies, public suffixes refused (a built-in list and the system's list), expired
// cookies dropped. Bounded as RFC 6265 section 6.1 suggests: per domain, in all, and the length
// of the "Cookie" header; the least recently used cookies go first.

#include <map>
#include <string>

#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

struct HttpCookieKey {
    VrString domain;
    VrString path;
    VrString name;
    bool hostOnly = true;
};

struct HttpCookieValue {
    VrString value;
    vruint64 expires = 0;  // seconds since 1970
    vruint64 created = 0;
    vruint64 lastSet = 0;
    bool session = true;   // no expiry: lives as long as the jar
    bool httpOnly = false;
    bool secure = false;
};

class HttpCookieManager {
public:
    // Cookies that share a domain (host-only and domain cookies together).
    static constexpr size_t kMaxCookiesPerDomain = 50;
    static constexpr size_t kMaxCookies = 3000;
    // Bytes of the "Cookie" header value a request carries at most.
    static constexpr size_t kMaxCookieHeader = 8192;

    HttpCookieManager();
    virtual ~HttpCookieManager();

    VrResult setCookie(const HttpCookieKey& key, const HttpCookieValue& value, bool fromHttp);
    // Appends "name=value" pairs, "; " between them, of every cookie for host and path, as long
    // as the whole header stays within kMaxCookieHeader; a cookie that does not fit is left out.
    VrResult getCookieHeader(const VrString& host, const VrString& path, bool includeHttpOnly,
                             bool secureChannel, VrString& header);
    void purgeExpired();
    // The cookies held, expired ones not yet dropped included.
    size_t cookieCount();

    // Test seam: the clock (seconds since 1970) the jar and the parser read; NULL restores it.
    typedef vruint64 (*Clock)();
    static void setClock(Clock clock);
    static vruint64 now();
    // Test seam: the system's public-suffix list is read from path (empty: the distribution's
    // file) at the next test; a file that cannot be loaded is warned about once.
    static void setSystemSuffixFile(const std::string& path);

private:
    struct Record {
        VrString name;
        HttpCookieValue value;
        vruint64 used = 0;  // the jar's tick at the last store or send: least recently used goes first
    };
    typedef std::map<VrString, Record> NameMap;
    typedef std::map<VrString, NameMap> PathMap;
    typedef std::map<VrString, PathMap> DomainMap;

    void removeExpired(NameMap& names, vruint64 now);
    void purge(DomainMap& domains, vruint64 now);
    size_t countDomain(const VrString& domain);
    // Drops expired cookies, then the least recently used, until the domain and the jar are
    // within their bounds.
    void enforceLimits(const VrString& domain, vruint64 now);
    // The least recently used cookie of the map (of one domain when domain is given).
    bool findOldest(DomainMap& domains, const VrString* domain, DomainMap::iterator& d, PathMap::iterator& p,
                    NameMap::iterator& n);
    void eraseCookie(DomainMap& domains, DomainMap::iterator d, PathMap::iterator p, NameMap::iterator n);
    void evictOldest(const VrString* domain);

    VrMutex _mutex;
    DomainMap _domainCookies;
    DomainMap _hostCookies;
    size_t _count;   // cookies in both maps
    vruint64 _tick;  // rises with every store and send
};

bool isDomainMatch(const VrString& domain, const VrString& host);
bool isPathMatch(const VrString& cookiePath, const VrString& requestPath);
VrString getDefaultPath(const VrString& uri);
// In the built-in list, or a rule of the system's public-suffix list (an explicit rule: an
// unlisted top-level name such as "localhost" is not refused). Trailing dots are removed first; the
// root (an empty name) is public.
bool isPublicSuffix(const VrString& domain);
// The name without its trailing dots ("com." is "com").
VrString withoutTrailingDots(const VrString& name);
// True for an IPv4 literal, an IPv6 literal, or one in brackets.
bool isIpLiteralHost(const VrString& host);

}  // namespace http
}  // namespace comm
