#pragma once
// Small helpers of the HTTP engine: the content length of a header list, writing text into a
// byte store, statuses without a body and the growth rule of a response body buffer.
#include "JHttpHeaderInterpreter.h"
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpResponse;

// How the body of a response ends (RFC 9112 section 6.3).
struct JHttpFraming {
    bool hasLength = false;   // length bytes follow (0 for a response without a body)
    bool chunked = false;     // chunked coding is the last transfer coding
    vruint64 length = 0;
    bool closeAfter = false;  // a transfer coding was named: the connection is not reused
};

class JHttpUtil {
public:
    static VrResult getContentLength(const THttpHeaderList* headers, vruint64& out);
    // The text's UTF-8 bytes, without a NUL, at the writer's position.
    static VrResult appendToStore(const VrString& text, VrMemWriter& out);
    static bool isNoBodyStatus(vrint32 status);
    // Makes room ahead of a read: doubling steps of at most 64 KiB, never past 1 MiB.
    static void growBuffer(VrMemBlock& buffer, vruint64 used);
    // The framing of a response's body; 2017 when its Content-Length values differ, a response
    // no reader can frame safely.
    static VrResult chooseFraming(const JHttpResponse& response, JHttpFraming& out);

    static const size_t kMaxBodyBuffer = 1048576;
};

}  // namespace jhttp
}  // namespace sockets
