#pragma once
// The callbacks of one HTTP exchange: from the stages to the coordinators and from the
// coordinators to their owners. All are called on the scheduler thread of the exchange.
#include "JHttpHeaderInterpreter.h"
#include "JHttpResponse.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jhttp {

// Status line and headers are in.
class IHttpResponseListener {
public:
    virtual ~IHttpResponseListener() {}
    virtual void onResponse(const JHttpResponse& response) = 0;
};

class IHttpListener {
public:
    virtual ~IHttpListener() {}
    virtual void onHttpResponse(const JHttpResponse& response) = 0;
    virtual void onHttpFailed(const VrResult& result, const JHttpResponse& response) = 0;
    virtual void onHttpTimedOut() = 0;
};

// The trailers of a chunked body, after its last chunk.
class IHttpChunkedResponseListener {
public:
    virtual ~IHttpChunkedResponseListener() {}
    virtual void onTrailers(const THttpHeaderList& trailers) = 0;
};

class IHttpCoordListener {
public:
    virtual ~IHttpCoordListener() {}
    virtual void onCoordCompleted() = 0;
    virtual void onCoordFailed(const VrResult& result) = 0;
    virtual void onCoordTimedOut() = 0;
};

class IHttpDataListener {
public:
    virtual ~IHttpDataListener() {}
    virtual void onDataResponse(const JHttpResponse& response, VrMemBlock& body) = 0;
    virtual void onDataFailed(const VrResult& result, const JHttpResponse& response) = 0;
    virtual void onDataTimedOut() = 0;
};

// Pulls body bytes: 2000 with got bytes (possibly 0: wait for onBodyDataAvailable), 2014 once
// the body is complete, another code when it failed.
class IHttpBodyReader {
public:
    virtual ~IHttpBodyReader() {}
    virtual VrResult read(uint8_t* dest, vruint64 size, vruint64& got) = 0;
};

class IHttpBodyListener {
public:
    virtual ~IHttpBodyListener() {}
    virtual void onBodyResponse(const JHttpResponse& response, IHttpBodyReader& reader) = 0;
    virtual void onBodyDataAvailable() = 0;
};

}  // namespace jhttp
}  // namespace sockets
