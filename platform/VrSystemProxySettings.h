#pragma once
// The user's proxy settings as one record of named values (the keys below: text hosts and URLs,
// numbers for ports and switches), read from the environment when a proxy variable is set
// (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, as curl reads them), else from
// GNOME's "org.gnome.system.proxy" settings when that schema is installed. A user and password
// given in a proxy variable never enter the record: they are handed out apart, for that proxy
// alone.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vrplatform {

extern const char kProxyHttpHost[];        // "HTTPProxy"
extern const char kProxyHttpPort[];        // "HTTPPort"
extern const char kProxyHttpEnable[];      // "HTTPEnable"
extern const char kProxyHttpsHost[];       // "HTTPSProxy"
extern const char kProxyHttpsPort[];       // "HTTPSPort"
extern const char kProxyHttpsEnable[];     // "HTTPSEnable"
extern const char kProxySocksHost[];       // "SOCKSProxy"
extern const char kProxySocksPort[];       // "SOCKSPort"
extern const char kProxySocksEnable[];     // "SOCKSEnable"
extern const char kProxyAutoConfigUrl[];   // "ProxyAutoConfigURLString"
extern const char kProxyAutoConfigEnable[];  // "ProxyAutoConfigEnable"

struct SystemProxySettings {
    std::map<std::string, std::string> texts;
    std::map<std::string, int32_t> numbers;

    bool getText(const char* key, std::string& out) const;
    bool getNumber(const char* key, int32_t& out) const;
    bool empty() const { return texts.empty() && numbers.empty(); }
};

// A user and password from a proxy variable, for the proxy at host and port only. Wiped when
// destroyed.
struct ProxyCredentials {
    ProxyCredentials() : port(0) {}
    ~ProxyCredentials();
    ProxyCredentials(const ProxyCredentials&) = default;
    ProxyCredentials& operator=(const ProxyCredentials&) = default;

    std::string host;  // as in the record: an IPv6 address without brackets
    uint16_t port;
    std::string user;
    std::string password;
};

// [scheme://][user[:password]@]host[:port][/...]; user and password percent-decoded. Wiped when
// destroyed.
struct ProxyUrl {
    ProxyUrl() : hasPort(false), port(0), hasUserInfo(false) {}
    ~ProxyUrl();

    std::string scheme;  // lower case; empty when the text has none
    std::string host;    // an IPv6 address without its brackets
    bool hasPort;
    int64_t port;        // as written, possibly out of range; meaningful with hasPort
    bool hasUserInfo;
    std::string user;
    std::string password;
};

// False when the text names no host (empty, a bad port text, an unclosed bracket).
bool parseProxyUrl(const std::string& text, ProxyUrl& out);

// True for the schemes that name a SOCKS proxy (socks, socks4, socks4a, socks5, socks5h).
bool isSocksProxyScheme(const std::string& scheme);

typedef std::function<const char*(const char*)> EnvironmentReader;

// The proxy variables into the record; true when any of them is set and not empty. Credentials
// found in them are appended to credentials (may be NULL).
bool readEnvironmentProxySettings(const EnvironmentReader& getenvFunction, SystemProxySettings& out,
                                  std::vector<ProxyCredentials>* credentials);

// GNOME's proxy settings; false when the schema is not installed.
bool readGnomeProxySettings(SystemProxySettings& out);

// The environment's settings when a proxy variable is set, else GNOME's; false when neither
// source is available.
bool copySystemProxySettings(SystemProxySettings& out, std::vector<ProxyCredentials>* credentials);

}  // namespace vrplatform
