// pac-eval: runs one proxy auto-configuration (PAC) script for one URL and writes its answer.
// The uploader starts it as a limited child (no environment, "/" as its folder, resource limits,
// no descriptors but its standard ones) and talks to it over standard input and output:
//
//   in:  "U<n>:<url>" "H<n>:<host>" "T<n>:<unix time>" "Z<n>:<local offset from UTC, seconds>"
//        "S<n>:<script>"
//   out: any number of "A<n>:<alert text>", then "R<n>:<answer>" or "E<n>:<error text>"
//
// The script runs in Duktape, an ECMAScript engine without I/O of its own, on a heap of at most
// 64 MiB. The PAC helper functions are implemented here; name lookups are limited to 32 a run.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <duktape.h>

namespace {

const size_t kMaxInput = 1024 * 1024 + 4096;
const size_t kMaxAnswer = 64 * 1024;
const size_t kMaxAlerts = 8 * 1024;
const size_t kMaxErrorText = 1024;
const size_t kHeapLimit = 64 * 1024 * 1024;
const int kMaxLookups = 32;

std::string gOutput;
size_t gAlertBytes = 0;
int gLookups = 0;
int64_t gNow = 0;
int64_t gUtcOffset = 0;

// ---- output ----

void addRecord(char kind, const std::string& text) {
    char head[32];
    snprintf(head, sizeof(head), "%c%zu:", kind, text.size());
    gOutput += head;
    gOutput += text;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void finish(char kind, std::string text) {
    if (kind == 'E' && text.size() > kMaxErrorText) text.resize(kMaxErrorText);
    addRecord(kind, text);
    _exit(writeAll(1, gOutput) ? 0 : 1);
}

// ---- heap with a limit ----

struct HeapState {
    size_t used = 0;
};

void* heapAlloc(void* udata, duk_size_t size) {
    HeapState* heap = static_cast<HeapState*>(udata);
    if (size == 0) return NULL;
    if (size > kHeapLimit - heap->used) return NULL;
    size_t* block = static_cast<size_t*>(malloc(size + sizeof(size_t) * 2));
    if (block == NULL) return NULL;
    block[0] = size;
    heap->used += size;
    return block + 2;
}

void heapFree(void* udata, void* ptr) {
    if (ptr == NULL) return;
    HeapState* heap = static_cast<HeapState*>(udata);
    size_t* block = static_cast<size_t*>(ptr) - 2;
    heap->used -= block[0];
    free(block);
}

void* heapRealloc(void* udata, void* ptr, duk_size_t size) {
    if (ptr == NULL) return heapAlloc(udata, size);
    if (size == 0) {
        heapFree(udata, ptr);
        return NULL;
    }
    HeapState* heap = static_cast<HeapState*>(udata);
    size_t* block = static_cast<size_t*>(ptr) - 2;
    size_t old = block[0];
    if (size > old && size - old > kHeapLimit - heap->used) return NULL;
    size_t* grown = static_cast<size_t*>(realloc(block, size + sizeof(size_t) * 2));
    if (grown == NULL) return NULL;
    grown[0] = size;
    heap->used = heap->used - old + size;
    return grown + 2;
}

void fatal(void*, const char* msg) { finish('E', std::string("Fatal script engine error: ") + (msg ? msg : "")); }

// ---- input ----

bool readInput(std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > kMaxInput) return false;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// One "<kind><n>:<bytes>" record at pos.
bool takeRecord(const std::string& in, size_t& pos, char kind, std::string& value) {
    if (pos >= in.size() || in[pos] != kind) return false;
    size_t p = pos + 1;
    size_t n = 0;
    size_t digits = 0;
    while (p < in.size() && in[p] >= '0' && in[p] <= '9' && digits < 8) {
        n = n * 10 + static_cast<size_t>(in[p] - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || p >= in.size() || in[p] != ':') return false;
    ++p;
    if (n > in.size() - p) return false;
    value = in.substr(p, n);
    pos = p + n;
    return true;
}

// ---- addresses ----

bool parseIpv4(const std::string& text, uint32_t& out) {
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

// 16 bytes for either family (IPv4 mapped), with the family.
struct AnyAddress {
    int family = 0;
    unsigned char bytes[16] = {0};
};

bool parseAny(const std::string& text, AnyAddress& out) {
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out.family = AF_INET;
        memset(out.bytes, 0, sizeof(out.bytes));
        memcpy(out.bytes, &a4, 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        out.family = AF_INET6;
        memcpy(out.bytes, &a6, 16);
        return true;
    }
    return false;
}

std::string anyText(const AnyAddress& a) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(a.family, a.bytes, text, sizeof(text));
    return text;
}

// Addresses of a name, IPv4 first then IPv6 in the resolver's order; a literal needs no lookup.
// False when the run's lookups are used up or the name does not resolve.
bool lookup(const std::string& host, std::vector<AnyAddress>& out) {
    out.clear();
    AnyAddress literal;
    if (parseAny(host, literal)) {
        out.push_back(literal);
        return true;
    }
    if (host.empty() || host.size() > 253 || gLookups >= kMaxLookups) return false;
    ++gLookups;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = NULL;
    if (getaddrinfo(host.c_str(), NULL, &hints, &list) != 0 || list == NULL) return false;
    std::vector<AnyAddress> v6;
    for (struct addrinfo* ai = list; ai != NULL; ai = ai->ai_next) {
        AnyAddress a;
        if (ai->ai_family == AF_INET) {
            a.family = AF_INET;
            memcpy(a.bytes, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
            bool seen = false;
            for (const AnyAddress& b : out) seen = seen || memcmp(b.bytes, a.bytes, 16) == 0;
            if (!seen) out.push_back(a);
        } else if (ai->ai_family == AF_INET6) {
            a.family = AF_INET6;
            memcpy(a.bytes, &reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
            bool seen = false;
            for (const AnyAddress& b : v6) seen = seen || memcmp(b.bytes, a.bytes, 16) == 0;
            if (!seen) v6.push_back(a);
        }
    }
    freeaddrinfo(list);
    out.insert(out.end(), v6.begin(), v6.end());
    return !out.empty();
}

bool firstIpv4(const std::string& host, std::string& out) {
    std::vector<AnyAddress> all;
    if (!lookup(host, all)) return false;
    for (const AnyAddress& a : all) {
        if (a.family == AF_INET) {
            out = anyText(a);
            return true;
        }
    }
    return false;
}

// The interface of the IPv4 default route, from /proc/net/route.
std::string defaultRouteInterface() {
    FILE* f = fopen("/proc/net/route", "re");
    if (f == NULL) return std::string();
    char line[512];
    std::string found;
    unsigned long bestMetric = ~0UL;
    while (fgets(line, sizeof(line), f) != NULL) {
        char iface[64];
        unsigned long dest = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        if (sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", iface, &dest, &gateway, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        if (dest != 0 || mask != 0 || (flags & 1) == 0) continue;
        if (found.empty() || metric < bestMetric) {
            found = iface;
            bestMetric = metric;
        }
    }
    fclose(f);
    return found;
}

std::vector<AnyAddress> interfaceAddresses(const std::string& name) {
    std::vector<AnyAddress> out;
    if (name.empty()) return out;
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0) return out;
    std::vector<AnyAddress> v6;
    for (struct ifaddrs* i = list; i != NULL; i = i->ifa_next) {
        if (i->ifa_addr == NULL || i->ifa_name == NULL || name != i->ifa_name) continue;
        AnyAddress a;
        if (i->ifa_addr->sa_family == AF_INET) {
            a.family = AF_INET;
            memcpy(a.bytes, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            out.push_back(a);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            a.family = AF_INET6;
            memcpy(a.bytes, &reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
            v6.push_back(a);
        }
    }
    freeifaddrs(list);
    out.insert(out.end(), v6.begin(), v6.end());
    return out;
}

// ---- argument helpers ----

std::string argText(duk_context* ctx, duk_idx_t i) {
    if (i >= duk_get_top(ctx)) return std::string();
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, i, &n);
    return std::string(s, n);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
    if (suffix.size() > text.size()) return false;
    return lower(text.substr(text.size() - suffix.size())) == lower(suffix);
}

// ---- the PAC functions ----

duk_ret_t jsIsPlainHostName(duk_context* ctx) {
    duk_push_boolean(ctx, argText(ctx, 0).find('.') == std::string::npos);
    return 1;
}

duk_ret_t jsDnsDomainIs(duk_context* ctx) {
    duk_push_boolean(ctx, endsWithNoCase(argText(ctx, 0), argText(ctx, 1)));
    return 1;
}

duk_ret_t jsLocalHostOrDomainIs(duk_context* ctx) {
    std::string host = lower(argText(ctx, 0));
    std::string full = lower(argText(ctx, 1));
    bool match = host == full;
    if (!match && host.find('.') == std::string::npos && !host.empty())
        match = full.compare(0, host.size() + 1, host + ".") == 0;
    duk_push_boolean(ctx, match);
    return 1;
}

duk_ret_t jsIsResolvable(duk_context* ctx) {
    std::string address;
    duk_push_boolean(ctx, firstIpv4(argText(ctx, 0), address));
    return 1;
}

duk_ret_t jsIsResolvableEx(duk_context* ctx) {
    std::vector<AnyAddress> all;
    duk_push_boolean(ctx, lookup(argText(ctx, 0), all));
    return 1;
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
    std::string address;
    if (firstIpv4(argText(ctx, 0), address))
        duk_push_string(ctx, address.c_str());
    else
        duk_push_null(ctx);
    return 1;
}

std::string joinAddresses(const std::vector<AnyAddress>& all) {
    std::string out;
    for (const AnyAddress& a : all) {
        if (!out.empty()) out += ";";
        out += anyText(a);
    }
    return out;
}

duk_ret_t jsDnsResolveEx(duk_context* ctx) {
    std::vector<AnyAddress> all;
    if (lookup(argText(ctx, 0), all))
        duk_push_string(ctx, joinAddresses(all).c_str());
    else
        duk_push_string(ctx, "");
    return 1;
}

duk_ret_t jsConvertAddr(duk_context* ctx) {
    uint32_t value = 0;
    if (!parseIpv4(argText(ctx, 0), value)) value = 0;
    duk_push_uint(ctx, value);
    return 1;
}

duk_ret_t jsIsInNet(duk_context* ctx) {
    uint32_t pattern = 0, mask = 0, address = 0;
    std::string resolved;
    bool ok = parseIpv4(argText(ctx, 1), pattern) && parseIpv4(argText(ctx, 2), mask) &&
              firstIpv4(argText(ctx, 0), resolved) && parseIpv4(resolved, address);
    duk_push_boolean(ctx, ok && (address & mask) == (pattern & mask));
    return 1;
}

bool prefixMatch(const AnyAddress& a, const AnyAddress& net, int bits) {
    for (int i = 0; i < bits / 8; ++i)
        if (a.bytes[i] != net.bytes[i]) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    unsigned char m = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[bits / 8] & m) == (net.bytes[bits / 8] & m);
}

duk_ret_t jsIsInNetEx(duk_context* ctx) {
    std::string prefix = argText(ctx, 1);
    size_t slash = prefix.find('/');
    AnyAddress net;
    bool ok = slash != std::string::npos && parseAny(prefix.substr(0, slash), net);
    int bits = -1;
    if (ok) {
        std::string length = prefix.substr(slash + 1);
        ok = !length.empty() && length.size() <= 3 && length.find_first_not_of("0123456789") == std::string::npos;
        if (ok) bits = atoi(length.c_str());
        ok = ok && bits <= (net.family == AF_INET ? 32 : 128);
    }
    std::vector<AnyAddress> all;
    bool match = false;
    if (ok && lookup(argText(ctx, 0), all)) {
        for (const AnyAddress& a : all) match = match || (a.family == net.family && prefixMatch(a, net, bits));
    }
    duk_push_boolean(ctx, match);
    return 1;
}

duk_ret_t jsMyIpAddress(duk_context* ctx) {
    std::string out = "127.0.0.1";
    for (const AnyAddress& a : interfaceAddresses(defaultRouteInterface())) {
        if (a.family == AF_INET) {
            out = anyText(a);
            break;
        }
    }
    duk_push_string(ctx, out.c_str());
    return 1;
}

duk_ret_t jsMyIpAddressEx(duk_context* ctx) {
    std::vector<AnyAddress> all = interfaceAddresses(defaultRouteInterface());
    duk_push_string(ctx, all.empty() ? "127.0.0.1" : joinAddresses(all).c_str());
    return 1;
}

duk_ret_t jsSortIpAddressList(duk_context* ctx) {
    std::string list = argText(ctx, 0);
    std::vector<AnyAddress> all;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        AnyAddress a;
        if (!parseAny(list.substr(start, end - start), a)) {
            duk_push_false(ctx);
            return 1;
        }
        all.push_back(a);
        start = end + 1;
    }
    std::stable_sort(all.begin(), all.end(), [](const AnyAddress& x, const AnyAddress& y) {
        // IPv6 first, each family in address order.
        if (x.family != y.family) return x.family == AF_INET6;
        return memcmp(x.bytes, y.bytes, 16) < 0;
    });
    duk_push_string(ctx, joinAddresses(all).c_str());
    return 1;
}

duk_ret_t jsDnsDomainLevels(duk_context* ctx) {
    std::string host = argText(ctx, 0);
    duk_push_int(ctx, static_cast<duk_int_t>(std::count(host.begin(), host.end(), '.')));
    return 1;
}

// "*" any run, "?" any one character, all else literal; the whole text must match.
bool globMatch(const std::string& text, const std::string& pattern) {
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

duk_ret_t jsShExpMatch(duk_context* ctx) {
    duk_push_boolean(ctx, globMatch(argText(ctx, 0), argText(ctx, 1)));
    return 1;
}

// The run's time, broken down in UTC or local time; the arguments without a trailing "GMT".
struct TimeArgs {
    struct tm when;
    std::vector<std::string> args;
};

TimeArgs timeArgs(duk_context* ctx) {
    TimeArgs out;
    duk_idx_t n = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < n; ++i) out.args.push_back(argText(ctx, i));
    bool gmt = !out.args.empty() && lower(out.args.back()) == "gmt";
    if (gmt) out.args.pop_back();
    time_t t = static_cast<time_t>(gNow + (gmt ? 0 : gUtcOffset));
    gmtime_r(&t, &out.when);
    return out;
}

int indexOfName(const std::string& text, const char* const* names, int count) {
    std::string l = lower(text);
    for (int i = 0; i < count; ++i)
        if (l == names[i]) return i;
    return -1;
}

const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

bool inCycle(int value, int from, int to) { return from <= to ? (value >= from && value <= to) : (value >= from || value <= to); }

duk_ret_t jsWeekdayRange(duk_context* ctx) {
    TimeArgs t = timeArgs(ctx);
    bool match = false;
    if (t.args.size() == 1 || t.args.size() == 2) {
        int from = indexOfName(t.args[0], kDays, 7);
        int to = t.args.size() == 2 ? indexOfName(t.args[1], kDays, 7) : from;
        match = from >= 0 && to >= 0 && inCycle(t.when.tm_wday, from, to);
    }
    duk_push_boolean(ctx, match);
    return 1;
}

bool parseNumber(const std::string& text, int& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = atoi(text.c_str());
    return true;
}

// One dateRange argument: a day (1-31), a month name or a year (four digits).
enum DateKind { eBad, eDay, eMonth, eYear };

DateKind dateKind(const std::string& text, int& value) {
    int month = indexOfName(text, kMonths, 12);
    if (month >= 0) {
        value = month;
        return eMonth;
    }
    if (!parseNumber(text, value)) return eBad;
    if (value >= 1 && value <= 31) return eDay;
    if (value >= 1000) return eYear;
    return eBad;
}

duk_ret_t jsDateRange(duk_context* ctx) {
    TimeArgs t = timeArgs(ctx);
    const size_t n = t.args.size();
    std::vector<DateKind> kinds;
    std::vector<int> values;
    for (const std::string& a : t.args) {
        int v = 0;
        kinds.push_back(dateKind(a, v));
        values.push_back(v);
    }
    const int day = t.when.tm_mday, month = t.when.tm_mon, year = t.when.tm_year + 1900;
    bool match = false;
    bool known = std::find(kinds.begin(), kinds.end(), eBad) == kinds.end();
    if (known && n == 1) {
        int now = kinds[0] == eDay ? day : kinds[0] == eMonth ? month : year;
        match = now == values[0];
    } else if (known && n == 2 && kinds[0] == kinds[1]) {
        if (kinds[0] == eYear)
            match = year >= values[0] && year <= values[1];
        else
            match = inCycle(kinds[0] == eDay ? day : month, values[0], values[1]);
    } else if (known && n == 4 && kinds[0] == eDay && kinds[1] == eMonth && kinds[2] == eDay && kinds[3] == eMonth) {
        match = inCycle(month * 32 + day, values[1] * 32 + values[0], values[3] * 32 + values[2]);
    } else if (known && n == 4 && kinds[0] == eMonth && kinds[1] == eYear && kinds[2] == eMonth && kinds[3] == eYear) {
        int now = year * 12 + month;
        match = now >= values[1] * 12 + values[0] && now <= values[3] * 12 + values[2];
    } else if (known && n == 6 && kinds[0] == eDay && kinds[1] == eMonth && kinds[2] == eYear && kinds[3] == eDay &&
               kinds[4] == eMonth && kinds[5] == eYear) {
        long now = (static_cast<long>(year) * 12 + month) * 32 + day;
        long from = (static_cast<long>(values[2]) * 12 + values[1]) * 32 + values[0];
        long to = (static_cast<long>(values[5]) * 12 + values[4]) * 32 + values[3];
        match = now >= from && now <= to;
    }
    duk_push_boolean(ctx, match);
    return 1;
}

duk_ret_t jsTimeRange(duk_context* ctx) {
    TimeArgs t = timeArgs(ctx);
    std::vector<int> v;
    for (const std::string& a : t.args) {
        int x = 0;
        if (!parseNumber(a, x)) {
            duk_push_false(ctx);
            return 1;
        }
        v.push_back(x);
    }
    const int now = t.when.tm_hour * 3600 + t.when.tm_min * 60 + t.when.tm_sec;
    bool match = false;
    if (v.size() == 1) {
        match = t.when.tm_hour == v[0];
    } else if (v.size() == 2) {
        // Whole hours: from the start of the first to the start of the second.
        int from = v[0] * 3600, to = v[1] * 3600;
        match = from <= to ? (now >= from && now < to) : (now >= from || now < to);
    } else if (v.size() == 4 || v.size() == 6) {
        int from, to;
        if (v.size() == 4) {
            from = v[0] * 3600 + v[1] * 60;
            to = v[2] * 3600 + v[3] * 60;
            match = from <= to ? (now >= from && now < to) : (now >= from || now < to);
        } else {
            from = v[0] * 3600 + v[1] * 60 + v[2];
            to = v[3] * 3600 + v[4] * 60 + v[5];
            match = from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
        }
    }
    duk_push_boolean(ctx, match);
    return 1;
}

duk_ret_t jsAlert(duk_context* ctx) {
    std::string text = argText(ctx, 0);
    if (gAlertBytes + text.size() <= kMaxAlerts) {
        gAlertBytes += text.size();
        addRecord('A', text);
    }
    return 0;
}

duk_ret_t jsGetClientVersion(duk_context* ctx) {
    duk_push_string(ctx, "1.0");
    return 1;
}

struct Function {
    const char* name;
    duk_c_function fn;
};

const Function kFunctions[] = {
    {"isPlainHostName", jsIsPlainHostName},   {"dnsDomainIs", jsDnsDomainIs},
    {"localHostOrDomainIs", jsLocalHostOrDomainIs}, {"isResolvable", jsIsResolvable},
    {"isResolvableEx", jsIsResolvableEx},     {"isInNet", jsIsInNet},
    {"isInNetEx", jsIsInNetEx},               {"dnsResolve", jsDnsResolve},
    {"dnsResolveEx", jsDnsResolveEx},         {"convert_addr", jsConvertAddr},
    {"myIpAddress", jsMyIpAddress},           {"myIpAddressEx", jsMyIpAddressEx},
    {"dnsDomainLevels", jsDnsDomainLevels},   {"shExpMatch", jsShExpMatch},
    {"weekdayRange", jsWeekdayRange},         {"dateRange", jsDateRange},
    {"timeRange", jsTimeRange},               {"alert", jsAlert},
    {"sortIpAddressList", jsSortIpAddressList}, {"getClientVersion", jsGetClientVersion},
};

std::string errorText(duk_context* ctx) {
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, -1, &n);
    return std::string(s, n);
}

}  // namespace

int main() {
    std::string input;
    if (!readInput(input)) finish('E', "Input unreadable or too big");
    std::string url, host, now, offset, script;
    size_t pos = 0;
    if (!takeRecord(input, pos, 'U', url) || !takeRecord(input, pos, 'H', host) || !takeRecord(input, pos, 'T', now) ||
        !takeRecord(input, pos, 'Z', offset) || !takeRecord(input, pos, 'S', script) || pos != input.size())
        finish('E', "Malformed input");
    gNow = strtoll(now.c_str(), NULL, 10);
    gUtcOffset = strtoll(offset.c_str(), NULL, 10);

    HeapState heap;
    duk_context* ctx = duk_create_heap(heapAlloc, heapRealloc, heapFree, &heap, fatal);
    if (ctx == NULL) finish('E', "Can't create the script engine");
    for (const Function& f : kFunctions) {
        duk_push_c_function(ctx, f.fn, DUK_VARARGS);
        duk_put_global_string(ctx, f.name);
    }
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) finish('E', "Script error: " + errorText(ctx));
    duk_pop(ctx);

    duk_get_global_string(ctx, "FindProxyForURLEx");
    if (!duk_is_function(ctx, -1)) {
        duk_pop(ctx);
        duk_get_global_string(ctx, "FindProxyForURL");
    }
    if (!duk_is_function(ctx, -1)) finish('E', "No FindProxyForURL function");
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    if (duk_pcall(ctx, 2) != 0) finish('E', "Script error: " + errorText(ctx));
    if (!duk_is_string(ctx, -1)) finish('E', "FindProxyForURL returned no text");
    duk_size_t n = 0;
    const char* answer = duk_get_lstring(ctx, -1, &n);
    if (n > kMaxAnswer) finish('E', "Answer too big");
    std::string result(answer, n);
    duk_destroy_heap(ctx);
    finish('R', result);
}
