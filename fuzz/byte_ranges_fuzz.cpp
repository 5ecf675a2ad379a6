// Arbitrary text as a request's "Range" and a 206's "Content-Range" (split at the first newline;
// a second line is the "Content-Length"): parsing never fails unsafely, a parsed part is never
// inverted nor past its complete length, and an accepted 206 starts where a single range asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpByteRanges.h"

using namespace comm::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string range = input.substr(0, newline);
    std::string rest = newline == std::string::npos ? "" : input.substr(newline + 1);
    size_t second = rest.find('\n');
    std::string contentRange = rest.substr(0, second);
    std::string length = second == std::string::npos ? "" : rest.substr(second + 1);

    HttpContentRange part;
    const bool parsed = HttpByteRanges::parseContentRange(VrString(contentRange.c_str()), part);
    if (parsed && (part.first > part.last || (part.completeKnown && part.last >= part.complete))) abort();
    std::vector<HttpByteRangeSpec> specs;
    const bool asked = HttpByteRanges::parseRange(VrString(range.c_str()), specs);
    if (asked && specs.empty()) abort();

    HttpHeaderList request{{VrString("Range"), VrString(range.c_str())}};
    HttpHeaderList response{{VrString("Content-Range"), VrString(contentRange.c_str())}};
    if (!length.empty()) response.push_back({VrString("Content-Length"), VrString(length.c_str())});
    VrResult r = HttpByteRanges::checkPartialContent(request, response);
    if (r.isSuccess()) {
        if (!asked || !parsed) abort();
        if (specs.size() == 1 && !specs[0].suffix && part.first != specs[0].first) abort();
    } else if (r.getCode() != VrError::eBadProtocol) {
        abort();
    }
    HttpHeaderList none;
    if (HttpByteRanges::checkPartialContent(none, response).getCode() != VrError::eBadProtocol) abort();
    return 0;
}
