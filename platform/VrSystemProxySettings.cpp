/*
 * Builds the proxy record from environment variables, and turns to GNOME's settings only when no
 * variable is set. Each variable goes through parseProxyUrl, which splits the text, and then
 * addEnvironmentProxy, which picks the HTTP, HTTPS or SOCKS entry by scheme and fills it if it is
 * still free. Variables are therefore handled from the specific to the general, so that all_proxy
 * can only fill what is left. User names and passwords leave by a separate list, and the
 * structures that carry them overwrite their text on destruction.
 */
#include "VrSystemProxySettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vrplatform {

// External linkage comes from the extern declarations in the header; a const array at namespace
// scope would otherwise be private to this source.
const char kProxyHttpHost[] = "HTTPProxy";
const char kProxyHttpPort[] = "HTTPPort";
const char kProxyHttpEnable[] = "HTTPEnable";
const char kProxyHttpsHost[] = "HTTPSProxy";
const char kProxyHttpsPort[] = "HTTPSPort";
const char kProxyHttpsEnable[] = "HTTPSEnable";
const char kProxySocksHost[] = "SOCKSProxy";
const char kProxySocksPort[] = "SOCKSPort";
const char kProxySocksEnable[] = "SOCKSEnable";
const char kProxyAutoConfigUrl[] = "ProxyAutoConfigURLString";
const char kProxyAutoConfigEnable[] = "ProxyAutoConfigEnable";

namespace {

// Zeroes the characters before dropping them, since clear() alone leaves the bytes in the buffer.
// The volatile pointer keeps the compiler from removing writes that nothing reads afterwards. An
// empty string is skipped, and the string stays usable.
void wipe(std::string& text) {
    if (!text.empty()) {
        volatile char* p = &text[0];
        for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
    text.clear();
}

// The value 0 to 15 of a hex digit in either case, or -1 for other characters, which
// percentDecoded uses as its validity test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "p%40ss" gives "p@ss" (4 * 16 + 0 = 64, the at sign) and "%2540" gives
// "%40", not "@". A percent sign without two hex digits after it is kept as it stands, as is a
// plus sign.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lower(const std::string& text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char of 128 or more could become.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return out;
}

// A variable set to the empty text counts as unset, so b is tried next; b may be NULL when there
// is no second spelling. The result points into the reader's storage and is not copied.
const char* firstSet(const EnvironmentReader& getenvFunction, const char* a, const char* b) {
    const char* value = getenvFunction(a);
    if (value != NULL && *value != 0) return value;
    if (b == NULL) return NULL;
    value = getenvFunction(b);
    return value != NULL && *value != 0 ? value : NULL;
}

struct EntryKeys {
    const char* host;
    const char* port;
    const char* enable;
};

const EntryKeys kHttpKeys = {kProxyHttpHost, kProxyHttpPort, kProxyHttpEnable};
const EntryKeys kHttpsKeys = {kProxyHttpsHost, kProxyHttpsPort, kProxyHttpsEnable};
const EntryKeys kSocksKeys = {kProxySocksHost, kProxySocksPort, kProxySocksEnable};

// One variable's proxy into its entry (SOCKS for a SOCKS scheme), unless that entry is set.
void addEnvironmentProxy(const char* text, const EntryKeys& keys, SystemProxySettings& out,
                         std::vector<ProxyCredentials>* credentials) {
    ProxyUrl url;
    if (!parseProxyUrl(text, url)) return;
    bool socks = isSocksProxyScheme(url.scheme);
    // Only plain proxies are spoken to; a TLS proxy ("https://") or an unknown scheme is left out.
    if (!socks && !url.scheme.empty() && url.scheme != "http") return;
    const EntryKeys& entry = socks ? kSocksKeys : keys;
    // The host text marks an entry as taken. Returning here also keeps the credentials of a
    // passed-over variable out of the list.
    if (out.texts.count(entry.host)) return;
    out.texts[entry.host] = url.host;
    int64_t port = url.hasPort ? url.port : (socks ? 1080 : 80);
    if (port >= INT32_MIN && port <= INT32_MAX) out.numbers[entry.port] = static_cast<int32_t>(port);
    out.numbers[entry.enable] = 1;
    // The range test guards the cast to uint16_t: a port of 70000 still fits the record's int32_t,
    // but here it would wrap to 4464 and tie the password to another port.
    if (credentials != NULL && url.hasUserInfo && !url.user.empty() && port >= 1 && port <= 65535) {
        ProxyCredentials found;
        found.host = url.host;
        found.port = static_cast<uint16_t>(port);
        found.user = url.user;
        found.password = url.password;
        // The list gets its own copy; found wipes its strings when it leaves scope.
        credentials->push_back(found);
    }
}

}  // namespace

