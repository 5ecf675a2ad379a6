/*
 * Decides how a response body ends and how far its receiving buffer grows, beside two thin
 * wrappers for a header lookup and a text write. chooseFraming asks about the status, then the
 * transfer coding, then the content length, and the first that settles the matter wins. Both
 * header steps split their values through forEachListItem, so repeated headers and comma-separated
 * values read as one list. Nothing is kept between calls.
 */
#include "JHttpUtil.h"
#include <strings.h>

#include <cstring>
#include <list>
#include "JHttpResponse.h"

namespace sockets {
namespace jhttp {

VrResult JHttpUtil::getContentLength(const THttpHeaderList* headers, vruint64& out) {
    return JHttpHeaderInterpreter(headers).getContentLength(out);
}

VrResult JHttpUtil::appendToStore(const VrString& text, VrMemWriter& out) {
    // VrString already holds UTF-8 bytes; they go out as they are.
    VrResultCode code = out.write(text.c_str(), text.length());
    if (VR_FAILED(code)) return VR_RESULT_WRAP(VrResult(code));
    return VrResult(VrError::eNoError);
}

namespace {

const char kOws[] = " \t";

// Calls each(item, length) for every comma-separated item of the value, trimmed of blanks and
// tabs; empty items are skipped (RFC 9110 section 5.6.1).
template <typename F>
void forEachListItem(const VrString& value, F each) {
    const char* text = value.c_str();
    // Stops at an embedded NUL: strchr also matches the terminator of kOws, so a NUL in the text
    // would be trimmed as a blank.
    const size_t length = strnlen(text, value.length());
    size_t pos = 0;
    // With " gzip , chunked" (length 15) the first round passes 4 characters from position 1, the
    // second 7 from position 8; pos then becomes 16 and the loop ends.
    while (pos <= length) {
        const char* comma = static_cast<const char*>(memchr(text + pos, ',', length - pos));
        size_t end = comma == NULL ? length : static_cast<size_t>(comma - text);
        size_t start = pos;
        while (start < end && strchr(kOws, text[start]) != NULL) ++start;
        size_t stop = end;
        while (stop > start && strchr(kOws, text[stop - 1]) != NULL) --stop;
        if (stop > start) each(text + start, stop - start);
        pos = end + 1;
    }
}

}  // namespace

VrResult JHttpUtil::chooseFraming(const JHttpResponse& response, JHttpFraming& out) {
    out = JHttpFraming();
    const vruint32 status = response.getStatusCode();
    // These end at the blank line whatever their headers say.
    if (response.isHeadResponse() || (status >= 100 && status < 200) || status == 204 || status == 304) {
        out.hasLength = true;
        return VrResult(VrError::eNoError);
    }
    JHttpHeaderInterpreter headers(&response.getHeaders());
    std::list<VrString> values;
    if (headers.getValues("Transfer-Encoding", values)) {
        // Several headers are one list; the body is chunked only when chunked is the last coding.
        bool any = false;
        bool lastChunked = false;
        for (const VrString& v : values) {
            forEachListItem(v, [&](const char* item, size_t n) {
                any = true;
                // Each item overwrites the previous answer: "gzip, chunked" ends true, "chunked,
                // gzip" false. The length test also rejects longer names that merely begin with
                // chunked.
                lastChunked = n == 7 && strncasecmp(item, "chunked", 7) == 0;
            });
        }
        if (any) {
            // Content-Length is ignored beside a transfer coding.
            out.chunked = lastChunked;
            out.closeAfter = true;
            return VrResult(VrError::eNoError);
        }
    }
    if (headers.getValues("Content-Length", values)) {
        bool have = false;
        bool bad = false;
        bool differ = false;
        vrint64 first = 0;
        for (const VrString& v : values) {
            forEachListItem(v, [&](const char* item, size_t n) {
                vrint64 number = 0;
                VrString text;
                if (text.assign(item, n).isError() || text.toInt64(&number, 10).isError() || number < 0) {
                    bad = true;
                    return;
                }
                // "5, 5" is accepted as 5, while "5, 6" sets differ, which is tested before bad.
                if (have && number != first) differ = true;
                if (!have) first = number;
                have = true;
            });
        }
        if (differ)
            return VrResult(VrError::eBadFormat, "Differing Content-Length values", __FILE__, __LINE__, NULL);
        if (have && !bad) {
            out.hasLength = true;
            out.length = static_cast<vruint64>(first);
            return VrResult(VrError::eNoError);
        }
    }
    // 204 and 304 have already returned, so this matters for 205: without a usable length its body
    // is empty.
    if (isNoBodyStatus(static_cast<vrint32>(status)))
        out.hasLength = true;
    else
        out.closeAfter = true;  // read until the close
    return VrResult(VrError::eNoError);
}

bool JHttpUtil::isNoBodyStatus(vrint32 status) { return status == 204 || status == 205 || status == 304; }

// Does nothing while more than 2048 bytes are free. Otherwise 0 grows to 4096, 4096 to 8192, and
// from 65536 on each step adds 65536. At kMaxBodyBuffer the size stays, even when the buffer is
// full.
void JHttpUtil::growBuffer(VrMemBlock& buffer, vruint64 used) {
    vruint64 size = buffer.getSize();
    if (size > used && size - used > 2048) return;
    vruint64 step = size;
    if (2 * size < 4096) step = 4096 - size;
    if (step > 65536) step = 65536;
    if (size >= kMaxBodyBuffer) return;
    if (step > kMaxBodyBuffer - size) step = kMaxBodyBuffer - size;
    if (step == 0) return;
    buffer.resize(static_cast<size_t>(size + step));
}

}  // namespace jhttp
}  // namespace sockets
