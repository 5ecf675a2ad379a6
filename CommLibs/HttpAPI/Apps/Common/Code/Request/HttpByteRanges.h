#pragma once
// Byte ranges of a download (RFC 9110 section 14): the "Range" a request asks for, the
// "Content-Range" a 206 answers with, and whether the answer is the part that was asked for. A
// 206 written into a file as if it were the range asked would corrupt the file in silence.
#include <vector>
#include "HttpInfo.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

// One range-spec of "bytes=": "first-last", "first-" (to the end) or "-length" (the last bytes).
struct HttpByteRangeSpec {
    HttpByteRangeSpec() : first(0), last(0), toEnd(false), suffix(false) {}
    vruint64 first;
    vruint64 last;    // unused when toEnd or suffix
    bool toEnd;       // "first-"
    bool suffix;      // "-length": the length is in last
};

// "bytes first-last/complete" or "bytes first-last/*".
struct HttpContentRange {
    HttpContentRange() : first(0), last(0), complete(0), completeKnown(false) {}
    vruint64 first;
    vruint64 last;
    vruint64 complete;
    bool completeKnown;
};

class HttpByteRanges {
public:
    // A request's "Range" value in the bytes unit; false when it is anything else or malformed
    // (a server ignores such a header and answers the whole representation).
    static bool parseRange(const VrString& value, std::vector<HttpByteRangeSpec>& out);
    // A 206's "Content-Range" value; false when malformed, not bytes, first after last, last at
    // or past the complete length, or the unsatisfied form "bytes */length".
    static bool parseContentRange(const VrString& value, HttpContentRange& out);
    // 2000 when a 206 with these response headers answers the request's "Range"; else 2025: no
    // range was asked, the part is not the one asked for, it comes without its "Content-Range"
    // (only an answer to several ranges may come as "multipart/byteranges" instead), or its
    // "Content-Length" differs from the part's length. partLength, when given, gets the length
    // of the one part its "Content-Range" names, or 0 for a multipart answer.
    static VrResult checkPartialContent(const HttpHeaderList& request, const HttpHeaderList& response,
                                        vruint64* partLength = NULL);
};

}  // namespace http
}  // namespace comm
