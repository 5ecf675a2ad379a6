#pragma once
// The request record a caller fills and the response record handed to listeners.
#include "JHttpHeaderInterpreter.h"
#include "VrString.h"

namespace comm {
namespace http {

// Header fields as name and value pairs, in wire order.
typedef sockets::jhttp::THttpHeaderList HttpHeaderList;

struct HttpRequestInfo {
    HttpRequestInfo() : method(0) {}
    // 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 HEAD, 5 PATCH, 6 OPTIONS.
    vruint32 method;
    VrString host;
    VrString uri;
    HttpHeaderList headers;
};

struct HttpResponseInfo {
    HttpResponseInfo() : status(0) {}
    VrString reasonPhrase;
    vruint32 status;
    HttpHeaderList headers;
};

}  // namespace http
}  // namespace comm
