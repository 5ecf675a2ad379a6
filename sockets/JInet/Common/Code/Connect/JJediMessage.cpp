/*
 * Cuts a JEDI line into three fields, checks the fixed words around the query and adds the query's
 * pairs to the caller's table. parseJediMessageText converts bytes and hands over to
 * parseJediMessage, which updates the table only after its checks, so a malformed line leaves it
 * untouched.
 */
#include "JJediMessage.h"

namespace sockets {
namespace jinet {

const char kJediPingRequest[] = "JEDI request=ping&jedi=100 HTTP/1.0\r\n\r\n";

namespace {

// Carriage return and line feed are not separators, so a line must come without its ending or the
// third field will not match.
const char kBlanks[] = " \t";

// The field starting at the first non-blank from pos: [start, end). False when there is none.
bool nextField(const VrString& text, size_t& pos, size_t& start, size_t& end) {
    start = text.findFirstNotOf(kBlanks, pos);
    if (start == VrString::npos) return false;
    end = text.findFirstOf(kBlanks, start);
    if (end == VrString::npos) end = text.length();
    pos = end;
    return true;
}

}  // namespace

bool splitJediMessage(const VrString& text, VrString& first, VrString& second, VrString& third) {
    // For "JEDI a=1 HTTP/1.0" the fields are [0,4), [5,8) and [9,17).
    size_t pos = 0, start = 0, end = 0;
    // The first two fields must each be followed by a separator.
    if (!nextField(text, pos, start, end) || end == text.length()) return false;
    // Outputs are filled as fields are found, so a false return may still have changed them.
    first = text.substr(start, end - start);
    if (!nextField(text, pos, start, end) || end == text.length()) return false;
    second = text.substr(start, end - start);
    if (!nextField(text, pos, start, end)) return false;
    third = text.substr(start, end - start);
    return true;
}

VrResult parseJediMessage(VrQueryString& out, const VrString& text) {
    VrResult malformed(VrError::eBadProtocol, "Malformed JEDI message");
    VrString first, query, third;
    if (!splitJediMessage(text, first, query, third)) return malformed;
    if (first != VrString("JEDI") || third != VrString("HTTP/1.0")) return malformed;
    out.update(query, true);
    return VrResult(VrError::eNoError);
}

VrResult parseJediMessageText(VrQueryString& out, const char* text) {
    VrString line;
    VrResult r = line.assignLatin1(text != NULL ? text : "");
    if (r.isError()) return VR_RESULT_WRAP(r);
    return parseJediMessage(out, line);
}

bool getJediMessageValue(VrQueryString& query, const char* key, VrString& value) {
    value = query[key];
    // A missing key and a key with an empty value look the same to the caller.
    return value.length() != 0;
}

}  // namespace jinet
}  // namespace sockets
