// pac-eval: runs one proxy auto-configuration (PAC) script for one URL and writes its answer.
// The uploader starts it as a limited child (an environment of at most "TZ", "/" as its folder,
// resource limits, no descriptors but its standard ones), and before it reads anything it puts a
// seccomp filter on itself (VrSandboxConfine.h): from then on it can only compute, read its
// socket and write to it. It talks to the uploader over standard input and output:
//
//   in:  "U<n>:<url>" "H<n>:<host>" "T<n>:<unix time>" "Z<n>:<local offset from UTC, seconds>"
//        "S<n>:<script>"; later one "L<n>:<addresses, ';' between>" for each question
//   out: questions while the script runs: "N<n>:<name>" (the name's addresses) or "M0:" (this
//        machine's); at the end any number of "A<n>:<alert text>", then "R<n>:<answer>" or
//        "E<n>:<error text>"
//
// The script runs in Duktape, an ECMAScript engine without I/O of its own, on a heap of at most
// 64 MiB. The PAC helper functions are implemented here; the uploader looks names and this
// machine's addresses up for it, at most 32 questions a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <duktape.h>

#include "VrSandboxConfine.h"

namespace {

const size_t kMaxInput = 1024 * 1024 + 4096;
const size_t kMaxLookupAnswer = 4096;
const size_t kMaxAnswer = 64 * 1024;
const size_t kMaxAlerts = 8 * 1024;
const size_t kMaxErrorText = 1024;
const size_t kHeapLimit = 64 * 1024 * 1024;
const int kMaxQuestions = 32;

std::string gOutput;
size_t gAlertBytes = 0;
int gQuestions = 0;
int64_t gNow = 0;
int64_t gUtcOffset = 0;

// ---- output ----

void addRecord(std::string& out, char kind, const std::string& text) {
    char head[32];
    snprintf(head, sizeof(head), "%c%zu:", kind, text.size());
    out += head;
    out += text;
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
    addRecord(gOutput, kind, text);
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

std::string gIn;
size_t gInPos = 0;

enum Parse { eWhole, eShort, eBroken };

// One "<kind><n>:<bytes>" record at gInPos, of at most max bytes.
Parse parseRecord(char kind, size_t max, std::string& value) {
    size_t p = gInPos;
    if (p >= gIn.size()) return eShort;
    if (gIn[p] != kind) return eBroken;
    ++p;
    size_t n = 0;
    size_t digits = 0;
    while (p < gIn.size() && gIn[p] >= '0' && gIn[p] <= '9') {
        if (++digits > 8) return eBroken;
        n = n * 10 + static_cast<size_t>(gIn[p] - '0');
        ++p;
    }
    if (p >= gIn.size()) return eShort;
    if (digits == 0 || gIn[p] != ':' || n > max) return eBroken;
    ++p;
    if (n > gIn.size() - p) return eShort;
    value = gIn.substr(p, n);
    gInPos = p + n;
    return eWhole;
}

// The next record from the uploader, read as far as it needs; false when it does not come.
bool readRecord(char kind, size_t max, std::string& value) {
    for (;;) {
        Parse parsed = parseRecord(kind, max, value);
        if (parsed == eWhole) {
            if (gInPos == gIn.size()) {
                gIn.clear();
                gInPos = 0;
            }
            return true;
        }
        if (parsed == eBroken) return false;
        if (gIn.size() - gInPos > kMaxInput) return false;
        char buffer[65536];
        ssize_t n = read(0, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        gIn.append(buffer, static_cast<size_t>(n));
    }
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

// A question to the uploader and its answer; false once the run's questions are used up or the
// uploader does not answer.
bool ask(char kind, const std::string& name, std::string& answer) {
    answer.clear();
    if (gQuestions >= kMaxQuestions) return false;
    ++gQuestions;
    std::string question;
    addRecord(question, kind, name);
    return writeAll(1, question) && readRecord('L', kMaxLookupAnswer, answer);
}

// The addresses of an answer, IPv4 first then IPv6, each once, in the uploader's order.
std::vector<AnyAddress> answerAddresses(const std::string& answer) {
    std::vector<AnyAddress> v4, v6;
    size_t start = 0;
    while (start < answer.size()) {
        size_t end = answer.find(';', start);
        if (end == std::string::npos) end = answer.size();
        AnyAddress a;
        if (parseAny(answer.substr(start, end - start), a)) {
            std::vector<AnyAddress>& list = a.family == AF_INET ? v4 : v6;
            bool seen = false;
            for (const AnyAddress& b : list) seen = seen || memcmp(b.bytes, a.bytes, 16) == 0;
            if (!seen) list.push_back(a);
        }
        start = end + 1;
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

// A name as the resolver takes it: letters, digits, "-", "_" and ".", at most 253 of them.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Addresses of a name, IPv4 first then IPv6; a literal needs no lookup. False when the run's
// questions are used up or the name does not resolve.
bool lookup(const std::string& host, std::vector<AnyAddress>& out) {
    out.clear();
    AnyAddress literal;
    if (parseAny(host, literal)) {
        out.push_back(literal);
        return true;
    }
    std::string answer;
    if (!isHostName(host) || !ask('N', host, answer)) return false;
    out = answerAddresses(answer);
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

// This machine's addresses on its default route, asked once a run.
const std::vector<AnyAddress>& myAddresses() {
    static bool asked = false;
    static std::vector<AnyAddress> mine;
    if (!asked) {
        asked = true;
        std::string answer;
        if (ask('M', std::string(), answer)) mine = answerAddresses(answer);
    }
    return mine;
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

// As browsers have it: the host is the whole name or its front up to a dot, dotted or not
// ("www.corp" is "www.corp.example").
duk_ret_t jsLocalHostOrDomainIs(duk_context* ctx) {
    std::string host = lower(argText(ctx, 0));
    std::string full = lower(argText(ctx, 1));
    bool match = host == full || full.compare(0, host.size() + 1, host + ".") == 0;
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

// A signed 32-bit value, as browsers answer it, so that range checks written for them work.
duk_ret_t jsConvertAddr(duk_context* ctx) {
    uint32_t value = 0;
    if (!parseIpv4(argText(ctx, 0), value)) value = 0;
    duk_push_int(ctx, static_cast<duk_int_t>(static_cast<int32_t>(value)));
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
    for (const AnyAddress& a : myAddresses()) {
        if (a.family == AF_INET) {
            out = anyText(a);
            break;
        }
    }
    duk_push_string(ctx, out.c_str());
    return 1;
}

duk_ret_t jsMyIpAddressEx(duk_context* ctx) {
    const std::vector<AnyAddress>& all = myAddresses();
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

// A "[...]" class at pattern[p] ("^" first negates, "a-z" a range, "\\" takes the next
// character as it is): whether c is in it, and where the class ends. False when it never closes.
bool classMatch(const std::string& pattern, size_t p, char c, bool& in, size_t& next) {
    size_t i = p + 1;
    bool negated = i < pattern.size() && pattern[i] == '^';
    if (negated) ++i;
    in = false;
    while (i < pattern.size() && pattern[i] != ']') {
        char from = pattern[i];
        if (from == '\\' && i + 1 < pattern.size()) from = pattern[++i];
        char to = from;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            i += 2;
            to = pattern[i];
            if (to == '\\' && i + 1 < pattern.size()) to = pattern[++i];
        }
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= static_cast<unsigned char>(from) && u <= static_cast<unsigned char>(to)) in = true;
        ++i;
    }
    if (i >= pattern.size()) return false;
    if (negated) in = !in;
    next = i + 1;
    return true;
}

// "*" any run, "?" any one character, "[...]" one of a class as browsers take it, all else
// literal; the whole text must match.
bool globMatch(const std::string& text, const std::string& pattern) {
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        bool in = false;
        size_t next = 0;
        if (p < pattern.size() && pattern[p] == '[') {
            if (!classMatch(pattern, p, text[t], in, next)) return false;
        }
        if (p < pattern.size() && pattern[p] == '[' && in) {
            ++t;
            p = next;
        } else if (p < pattern.size() && pattern[p] != '[' && (pattern[p] == '?' || pattern[p] == text[t])) {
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

// Whether every "[" opens a class that closes, as the browsers' regular expression needs.
bool classesClose(const std::string& pattern) {
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '[') continue;
        bool in = false;
        size_t next = 0;
        if (!classMatch(pattern, p, ' ', in, next)) return false;
        p = next - 1;
    }
    return true;
}

duk_ret_t jsShExpMatch(duk_context* ctx) {
    std::string pattern = argText(ctx, 1);
    // Browsers fail the call there, so the script's own error handling decides.
    if (!classesClose(pattern)) return duk_error(ctx, DUK_ERR_SYNTAX_ERROR, "unterminated character class");
    duk_push_boolean(ctx, globMatch(argText(ctx, 0), pattern));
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
        // Whole hours, the last one included as browsers have it: timeRange(9, 17) holds at 17:30.
        int from = v[0] * 3600, to = v[1] * 3600 + 3599;
        match = from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
    } else if (v.size() == 4 || v.size() == 6) {
        int from, to;
        if (v.size() == 4) {
            // The last minute included: timeRange(8, 30, 17, 30) holds at 17:30:30.
            from = v[0] * 3600 + v[1] * 60;
            to = v[2] * 3600 + v[3] * 60 + 59;
            match = from <= to ? (now >= from && now <= to) : (now >= from || now <= to);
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
    // An empty alert counts as one byte: the record around it is not free.
    size_t cost = text.empty() ? 1 : text.size();
    if (gAlertBytes + cost <= kMaxAlerts) {
        gAlertBytes += cost;
        addRecord(gOutput, 'A', text);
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
    // The time zone is read now, while files can still be opened; the script's Date and the
    // engine's local time then use it.
    if (getenv("TZ") == NULL) setenv("TZ", ":/etc/localtime", 1);
    tzset();
    if (vrplatform::confineSandboxed() != 0) finish('E', "Can't confine the script engine");
    std::string url, host, now, offset, script;
    if (!readRecord('U', kMaxInput, url) || !readRecord('H', kMaxInput, host) || !readRecord('T', 32, now) ||
        !readRecord('Z', 32, offset) || !readRecord('S', kMaxInput, script))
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
