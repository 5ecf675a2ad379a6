// Byte ranges of downloads: the "Range" values and "Content-Range" values of RFC 9110 section 14
// (its examples among them), and which 206 answers count as the part that was asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpByteRanges.h"

using comm::http::HttpByteRanges;
using comm::http::HttpByteRangeSpec;
using comm::http::HttpContentRange;
using comm::http::HttpHeaderList;

namespace {

// Writes parsed ranges back in the notation of the header, without unit or spaces, so a case can
// compare one string instead of four fields per range. "bytes= 0-999, -1000" becomes
// "0-999,-1000".
std::string specsText(const std::vector<HttpByteRangeSpec>& specs) {
    std::string out;
    for (const HttpByteRangeSpec& s : specs) {
        if (!out.empty()) out += ",";
        // A suffix range keeps its byte count in `last`, so it has to be told apart before `first`
        // is printed: "-500" is suffix with last 500, not a range from 0 to 500.
        if (s.suffix)
            out += "-" + std::to_string(s.last);
        else
            out += std::to_string(s.first) + "-" + (s.toEnd ? "" : std::to_string(s.last));
    }
    return out;
}

}  // namespace

// The accepted forms show what the parser tolerates: any case of the unit, spaces around list
// items and empty items after a comma. Positions must fit 64 bits: 18446744073709551615 is the
// largest that does, and one more is refused rather than wrapped to 0. One bad item refuses the
// whole value.
TEST(HttpByteRanges, RangeValues) {
    struct Case {
        const char* value;
        const char* parsed;  // NULL: refused
    } cases[] = {
        // RFC 9110 section 14.1.2.
        {"bytes=0-499", "0-499"},
        {"bytes=500-999", "500-999"},
        {"bytes=-500", "-500"},
        {"bytes=9500-", "9500-"},
        {"bytes=0-0,-1", "0-0,-1"},
        {"bytes= 0-999, 4500-5499, -1000", "0-999,4500-5499,-1000"},
        {"bytes=500-600,601-999", "500-600,601-999"},
        {"BYTES=1-2", "1-2"},
        {"bytes=1-2,,", "1-2"},
        {"bytes=18446744073709551615-", "18446744073709551615-"},
        {"bytes=18446744073709551616-", NULL},
        {"bytes=5-4", NULL},
        {"bytes=", NULL},
        {"bytes=-", NULL},
        {"bytes=1-2-3", NULL},
        {"bytes=a-b", NULL},
        {"bytes=+1-2", NULL},
        {"bytes 1-2", NULL},
        {"items=1-2", NULL},
        {"bytes=1-2;x", NULL},
        {"", NULL},
    };
    for (const Case& c : cases) {
        std::vector<HttpByteRangeSpec> specs;
        const bool ok = HttpByteRanges::parseRange(VrString(c.value), specs);
        EXPECT_EQ(c.parsed != NULL, ok) << c.value;
        // The null test keeps a wrongly accepted value from being compared with a null pointer;
        // the mismatch is already reported by the line above.
        if (ok && c.parsed != NULL) EXPECT_EQ(c.parsed, specsText(specs)) << c.value;
    }
}

