/*
 * Files each cookie under domain, path and name in one of two maps, and builds request headers by
 * walking those maps. A store normalises the domain, tests it against the public suffixes, then
 * replaces, deletes or inserts a record and trims the jar to its limits. A lookup drops expired
 * records on matching paths and marks the ones it sends as recently used. The maps, the count and
 * the tick share one mutex, which the public methods take and the private helpers expect to be
 * held already. The suffix list has its own lock, and the clock pointer is atomic.
 */
#include "HttpCookieManager.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "VrLog.h"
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

// Splits the text at line ends once and keeps the names in a set that is never deleted, so it can
// still be read while other static objects are being destroyed.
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
            // Steps over the line end but not over the terminating zero, which has to stop the
            // outer loop.
            p = *end ? end + 1 : end;
        }
        return s;
    }();
    return *set;
}

// Built during static initialisation, read without a lock afterwards.
const bool kSuffixesBuilt = (publicSuffixes(), true);

// Atomic because setClock may run while other threads ask for the time; null selects VrTime.
std::atomic<HttpCookieManager::Clock> gClock{nullptr};

// Where Debian's publicsuffix package puts the list when libpsl names no file of its own.
const char kDebianSuffixFile[] = "/usr/share/publicsuffix/public_suffix_list.dafsa";

// The system's list, loaded at its first use. A list that cannot be loaded leaves the built-in one
// alone, said once.
class SystemSuffixes {
public:
    // The attempt is marked before loading, so a failed load is not repeated on each lookup until
    // setPath clears the mark. The returned shared pointer keeps the list alive for a caller even
    // if setPath drops it meanwhile.
    std::shared_ptr<const psl_ctx_t> get() {
        std::lock_guard<std::mutex> hold(_mutex);
        if (!_tried) {
            _tried = true;
            std::string path = _path;
            if (path.empty()) {
                const char* dist = psl_dist_filename();
                path = dist != NULL && *dist ? dist : kDebianSuffixFile;
            }
            psl_ctx_t* loaded = psl_load_file(path.c_str());
            if (loaded != NULL)
                _list.reset(loaded, [](const psl_ctx_t* p) { psl_free(const_cast<psl_ctx_t*>(p)); });
            else
                vrLog(2, NULL, NULL, "Public-suffix list %s could not be loaded; cookies are checked against the built-in list only",
                      path.c_str());
        }
        return _list;
    }
    void setPath(const std::string& path) {
        std::lock_guard<std::mutex> hold(_mutex);
        _path = path;
        _tried = false;
        _list.reset();
    }

private:
    std::mutex _mutex;
    std::string _path;
    bool _tried = false;
    std::shared_ptr<const psl_ctx_t> _list;
};

SystemSuffixes& systemSuffixes() {
    static SystemSuffixes* instance = new SystemSuffixes();
    return *instance;
}

// The expiry second itself still counts as valid: with expires 100 the cookie is kept at 100 and
// expired at 101. Session cookies never expire here, whatever their expires field holds.
bool isExpired(const HttpCookieValue& v, vruint64 now) { return !v.session && v.expires < now; }

}  // namespace

void HttpCookieManager::setClock(Clock clock) { gClock.store(clock); }

vruint64 HttpCookieManager::now() {
    Clock c = gClock.load();
    return c ? c() : VrTime::getEpochSeconds();
}

void HttpCookieManager::setSystemSuffixFile(const std::string& path) { systemSuffixes().setPath(path); }

HttpCookieManager::HttpCookieManager() : _mutex("Thread Mutex"), _count(0), _tick(0) { (void)kSuffixesBuilt; }

HttpCookieManager::~HttpCookieManager() {}

// An opening bracket alone decides for the bracketed form; what follows it is not parsed. The
// 16-byte buffer has room for either address family.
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

// A prefix counts only at a segment boundary: "/docs" matches "/docs/a", whose index 5 is a slash,
// but not "/docs2". The root is tested apart because in "/a" the character after it is "a".
bool isPathMatch(const VrString& cookiePath, const VrString& requestPath) {
    if (cookiePath == requestPath) return true;
    size_t cn = cookiePath.length(), rn = requestPath.length();
    if (rn <= cn) return false;
    if (requestPath.startsWith(cookiePath) != VrStatus::eYes) return false;
    return cookiePath == "/" || requestPath.charAt(cn) == '/';
}

// The query is cut off before the last slash is sought, so slashes inside it do not count:
// "/a/b?x=/c" gives "/a". A path with only its leading slash, such as "/a", gives "/".
VrString getDefaultPath(const VrString& uri) {
    if (uri.length() == 0 || uri.charAt(0) != '/') return VrString("/");
    size_t q = uri.find("?");
    VrString path = q == VrString::npos ? uri : uri.left(q);
    size_t slash = path.findLastOf("/");
    if (slash == VrString::npos || slash == 0) return VrString("/");
    return path.left(slash);
}

