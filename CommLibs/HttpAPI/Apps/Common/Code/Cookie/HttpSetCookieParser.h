#pragma once
// Turns one "Set-Cookie" header value into a cookie key and value for the jar, checking its
// Domain attribute against the host that sent it.

#include "HttpCookieManager.h"

namespace comm {
namespace http {

class HttpSetCookieParser {
public:
    HttpSetCookieParser(const VrString& requestHost, const VrString& requestPath);
    virtual ~HttpSetCookieParser();

    VrResult parse(const VrString& header);
    // Valid until the next parse.
    const HttpCookieKey& getKey() const { return _key; }
    const HttpCookieValue& getValue() const { return _value; }

private:
    struct Pair {
        VrString name;
        VrString value;
        bool hasEquals = false;
    };
    void reset();
    static bool nextPair(const VrString& header, size_t& pos, Pair& pair);
    VrResult parseAttribute(const Pair& pair, bool& maxAgeTaken);

    VrString _requestHost;
    VrString _requestPath;
    HttpCookieKey _key;
    HttpCookieValue _value;
};

}  // namespace http
}  // namespace comm
