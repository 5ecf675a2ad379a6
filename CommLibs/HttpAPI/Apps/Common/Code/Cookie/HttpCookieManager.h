#pragma once
// The cookie store of an HTTP session: cookies by domain, path and name, host-only cookies apart
// from domain cookies, public suffixes refused, expired cookies dropped.

#include <map>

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
    HttpCookieManager();
    virtual ~HttpCookieManager();

    VrResult setCookie(const HttpCookieKey& key, const HttpCookieValue& value, bool fromHttp);
    // Appends "name=value" pairs, "; " between them, of every cookie for host and path.
    VrResult getCookieHeader(const VrString& host, const VrString& path, bool includeHttpOnly,
                             bool secureChannel, VrString& header);
    void purgeExpired();

    // Test seam: the clock (seconds since 1970) the jar and the parser read; NULL restores it.
    typedef vruint64 (*Clock)();
    static void setClock(Clock clock);
    static vruint64 now();

private:
    struct Record {
        VrString name;
        HttpCookieValue value;
    };
    typedef std::map<VrString, Record> NameMap;
    typedef std::map<VrString, NameMap> PathMap;
    typedef std::map<VrString, PathMap> DomainMap;

    static void removeExpired(NameMap& names, vruint64 now);
    static void purge(DomainMap& domains, vruint64 now);

    VrMutex _mutex;
    DomainMap _domainCookies;
    DomainMap _hostCookies;
};

bool isDomainMatch(const VrString& domain, const VrString& host);
bool isPathMatch(const VrString& cookiePath, const VrString& requestPath);
VrString getDefaultPath(const VrString& uri);
bool isPublicSuffix(const VrString& domain);
// True for an IPv4 literal, an IPv6 literal, or one in brackets.
bool isIpLiteralHost(const VrString& host);

}  // namespace http
}  // namespace comm
