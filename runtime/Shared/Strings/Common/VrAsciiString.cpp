// 8-bit strings: one character per byte.
#include "VrAsciiString.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "VrLog.h"
#include "VrString.h"
#include "VrTextCoding.h"

namespace {
VrBoundedString location(vrint32 line) {
    VrBoundedString loc;
    vrFormatLocation(loc, NULL, __FILE__, line);
    return loc;
}

// The checks of the searches: both failures are logged and end the search.
bool searchable(const char* arg, size_t start, size_t numBytesUsed, vrint32 line) {
    if (!arg) {
        vrLog(3, NULL, NULL, "NULL pointer in %s", location(line).c_str());
        return false;
    }
    // A start equal to the length is refused too, so any search in an empty string is logged and
    // answers npos.
    if (start >= numBytesUsed) {
        vrLog(3, NULL, NULL, "Bounds check failed in %s", location(line).c_str());
        return false;
    }
    return true;
}
}  // namespace

// One character is one byte, so n serves as both the character limit and the byte limit.
VrAsciiString::VrAsciiString(const char* text, size_t n) { _constructorImpl(text, n, n); }

VrAsciiString::VrAsciiString(const VrAsciiString& other) : VrNarrowStringTemplate<VrAsciiString>(other) {
    // The base copy constructor leaves an empty string. The text is copied here because only in
    // this body do the virtual countBytes() and countChars() resolve to this class.
    _copyConstructorImpl(other, npos);
}

size_t VrAsciiString::countChars(const char*, size_t bytes) const { return bytes; }

// bytes is the byte limit on entry and the count on return; the smaller of it and maxChars
// applies. With addNul the NUL is counted only if it lies within the limit: "abc" gives 4 for a
// limit of 10, but 3 for a limit of 3.
void VrAsciiString::countBytes(VrResult& out, const char* text, size_t maxChars, size_t& bytes,
                               bool addNul) const {
    if (!text) {
        out = VR_RESULT_NEW(VrError::ePreconditionFailed);
        return;
    }
    size_t limit = maxChars < bytes ? maxChars : bytes;
    if (limit == npos) {
        bytes = strlen(text) + (addNul ? 1 : 0);
    } else {
        // strnlen reads no further than the limit, so text needs no NUL when a limit is given.
        size_t n = strnlen(text, limit);
        bytes = n + ((addNul && n < limit) ? 1 : 0);
    }
    out = VrResult(VrError::eNoError);
}

VrResult VrAsciiString::setNumBytesAllocated(size_t size, char fill) {
    return _setNumBytesAllocated("VrAsciiString", size, fill, NULL);
}

VrResult VrAsciiString::assignWide(const wchar_t* text) {
    return _assignWide("VrAsciiString", text, wcslenPlus, wideToNarrow);
}

VrResult VrAsciiString::compareIgnoreCase(const char* other, size_t n) const {
    if (!other) return VR_RESULT_NEW(VrError::eNullPointer);
    int c = (n == npos) ? strcasecmp(_data, other) : strncasecmp(_data, other, n);
    if (c < 0) return VrResult(VrStatus::eLessThan);
    if (c > 0) return VrResult(VrStatus::eGreaterThan);
    return VrResult(VrStatus::eEqualTo);
}

VrAsciiString VrAsciiString::substr(size_t start, size_t count) const {
    if (start > _numBytesUsed) return VrAsciiString();
    VrAsciiString out;
    // Comparing with the remaining length avoids start + count, which could wrap; the check above
    // keeps the subtraction from going below zero. For "abcdef" and start 2, four bytes remain:
    // count 3 gives "cde", count 9 gives "cdef".
    if (count != npos && count < _numBytesUsed - start)
        out._constructorImpl(_data + start, count, count);
    else
        out._constructorImpl(_data + start, npos, _numBytesUsed - start);
    // A piece of a sensitive text stays sensitive, so its buffer is wiped on release as well.
    out._sensitive = _sensitive;
    return out;
}

