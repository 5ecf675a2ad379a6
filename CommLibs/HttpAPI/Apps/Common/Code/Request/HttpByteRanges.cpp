/*
 * Parses the "Range" a request sent and the "Content-Range" a response carries, and decides
 * whether the second is a legitimate answer to the first. checkPartialContent drives the rest: it
 * collects the header fields, parses them, then compares one range-spec exactly or several by
 * coverage, and last checks the announced length. The parsers work on plain strings with a moving
 * position and refuse leftovers, signs and numbers that overflow 64 bits. The comparisons depend
 * on what parsing has established: first is not after last, and last lies below a known complete
 * length.
 */
#include "HttpByteRanges.h"

#include <list>
#include <string>

#include "JHttpHeaderInterpreter.h"

namespace comm {
namespace http {

namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// word must be in lower case, since only the text's side is folded. Text that ends before word
// does is no match, so at may lie at or past the end.
bool equalsNoCase(const std::string& text, size_t at, const char* word) {
    for (size_t i = 0; word[i] != 0; ++i)
        if (at + i >= text.size() || lower(text[at + i]) != word[i]) return false;
    return true;
}

// One or more digits at pos, without overflow; pos moves past them.
bool readNumber(const std::string& text, size_t& pos, vruint64& out) {
    const size_t start = pos;
    out = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const vruint64 digit = static_cast<vruint64>(text[pos] - '0');
        // Tested before multiplying, so out never wraps. With 1844674407370955161 read so far, a
        // further digit 5 gives exactly the 64-bit maximum and passes, while a 6 is refused.
        if (out > (~static_cast<vruint64>(0) - digit) / 10) return false;
        out = out * 10 + digit;
        ++pos;
    }
    return pos > start;
}

// Built with the explicit length, so a zero byte inside the header value stays in the text and
// makes the parsers fail instead of ending the value early.
std::string textOf(const VrString& value) { return std::string(value.c_str(), value.length()); }

// One range-spec between commas, blanks already trimmed.
bool parseSpec(const std::string& text, HttpByteRangeSpec& spec) {
    size_t pos = 0;
    spec = HttpByteRangeSpec();
    if (!text.empty() && text[0] == '-') {
        pos = 1;
        spec.suffix = true;
        // "-500" leaves 500 in last. "-0" parses as well; answersSpec and coveredBySpecs are where
        // it is ruled out.
        return readNumber(text, pos, spec.last) && pos == text.size();
    }
    if (!readNumber(text, pos, spec.first) || pos >= text.size() || text[pos] != '-') return false;
    ++pos;
    if (pos == text.size()) {
        spec.toEnd = true;
        return true;
    }
    // "5-5" is one byte and valid, "9-5" is refused, and so is anything after the second number.
    return readNumber(text, pos, spec.last) && pos == text.size() && spec.first <= spec.last;
}

bool isMultipartByteranges(const HttpHeaderList& response) {
    VrString type;
    if (!sockets::jhttp::JHttpHeaderInterpreter(&response).getValue("Content-Type", type)) return false;
    const std::string text = textOf(type);
    size_t pos = 0;
    while (pos < text.size() && isOws(text[pos])) ++pos;
    static const char kType[] = "multipart/byteranges";
    if (!equalsNoCase(text, pos, kType)) return false;
    pos += sizeof(kType) - 1;
    // The type must end here or be followed by a parameter or blank, so a longer type name that
    // merely begins the same way is not taken for it.
    return pos == text.size() || text[pos] == ';' || isOws(text[pos]);
}

// Whether the part is exactly the one a single range-spec asks for. A server may cut a range at
// the end of the representation (RFC 9110 section 14.1.2), and nothing else.
bool answersSpec(const HttpByteRangeSpec& spec, const HttpContentRange& part) {
    if (spec.suffix) {
        if (spec.last == 0) return false;  // unsatisfiable: never a 206
        const vruint64 length = part.last - part.first + 1;
        // Without the complete length it cannot be told whether the part sits at the end, so only
        // its size is held against the suffix.
        if (!part.completeKnown) return length <= spec.last;
        // "-500" of 10000 bytes must be answered by 9500-9999; of 300 bytes, by the whole 0-299.
        const vruint64 wanted = spec.last < part.complete ? spec.last : part.complete;
        return part.last == part.complete - 1 && length == wanted;
    }
    if (part.first != spec.first) return false;
    if (spec.toEnd) return !part.completeKnown || part.last == part.complete - 1;
    if (part.last == spec.last) return true;
    // A part shorter than asked is accepted only when it reaches the end: "0-999" may be answered
    // by "0-499/500", but not by "0-499/2000".
    return part.last < spec.last && part.completeKnown && part.last == part.complete - 1;
}

// Whether every byte of the part lies in one of several range-specs (which a server may answer
// merged into one part, RFC 9110 section 14.1.2).
bool coveredBySpecs(const std::vector<HttpByteRangeSpec>& specs, const HttpContentRange& part) {
    // Walks forward through the part, from being the first byte not yet known to be covered. For
    // "0-99,100-199" and part 0-199, the first pass reaches 99, the second starts at 100 and
    // reaches 199. With "0-99,150-199" no spec holds byte 100, and the part is refused. The order
    // of the specs does not matter.
    vruint64 from = part.first;
    // Each pass takes the spec that starts at or before `from` and reaches furthest.
    for (;;) {
        bool found = false;
        vruint64 reach = 0;  // last byte covered from `from` on
        for (const HttpByteRangeSpec& spec : specs) {
            vruint64 first, last;
            if (spec.suffix) {
                // A suffix has no position until the complete length is known, so it cannot help
                // to cover the part then.
                if (!part.completeKnown || spec.last == 0) continue;
                first = spec.last < part.complete ? part.complete - spec.last : 0;
                last = part.complete - 1;
            } else {
                first = spec.first;
                // An open range reaches the largest 64-bit value, so the test against part.last
                // ends the walk before reach + 1 could wrap.
                last = spec.toEnd ? ~static_cast<vruint64>(0) : spec.last;
            }
            if (first <= from && last >= from && (!found || last > reach)) {
                found = true;
                reach = last;
            }
        }
        if (!found) return false;
        if (reach >= part.last) return true;
        from = reach + 1;
    }
}

// The arguments are taken as asked then answered, while the message prints them the other way
// round.
VrResult mismatch(const VrString& asked, const VrString& answered) {
    return VrResult(VrError::eBadProtocol, "Partial content \"%s\" does not answer the range asked, \"%s\"",
                    answered.c_str(), asked.c_str());
}

}  // namespace