// When the key is absent, out keeps its former value, so a caller can preset a default; getNumber
// does the same.
bool SystemProxySettings::getText(const char* key, std::string& out) const {
    auto found = texts.find(key);
    if (found == texts.end()) return false;
    out = found->second;
    return true;
}

bool SystemProxySettings::getNumber(const char* key, int32_t& out) const {
    auto found = numbers.find(key);
    if (found == numbers.end()) return false;
    out = found->second;
    return true;
}

// Copies are independent strings, so each one wipes its own. The declared copy operations also
// rule out an implicit move, so a growing vector copies its elements and then destroys, and so
// wipes, the old ones.
ProxyCredentials::~ProxyCredentials() {
    wipe(user);
    wipe(password);
}

ProxyUrl::~ProxyUrl() {
    wipe(user);
    wipe(password);
}

bool isSocksProxyScheme(const std::string& scheme) {
    return scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
           scheme == "socks5h";
}

// Works by cutting pieces off rest: scheme from the front, path from the back, user part from the
// front, and then host and port. Results are written as they are found, so after false out may be
// partly filled and must not be used.
bool parseProxyUrl(const std::string& text, ProxyUrl& out) {
    // Every field is reset first, so one ProxyUrl can be parsed into repeatedly without an old
    // port or password showing through.
    out.scheme.clear();
    out.host.clear();
    out.hasPort = false;
    out.port = 0;
    out.hasUserInfo = false;
    wipe(out.user);
    wipe(out.password);

    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return false;
    size_t stop = text.find_last_not_of(" \t\r\n") + 1;
    std::string rest = text.substr(start, stop - start);
    size_t mark = rest.find("://");
    if (mark != std::string::npos) {
        out.scheme = lower(rest.substr(0, mark));
        rest.erase(0, mark + 3);
    }
    // The authority ends at the path, query or fragment.
    size_t end = rest.find_first_of("/?#");
    if (end != std::string::npos) rest.erase(end);
    // The last at sign separates the user part, so one written raw in a password survives:
    // "a:p@b@host:8080" gives user "a", password "p@b" and host "host".
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        // The first colon ends the user name, and later ones belong to the password. Splitting
        // comes before decoding, so an encoded %3A cannot act as the separator.
        size_t colon = userInfo.find(':');
        out.hasUserInfo = true;
        out.user = percentDecoded(userInfo.substr(0, colon));
        if (colon != std::string::npos) out.password = percentDecoded(userInfo.substr(colon + 1));
        wipe(userInfo);
    }
    std::string portText;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:3128" gives host "::1"
    // and port 3128. Without them the first colon ends the host, so "::1" has an empty host and is
    // refused.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        out.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            portText = after.substr(1);
            out.hasPort = true;
        }
    } else {
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            out.hasPort = true;
        }
    }
    if (out.host.empty()) return false;
    if (out.hasPort) {
        // "host:" is the scheme's port, as curl reads it.
        if (portText.empty()) {
            out.hasPort = false;
        } else {
            // Ten digits at most keep strtoll within int64_t, and the digit test rules out signs
            // and blanks it would otherwise accept.
            if (portText.size() > 10 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
            out.port = strtoll(portText.c_str(), NULL, 10);
        }
    }
    return true;
}

bool readEnvironmentProxySettings(const EnvironmentReader& getenvFunction, SystemProxySettings& out,
                                  std::vector<ProxyCredentials>* credentials) {
    out.texts.clear();
    out.numbers.clear();
    // http_proxy in lower case only: a CGI program's HTTP_PROXY comes from a request header.
    const char* http = firstSet(getenvFunction, "http_proxy", NULL);
    const char* https = firstSet(getenvFunction, "https_proxy", "HTTPS_PROXY");
    // All three pointers are held while the reader is called again, so a reader must not reuse one
    // buffer for its answers.
    const char* all = firstSet(getenvFunction, "all_proxy", "ALL_PROXY");
    if (http == NULL && https == NULL && all == NULL) return false;
    if (http != NULL) addEnvironmentProxy(http, kHttpKeys, out, credentials);
    if (https != NULL) addEnvironmentProxy(https, kHttpsKeys, out, credentials);
    if (all != NULL) addEnvironmentProxy(all, kHttpsKeys, out, credentials);
    // True even if no text could be parsed; the record is then empty, and copySystemProxySettings
    // does not turn to GNOME.
    return true;
}

bool copySystemProxySettings(SystemProxySettings& out, std::vector<ProxyCredentials>* credentials) {
    if (readEnvironmentProxySettings([](const char* name) -> const char* { return getenv(name); }, out, credentials))
        return true;
    // The record was already cleared by the environment attempt, and credentials gets nothing on
    // this path.
    return readGnomeProxySettings(out);
}

}  // namespace vrplatform
