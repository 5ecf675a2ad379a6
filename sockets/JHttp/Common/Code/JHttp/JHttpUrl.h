#pragma once
// A parsed URL and its two parsers: full URLs, and the "host:port" texts of proxies.
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpUrl {
public:
    JHttpUrl() : _port(0), _valid(false) {}
    virtual ~JHttpUrl() {}

    // Each text is empty when the URL is not valid.
    VrString toString() const;
    // Host alone on the scheme's default port; an IPv6 host in brackets ("[::1]:8080").
    VrString getHostAndPort() const;
    VrString getPathAndFragment() const;

    const VrString& getScheme() const { return _scheme; }
    const VrString& getPath() const { return _path; }
    const VrString& getFragment() const { return _fragment; }
    const VrString& getHost() const { return _host; }
    vruint16 getPort() const { return _port; }
    bool isValid() const { return _valid; }
    // 2000 for a valid URL, 2017 for one the parser refused (empty host, userinfo, bad port...).
    VrResult validate() const;

protected:
    // 1 to 65,534, digits only.
    static bool parsePort(const VrString& text, vruint16& out);

    VrString _scheme;
    VrString _path;
    VrString _fragment;
    VrString _host;
    vruint16 _port;
    bool _valid;
};

class JHttpUrlParser : public JHttpUrl {
public:
    explicit JHttpUrlParser(const VrString& url);
};

class JProxyUrlParser : public JHttpUrl {
public:
    explicit JProxyUrlParser(const VrString& hostAndPort);
};

}  // namespace jhttp
}  // namespace sockets
