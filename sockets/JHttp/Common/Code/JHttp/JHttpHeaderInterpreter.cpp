/*
 * Reads and edits a header list by walking it from the front, matching names without regard to
 * ASCII case. Reader and editor borrow the list through plain pointers, so it must outlive them,
 * and an edit is visible at once to any reader over the same list. Single look-ups take the first
 * match, while the token and value tests go through all headers of the name.
 */
#include "JHttpHeaderInterpreter.h"
#include <cstring>
#include <tuple>
#include <utility>
#include "JHttpUtil.h"

namespace sockets {
namespace jhttp {

namespace {

// Works on the byte value alone, so the locale has no influence and bytes outside A to Z come back
// unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole texts equal ignoring ASCII case, as compareIgnoreCase answers eEqualTo, without a result
// object per header looked at.
bool equalIgnoringCase(const char* a, const char* b) {
    // One index serves both texts: if one ends first, its NUL differs from the other's character
    // and the loop stops before running past either end.
    for (;; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) return false;
        if (*a == '\0') return true;
    }
}

// The same for length bytes of text against a NUL-terminated text.
bool equalIgnoringCase(const char* text, size_t length, const char* other) {
    // The NUL test comes first and keeps the index inside other when that is the shorter text.
    for (size_t i = 0; i < length; ++i)
        if (other[i] == '\0' || asciiLower(text[i]) != asciiLower(other[i])) return false;
    // Rejects a mere prefix: "close" with length 5 passes the loop against "closed", but other[5]
    // is 'd'.
    return other[length] == '\0';
}

}  // namespace

bool JHttpHeaderInterpreter::_nameMatches(const VrString& stored, const char* name) {
    if (name == NULL) return false;
    return equalIgnoringCase(stored.c_str(), name);
}

bool JHttpHeaderInterpreter::getValue(const char* name, VrString& out) const {
    for (const auto& h : *_list) {
        if (_nameMatches(h.first, name)) {
            out = h.second;
            return true;
        }
    }
    // Clears what the caller passed in, so that a miss cannot be mistaken for an earlier value.
    out.clear();
    return false;
}

// Gives one entry per header line in list order; a comma-separated value stays a single entry.
bool JHttpHeaderInterpreter::getValues(const char* name, std::list<VrString>& out) const {
    out.clear();
    for (const auto& h : *_list)
        if (_nameMatches(h.first, name)) out.push_back(h.second);
    return !out.empty();
}

// Compares the whole value: "gzip, chunked" does not match "chunked" here, whereas hasToken finds
// it.
bool JHttpHeaderInterpreter::hasValue(const char* name, const VrString& value) const {
    for (const auto& h : *_list) {
        if (_nameMatches(h.first, name) && equalIgnoringCase(h.second.c_str(), value.c_str())) return true;
    }
    return false;
}

bool JHttpHeaderInterpreter::hasToken(const char* name, const VrString& token) const {
    for (const auto& h : *_list)
        if (_nameMatches(h.first, name) && _containsToken(token, h.second)) return true;
    return false;
}

bool JHttpHeaderInterpreter::_containsToken(const VrString& token, const VrString& value) {
    // Items are the runs between commas, blanks and tabs, compared where they lie.
    const char* text = value.c_str();
    // Stops at an embedded NUL, as the comparisons on C strings do.
    const size_t length = strnlen(text, value.length());
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && (text[pos] == ',' || text[pos] == ' ' || text[pos] == '\t')) ++pos;
        // For "keep-alive, Upgrade" the runs are 0 to 10 and 12 to 19, so the token "upgrade"
        // matches on the second pass.
        size_t start = pos;
        while (pos < length && text[pos] != ',' && text[pos] != ' ' && text[pos] != '\t') ++pos;
        // Trailing separators leave an empty run at the end; without the length test an empty
        // token would match it.
        if (pos > start && equalIgnoringCase(text + start, pos - start, token.c_str())) return true;
    }
    return false;
}

// The first Content-Length decides, even if it is malformed; later ones are not looked at. out is
// written only on success.
VrResult JHttpHeaderInterpreter::getContentLength(vruint64& out) const {
    for (const auto& h : *_list) {
        if (!_nameMatches(h.first, "Content-Length")) continue;
        // Read into 64 bits: a body of 4 GiB or more must not be taken for its low 32 bits.
        vrint64 value = 0;
        VrResult r = h.second.toInt64(&value, 10);
        if (r.isError()) return VR_RESULT_WRAP(r);
        if (value < 0) return VrResult(VrError::eBadFormat, "Negative Content-Length \"%s\"", h.second.c_str());
        out = static_cast<vruint64>(value);
        return VrResult(VrError::eNoError);
    }
    return VrResult(VrError::eNotFound);
}

// Stops at the first failed append, which can leave part of the headers in out.
VrResult JHttpHeaderInterpreter::serialize(VrMemWriter& out) const {
    static const VrString kSeparator(": ");
    static const VrString kLineEnd("\r\n");
    for (const auto& h : *_list) {
        const VrString* parts[] = {&h.first, &kSeparator, &h.second, &kLineEnd};
        for (const VrString* p : parts) {
            VrResult r = JHttpUtil::appendToStore(*p, out);
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
    }
    return VrResult(VrError::eNoError);
}

void JHttpHeaderEditor::addAll(const THttpHeaderList& other) {
    // A copy first, so that adding a list to itself ends.
    THttpHeaderList copy(other);
    // Splicing moves the copy's nodes over, so the strings are not copied a second time.
    _editable->splice(_editable->end(), copy);
}

void JHttpHeaderEditor::add(const char* name, const char* value) {
    // Built in place: a pair of temporaries would be copied, VrString has no move.
    _editable->emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void JHttpHeaderEditor::set(const char* name, const char* value) {
    for (auto it = _editable->begin(); it != _editable->end(); ++it) {
        if (_nameMatches(it->first, name)) {
            // Only the value changes; position and stored spelling stay. With A:1, B:2, a:3,
            // setting "a" to 9 leaves A:9, B:2.
            it->second = value == NULL ? "" : value;
            // Removal starts one past the match, which would otherwise be erased along with its
            // duplicates.
            auto next = it;
            _removeFrom(name, ++next);
            return;
        }
    }
    add(name, value);
}

void JHttpHeaderEditor::_removeFrom(const char* name, THttpHeaderList::iterator from) {
    while (from != _editable->end()) {
        // erase returns the following element, so the iterator advances only when nothing was
        // removed; stepping in both cases would skip a neighbouring duplicate.
        if (_nameMatches(from->first, name))
            from = _editable->erase(from);
        else
            ++from;
    }
}

void JHttpHeaderEditor::remove(const char* name) { _removeFrom(name, _editable->begin()); }

}  // namespace jhttp
}  // namespace sockets