// Positions count from 0, so the last one must be below the complete length: 42-1233 fits a length
// of 1234 but not 1233. A value with "*" in place of the range names no part and is refused,
// whereas "*" in place of the length is accepted as unknown.
TEST(HttpByteRanges, ContentRangeValues) {
    struct Case {
        const char* value;
        bool ok;
        // The 0 given for `complete` beside an unknown length is a filler and is not compared.
        vruint64 first, last, complete;
        bool completeKnown;
    } cases[] = {
        // RFC 9110 section 14.4.
        {"bytes 42-1233/1234", true, 42, 1233, 1234, true},
        {"bytes 42-1233/*", true, 42, 1233, 0, false},
        {"bytes 21010-47021/47022", true, 21010, 47021, 47022, true},
        {"Bytes 0-0/1", true, 0, 0, 1, true},
        {"bytes */47022", false, 0, 0, 0, false},
        {"bytes 42-1233/1233", false, 0, 0, 0, false},
        {"bytes 1233-42/2000", false, 0, 0, 0, false},
        {"bytes 42-/1234", false, 0, 0, 0, false},
        {"bytes -42/1234", false, 0, 0, 0, false},
        {"bytes 42-1233", false, 0, 0, 0, false},
        {"bytes=42-1233/1234", false, 0, 0, 0, false},
        {"bytes 42-1233/1234x", false, 0, 0, 0, false},
        {"items 1-2/3", false, 0, 0, 0, false},
        {"bytes 0-18446744073709551616/*", false, 0, 0, 0, false},
        {"", false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        HttpContentRange part;
        const bool ok = HttpByteRanges::parseContentRange(VrString(c.value), part);
        EXPECT_EQ(c.ok, ok) << c.value;
        // After a refusal the fields of `part` carry no promise, so they are not looked at.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(c.first, part.first) << c.value;
        EXPECT_EQ(c.last, part.last) << c.value;
        EXPECT_EQ(c.completeKnown, part.completeKnown) << c.value;
        if (c.completeKnown) EXPECT_EQ(c.complete, part.complete) << c.value;
    }
}

// Which 206 answers a request's range: the part asked for, or the same part cut at the end of
// the representation; several ranges may come merged or as a multipart body.
TEST(HttpByteRanges, PartialContentAnswersTheRangeAsked) {
    struct Case {
        const char* range;         // NULL: the request asked for no range
        const char* contentRange;  // NULL: none in the answer
        // When present it must equal last - first + 1: 1000-1099 is 100 bytes, so "99" is refused.
        // When absent, the part is judged by its range alone.
        const char* contentLength;
        // Only matters where Content-Range is missing: multipart/byteranges answers a request for
        // several ranges, but not a request for one.
        const char* contentType;
        bool accepted;
    } cases[] = {
        {"bytes=1000-1099", "bytes 1000-1099/5000", "100", NULL, true},
        {"bytes=1000-1099", "bytes 1000-1099/*", NULL, NULL, true},
        {"bytes=1000-1099", "bytes 0-99/1000", "100", NULL, false},
        {NULL, "bytes 0-99/1000", "100", NULL, false},
        {NULL, NULL, "100", NULL, false},
        {"bytes=1000-1099", NULL, "100", NULL, false},
        {"bytes=1000-1099", "bytes 1000-1049/1050", "50", NULL, true},   // the file ends there
        {"bytes=1000-1099", "bytes 1000-1049/5000", "50", NULL, false},  // short of what exists
        {"bytes=1000-1099", "bytes 1000-1049/*", "50", NULL, false},
        {"bytes=1000-1099", "bytes 1000-1100/5000", "101", NULL, false},
        {"bytes=1000-1099", "bytes 1001-1099/5000", "99", NULL, false},
        {"bytes=1000-1099", "bytes 1000-1099/5000", "99", NULL, false},  // the length disagrees
        {"bytes=1000-1099", "bytes */5000", NULL, NULL, false},
        {"bytes=1000-1099", "bytes 1000-1099/1099", NULL, NULL, false},
        {"bytes=900-", "bytes 900-999/1000", NULL, NULL, true},
        {"bytes=900-", "bytes 900-949/1000", NULL, NULL, false},
        {"bytes=900-", "bytes 900-949/*", NULL, NULL, true},
        {"bytes=-100", "bytes 900-999/1000", NULL, NULL, true},
        {"bytes=-100", "bytes 0-49/50", NULL, NULL, true},
        {"bytes=-100", "bytes 800-899/1000", NULL, NULL, false},
        {"bytes=-100", "bytes 901-999/1000", NULL, NULL, false},
        {"bytes=-0", "bytes 0-0/1", NULL, NULL, false},
        {"bytes=0-9,10-19", "bytes 0-19/100", NULL, NULL, true},  // merged
        {"bytes=0-9,10-19", "bytes 10-19/100", NULL, NULL, true},
        {"bytes=0-9,20-29", "bytes 0-29/100", NULL, NULL, false},  // the gap was not asked
        {"bytes=0-9,-10", "bytes 90-99/100", NULL, NULL, true},
        {"bytes=0-9,20-29", NULL, NULL, "multipart/byteranges; boundary=THIS_STRING_SEPARATES", true},
        {"bytes=0-9,20-29", NULL, NULL, "text/plain", false},
        {"bytes=0-9", NULL, NULL, "multipart/byteranges; boundary=B", false},
        {"items=0-9", "bytes 0-9/100", NULL, NULL, false},
        {"bytes=9-0", "bytes 0-9/100", NULL, NULL, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.range ? c.range : "(no Range)") + " -> " +
                                  (c.contentRange ? c.contentRange : "(no Content-Range)");
        // An unrelated field comes first, so the lookup has to pass over it to find the range.
        HttpHeaderList request{{VrString("Accept"), VrString("*/*")}};
        // The lower-case name checks that fields are found whatever their case; a case-sensitive
        // lookup would see no range and fail the accepted cases.
        if (c.range) request.push_back({VrString("range"), VrString(c.range)});
        HttpHeaderList response;
        // Fields are added only when the case has a value, which keeps a missing field distinct
        // from an empty one.
        if (c.contentRange) response.push_back({VrString("Content-Range"), VrString(c.contentRange)});
        if (c.contentLength) response.push_back({VrString("Content-Length"), VrString(c.contentLength)});
        if (c.contentType) response.push_back({VrString("Content-Type"), VrString(c.contentType)});
        VrResult r = HttpByteRanges::checkPartialContent(request, response);
        // A malformed request range and an answer that does not fit share one code, so the message
        // is printed to tell them apart.
        EXPECT_EQ(c.accepted ? VrError::eNoError : VrError::eBadProtocol, r.getCode()) << name << ": " << r.getMessage();
    }
}

// Repeated fields are refused even when their values are identical, so the check does not have to
// choose between them.
TEST(HttpByteRanges, TwoRangeFieldsOrTwoContentRangesAreNoAnswer) {
    HttpHeaderList twoRanges{{VrString("Range"), VrString("bytes=0-9")}, {VrString("Range"), VrString("bytes=0-9")}};
    HttpHeaderList one{{VrString("Content-Range"), VrString("bytes 0-9/10")}};
    EXPECT_EQ(VrError::eBadProtocol, HttpByteRanges::checkPartialContent(twoRanges, one).getCode());
    HttpHeaderList range{{VrString("Range"), VrString("bytes=0-9")}};
    HttpHeaderList two{{VrString("Content-Range"), VrString("bytes 0-9/10")},
                       {VrString("Content-Range"), VrString("bytes 0-9/10")}};
    EXPECT_EQ(VrError::eBadProtocol, HttpByteRanges::checkPartialContent(range, two).getCode());
    // The same range and answer, each given once, pass; the two refusals above therefore come from
    // the repetition alone.
    EXPECT_EQ(VrError::eNoError, HttpByteRanges::checkPartialContent(range, one).getCode());
}