size_t VrAsciiString::find(const char* needle, size_t start) const {
    if (!searchable(needle, start, _numBytesUsed, __LINE__)) return npos;
    const char* hit = strstr(_data + start, needle);
    // The index counts from the beginning of the string, not from start.
    return hit ? static_cast<size_t>(hit - _data) : npos;
}

size_t VrAsciiString::findFirstOf(const char* set, size_t start) const {
    if (!searchable(set, start, _numBytesUsed, __LINE__)) return npos;
    // strcspn gives the length of the run without a character from set. With no match it stops at
    // the NUL, so i equals _numBytesUsed and the answer is npos. In "a=b", set "=" gives 1.
    size_t i = start + strcspn(_data + start, set);
    return i < _numBytesUsed ? i : npos;
}

size_t VrAsciiString::findFirstNotOf(const char* set, size_t start) const {
    if (!searchable(set, start, _numBytesUsed, __LINE__)) return npos;
    size_t i = start + strspn(_data + start, set);
    return i < _numBytesUsed ? i : npos;
}

VrResult VrAsciiString::format(size_t maxLength, const char* format, ...) {
    if (!format) return VR_RESULT_NEW(VrError::eNullPointer);
    if (format == _data) return VrResult(VrError::eBadParameter);
    if (_locked) return _lockedFailure("VrAsciiString", __LINE__);
    // One byte is kept for the NUL. A string still on its inline byte has an allocation of 1, so
    // maxLength becomes 0 and the next check fails.
    if (maxLength == npos) maxLength = _bytesAllocated - 1;
    if (maxLength == 0) return VrResult(VrError::eSomeError, "Not enough room in %s", location(__LINE__).c_str());
    size_t size = maxLength + 1;
    if (size == npos) {
        VrResult r = setNumBytesAllocated(size, '\0');
        return VrResult(r, "Unexpected error in VrAsciiString::format()", __FILE__, __LINE__, NULL);
    }
    // The arguments may point into this string's text: the text goes to a new buffer and the
    // old one is released only afterwards.
    char* buffer = new char[size]();
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    buffer[size - 1] = '\0';
    // Released only now, with its old size, so that a sensitive text is wiped over its whole
    // allocation.
    _releaseBuffer(_data, _bytesAllocated);
    _data = buffer;
    _bytesAllocated = size;
    VrResultCode code = VrError::eNoError;
    size_t length = static_cast<size_t>(n);
    // vsnprintf returns the length the full text would have had. With maxLength 4, "hello" gives n
    // = 5 in a buffer of 5, so "hell" is kept with length 4 and the result is eTruncated.
    if (n < 0 || length >= _bytesAllocated) {
        length = strnlen(_data, _bytesAllocated - 1);
        code = VrStatus::eTruncated;
    }
    _numBytesUsed = length;
    _charCount = countChars(_data, length);
    return VrResult(code);
}

VrResult VrAsciiString::toInt32(vrint32* out, vrint32 radix) const {
    if (radix < 2 || radix > 36) return VrResult(VrError::eBadParameter, "Radix %d in %s", radix, location(__LINE__).c_str());
    if (!out) return VR_RESULT_NEW(VrError::eNullPointer);
    char* end = NULL;
    errno = 0;
    long value = strtol(_data, &end, radix);
    // No digits were consumed. Text after the digits is accepted: "12abc" gives 12 in radix 10.
    if (end == _data) {
        VrString text;
        (void)text.assignLatin1(_data);
        return VrResult(VrError::eBadFormat, "String \"%s\" not a number in %s", text.c_str(), location(__LINE__).c_str());
    }
    *out = static_cast<vrint32>(static_cast<vruint32>(static_cast<unsigned long>(value)));
    return VrResult(VrError::eNoError);
}

// A VrString reads each byte of an ASCII string as a Latin-1 character.
VrString::VrString(const VrAsciiString& s) : VrString() { (void)assignLatin1(s.c_str()); }
