#pragma once
// The HTTP/1.1 request policy: the protocol version and the standard headers stamped onto a
// request just before it is written.
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpRequest;

class IHttpPolicy {
public:
    virtual ~IHttpPolicy() {}
    virtual void apply(JHttpRequest& request) = 0;
};

class JHttp11Policy : public IHttpPolicy {
public:
    explicit JHttp11Policy(const char* host);

    // NULL or "" clears the field: nothing is sent for it.
    void setAccept(const char* value);
    void setConnection(const char* value);
    void setProxyConnection(const char* value);
    void setUserAgent(const char* value);

    // Host, Connection and Proxy-Connection replace the caller's; Accept and User-Agent give way.
    void apply(JHttpRequest& request) override;

private:
    VrString _host;
    VrString _accept;
    VrString _connection;
    VrString _proxyConnection;
    VrString _userAgent;
};

class JHttp11BasicPolicy : public JHttp11Policy {
public:
    explicit JHttp11BasicPolicy(const char* host);
};

}  // namespace jhttp
}  // namespace sockets