bool HttpByteRanges::parseRange(const VrString& value, std::vector<HttpByteRangeSpec>& out) {
    out.clear();
    const std::string text = textOf(value);
    size_t pos = 0;
    while (pos < text.size() && isOws(text[pos])) ++pos;
    if (!equalsNoCase(text, pos, "bytes=")) return false;
    // Skips the six characters of "bytes=".
    pos += 6;
    // 1#range-spec: commas with optional blanks around them, empty items allowed and skipped.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        size_t start = pos, stop = comma;
        while (start < stop && isOws(text[start])) ++start;
        while (stop > start && isOws(text[stop - 1])) --stop;
        if (stop > start) {
            HttpByteRangeSpec spec;
            // One malformed item voids the whole header: "bytes=0-99,x" yields false and an empty
            // list, not the first range alone.
            if (!parseSpec(text.substr(start, stop - start), spec)) {
                out.clear();
                return false;
            }
            out.push_back(spec);
        }
        // When no comma was left, this moves pos past text.size() and ends the loop.
        pos = comma + 1;
    }
    return !out.empty();
}

bool HttpByteRanges::parseContentRange(const VrString& value, HttpContentRange& out) {
    out = HttpContentRange();
    const std::string text = textOf(value);
    size_t pos = 0;
    while (pos < text.size() && isOws(text[pos])) ++pos;
    if (!equalsNoCase(text, pos, "bytes ")) return false;
    pos += 6;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // The unsatisfied form stops here, as "*" is no digit.
    if (!readNumber(text, pos, out.first) || pos >= text.size() || text[pos] != '-') return false;
    ++pos;
    if (!readNumber(text, pos, out.last) || pos >= text.size() || text[pos] != '/') return false;
    ++pos;
    if (pos < text.size() && text[pos] == '*') {
        ++pos;
    } else {
        if (!readNumber(text, pos, out.complete)) return false;
        out.completeKnown = true;
    }
    while (pos < text.size() && isOws(text[pos])) ++pos;
    if (pos != text.size() || out.first > out.last) return false;
    // For "bytes 0-499/500" the last byte 499 is below 500 and passes; "0-500/500" does not. This
    // also makes a known complete length at least 1, which the comparisons need when they subtract
    // 1 from it.
    return !out.completeKnown || out.last < out.complete;
}

VrResult HttpByteRanges::checkPartialContent(const HttpHeaderList& request, const HttpHeaderList& response,
                                             vruint64* partLength) {
    // Zeroed up front, so that each failure and the multipart answer leave 0 behind.
    if (partLength != NULL) *partLength = 0;
    std::list<VrString> ranges;
    if (!sockets::jhttp::JHttpHeaderInterpreter(&request).getValues("Range", ranges))
        return VrResult(VrError::eBadProtocol, "%s", "Partial content (206) to a request that asked for no range");
    std::list<VrString> contentRanges;
    sockets::jhttp::JHttpHeaderInterpreter answer(&response);
    answer.getValues("Content-Range", contentRanges);
    const VrString& asked = ranges.front();
    std::vector<HttpByteRangeSpec> specs;
    // Two "Range" fields are no range a server could answer.
    if (ranges.size() != 1 || !parseRange(asked, specs)) {
        const VrString answered = contentRanges.empty() ? VrString("") : contentRanges.front();
        return mismatch(asked, answered);
    }
    if (contentRanges.empty()) {
        // Several ranges may come back as parts of a multipart body, each with its own header.
        if (specs.size() > 1 && isMultipartByteranges(response)) return VrResult(VrError::eNoError);
        return VrResult(VrError::eBadProtocol, "Partial content without a Content-Range for the range asked, \"%s\"",
                        asked.c_str());
    }
    HttpContentRange part;
    const VrString& answered = contentRanges.front();
    if (contentRanges.size() != 1 || !parseContentRange(answered, part)) return mismatch(asked, answered);
    // A single spec must be matched from its very first byte; with several, a part covering just
    // some of the bytes asked for is enough.
    const bool answers = specs.size() == 1 ? answersSpec(specs[0], part) : coveredBySpecs(specs, part);
    if (!answers) return mismatch(asked, answered);
    vruint64 length = 0;
    VrResult r = answer.getContentLength(length);
    // Compared only when a length could be obtained. A part 100-199 needs a "Content-Length" of
    // 100, both ends being counted.
    if (r.getCode() == VrError::eNoError && length != part.last - part.first + 1)
        return VrResult(VrError::eBadProtocol, "Partial content of %llu bytes for the range \"%s\"",
                        static_cast<unsigned long long>(length), answered.c_str());
    if (partLength != NULL) *partLength = part.last - part.first + 1;
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