VrString withoutTrailingDots(const VrString& name) {
    size_t n = name.length();
    while (n > 0 && name.charAt(n - 1) == '.') --n;
    return n == name.length() ? name : name.left(n);
}

bool isPublicSuffix(const VrString& domain) {
    VrString name = withoutTrailingDots(domain);
    if (name.length() == 0) return true;
    // The built-in set is asked first, so a name found there needs neither the system list nor its
    // lock.
    if (publicSuffixes().count(name) != 0) return true;
    std::shared_ptr<const psl_ctx_t> list = systemSuffixes().get();
    // Explicit rules only: the list's default rule would make every unlisted name ("localhost",
    // a company's own top-level name) public.
    return list && psl_is_public_suffix2(list.get(), name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

// An expired value acts as a delete request: it removes a stored cookie with the same key, or does
// nothing, and reports success in both cases. Refusals come before any stored cookie is changed.
VrResult HttpCookieManager::setCookie(const HttpCookieKey& key, const HttpCookieValue& value, bool fromHttp) {
    if (!fromHttp && value.httpOnly)
        return VrResult(VrError::eNoAccess, "Can't set HttpOnly cookie from non-HTTP source");
    vruint64 t = now();
    bool expired = isExpired(value, t);
    // Lookups normalise the host in the same way, so "Example.COM." and "example.com" lead to the
    // same entry.
    VrString domain = withoutTrailingDots(key.domain);
    VrResult r = domain.toLower();
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (isPublicSuffix(domain)) return VrResult(VrError::eNoAccess, "Can't set cookie for a public domain");

    VrScopedLock lock(_mutex);
    // The index operators create missing levels. Since the two maps are separate, a host-only
    // cookie and a domain cookie with equal domain, path and name can exist side by side.
    NameMap& names = (key.hostOnly ? _hostCookies : _domainCookies)[domain][key.path];
    NameMap::iterator it = names.find(key.name);
    if (it != names.end()) {
        // The earlier test looked at the new cookie's flag; this one protects a stored HttpOnly
        // cookie from being overwritten or deleted by a plain one.
        if (!fromHttp && it->second.value.httpOnly)
            return VrResult(VrError::eNoAccess, "Can't replace HttpOnly cookie from non-HTTP source");
        if (expired) {
            names.erase(it);
            --_count;
        } else {
            // A replacement keeps the first creation time, which assigning the whole value would
            // overwrite.
            vruint64 created = it->second.value.created;
            it->second.value = value;
            it->second.value.created = created;
            it->second.value.lastSet = t;
            it->second.used = ++_tick;
        }
        return VrResult(VrError::eNoError);
    }
    if (!expired) {
        Record& rec = names[key.name];
        rec.name = key.name;
        rec.value = value;
        rec.value.created = t;
        rec.value.lastSet = t;
        rec.used = ++_tick;
        ++_count;
        // Runs after the insertion, when the new record has the highest tick and is therefore the
        // last candidate for eviction.
        enforceLimits(domain, t);
    }
    return VrResult(VrError::eNoError);
}

// Continues from the iterator that erase returns, as the erased one is invalid. It may leave the
// name map empty; removing empty maps is up to the caller.
void HttpCookieManager::removeExpired(NameMap& names, vruint64 t) {
    for (NameMap::iterator it = names.begin(); it != names.end();) {
        if (isExpired(it->second.value, t)) {
            it = names.erase(it);
            --_count;
        } else {
            ++it;
        }
    }
}

size_t HttpCookieManager::countDomain(const VrString& domain) {
    size_t n = 0;
    for (DomainMap* map : {&_hostCookies, &_domainCookies}) {
        DomainMap::iterator d = map->find(domain);
        // Looked up with find, since indexing would add an empty entry for an unknown domain.
        if (d == map->end()) continue;
        for (PathMap::iterator p = d->second.begin(); p != d->second.end(); ++p) n += p->second.size();
    }
    return n;
}

// Scans every record in range and compares ticks. The three iterators are set only when it returns
// true, so callers must test the result before using them.
bool HttpCookieManager::findOldest(DomainMap& domains, const VrString* domain, DomainMap::iterator& d,
                                   PathMap::iterator& p, NameMap::iterator& n) {
    bool found = false;
    DomainMap::iterator first = domain ? domains.find(*domain) : domains.begin();
    DomainMap::iterator last = first;
    if (domain) {
        // A range of exactly one domain; for an unknown domain both ends stay at end(), which must
        // not be advanced.
        if (last != domains.end()) ++last;
    } else {
        last = domains.end();
    }
    for (DomainMap::iterator di = first; di != last; ++di)
        for (PathMap::iterator pi = di->second.begin(); pi != di->second.end(); ++pi)
            for (NameMap::iterator ni = pi->second.begin(); ni != pi->second.end(); ++ni)
                if (!found || ni->second.used < n->second.used) {
                    found = true;
                    d = di;
                    p = pi;
                    n = ni;
                }
    return found;
}

// Works from the inside out, because each emptiness test needs its container to be still there.
// The iterators passed in must not be used afterwards.
void HttpCookieManager::eraseCookie(DomainMap& domains, DomainMap::iterator d, PathMap::iterator p,
                                    NameMap::iterator n) {
    p->second.erase(n);
    --_count;
    if (p->second.empty()) d->second.erase(p);
    if (d->second.empty()) domains.erase(d);
}

// Takes the older of the two maps' oldest records: with host tick 7 and domain tick 4 the domain
// cookie goes. Ticks are not shared between records, so there is no tie to settle.
void HttpCookieManager::evictOldest(const VrString* domain) {
    DomainMap::iterator hd, dd;
    PathMap::iterator hp, dp;
    NameMap::iterator hn, dn;
    bool host = findOldest(_hostCookies, domain, hd, hp, hn);
    bool dom = findOldest(_domainCookies, domain, dd, dp, dn);
    if (host && (!dom || hn->second.used < dn->second.used))
        eraseCookie(_hostCookies, hd, hp, hn);
    else if (dom)
        eraseCookie(_domainCookies, dd, dp, dn);
}

// Expired cookies go before live ones are sacrificed: 51 cookies of which 2 are expired shrink to
// 49, and nothing is evicted. The domain is handled first, which may already bring the total
// within its bound.
void HttpCookieManager::enforceLimits(const VrString& domain, vruint64 t) {
    if (countDomain(domain) > kMaxCookiesPerDomain) {
        for (DomainMap* map : {&_hostCookies, &_domainCookies}) {
            DomainMap::iterator d = map->find(domain);
            if (d == map->end()) continue;
            for (PathMap::iterator p = d->second.begin(); p != d->second.end(); ++p) removeExpired(p->second, t);
        }
        size_t n = countDomain(domain);
        for (; n > kMaxCookiesPerDomain; --n) evictOldest(&domain);
    }
    if (_count > kMaxCookies) {
        purge(_hostCookies, t);
        purge(_domainCookies, t);
        while (_count > kMaxCookies) {
            size_t before = _count;
            evictOldest(NULL);
            // Ends the loop when nothing was removed, as it would otherwise never finish.
            if (_count == before) break;
        }
    }
}

size_t HttpCookieManager::cookieCount() {
    VrScopedLock lock(_mutex);
    return _count;
}

// The header is appended to and not cleared, so text already in it counts towards the limit and
// gets a separator.
VrResult HttpCookieManager::getCookieHeader(const VrString& host, const VrString& path, bool includeHttpOnly,
                                            bool secureChannel, VrString& header) {
    VrString h = withoutTrailingDots(host);
    VrResult r = h.toLower();
    if (r.isError()) return VR_RESULT_WRAP(r);
    vruint64 t = now();
    VrScopedLock lock(_mutex);

    size_t leftOut = 0;
    auto take = [&](PathMap& paths) {
        for (PathMap::iterator p = paths.begin(); p != paths.end(); ++p) {
            if (!isPathMatch(p->first, path)) continue;
            // Done before the records are read, so an expired cookie is not sent even if no purge
            // has run.
            removeExpired(p->second, t);
            for (NameMap::iterator n = p->second.begin(); n != p->second.end(); ++n) {
                const HttpCookieValue& v = n->second.value;
                if (v.httpOnly && !includeHttpOnly) continue;
                if (v.secure && !secureChannel) continue;
                const size_t separator = header.length() ? 2 : 0;
                const size_t pair = n->second.name.length() + 1 + v.value.length();
                // With "a=1" present, adding "b=22" needs 3 + 2 + 4 = 9 bytes.
                if (header.length() + separator + pair > kMaxCookieHeader) {
                    ++leftOut;
                    // Goes on instead of stopping, because a later, shorter cookie may still fit.
                    // The skipped cookie keeps its old tick.
                    continue;
                }
                if (separator) header.append("; ");
                header.append(n->second.name);
                header.append("=");
                header.append(v.value);
                n->second.used = ++_tick;
            }
        }
    };
    // Host-only cookies need an exact name, so one lookup is enough. Domain cookies may belong to
    // a parent of the host, so that map is scanned in full.
    DomainMap::iterator hostEntry = _hostCookies.find(h);
    if (hostEntry != _hostCookies.end()) take(hostEntry->second);
    for (DomainMap::iterator d = _domainCookies.begin(); d != _domainCookies.end(); ++d)
        if (isDomainMatch(d->first, h)) take(d->second);
    if (leftOut != 0)
        vrLog(2, NULL, NULL, "Cookie header for %s reached %u bytes: %u cookies left out", h.c_str(),
              static_cast<unsigned>(kMaxCookieHeader), static_cast<unsigned>(leftOut));
    return VrResult(VrError::eNoError);
}

// Removes path and domain maps left empty as well, including those emptied earlier by other
// methods.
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
