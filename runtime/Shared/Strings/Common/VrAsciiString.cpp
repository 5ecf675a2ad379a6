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

VrResult lockedFailure(vrint32 line) {
    return VrResult(VrError::eNoAccess, "VrAsciiString was already locked in %s", location(line).c_str());
}
}  // namespace

VrAsciiString::VrAsciiString() { vrLogResultIfFailed(3, _constructEmpty(), __FILE__, __LINE__, NULL); }

VrAsciiString::VrAsciiString(const char* text, size_t n) { _constructorImpl(text, n, n); }

VrAsciiString::VrAsciiString(const VrAsciiString& other) : VrNarrowStringTemplate<VrAsciiString>(other) {
    _copyConstructorImpl(other, npos);
}

VrAsciiString::VrAsciiString(VrAsciiString&& other) noexcept
    : VrNarrowStringTemplate<VrAsciiString>(static_cast<VrNarrowStringTemplate<VrAsciiString>&&>(other)) {}

VrAsciiString::~VrAsciiString() {}

size_t VrAsciiString::countChars(const char*, size_t bytes) const { return bytes; }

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
        size_t n = strnlen(text, limit);
        bytes = n + ((addNul && n < limit) ? 1 : 0);
    }
    out = VrResult(VrError::eNoError);
}

VrResult VrAsciiString::setNumBytesAllocated(size_t size, char fill) {
    if (_locked) return lockedFailure(__LINE__);
    if (size == npos) return VrResult(VrError::eBadParameter, "Negative length in %s", location(__LINE__).c_str());
    if (size <= 1) {
        // Back to the inline byte; the sensitive flag stays with the string.
        bool sensitive = _sensitive;
        _free();
        _sensitive = sensitive;
        return VrResult(VrError::eNoError);
    }
    _reallocate(size, _numBytesUsed, fill);
    _charCount = countChars(_data, _numBytesUsed);
    return VrResult(VrError::eNoError);
}

VrResult VrAsciiString::assignWide(const wchar_t* text) {
    if (_locked) return lockedFailure(__LINE__);
    if (!text) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t n = wcslen(text) + 1;
    char* buffer = getWritableBuffer(n);
    if (!buffer || _bytesAllocated < n) {
        if (buffer) releaseWritableBuffer(_numBytesUsed);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    wideToNarrow(buffer, text, n, true);
    releaseWritableBuffer(npos);
    return VrResult(VrError::eNoError);
}

VrAsciiString& VrAsciiString::operator=(const char* text) {
    VrNarrowStringBase::operator=(text);
    return *this;
}

VrAsciiString& VrAsciiString::operator=(const VrNarrowStringBase& other) {
    if (&other != this) {
        VrNarrowStringBase::operator=(other.c_str());
        _sensitive = other.isSensitive();
    }
    return *this;
}

VrAsciiString& VrAsciiString::operator=(const VrAsciiString& other) {
    return operator=(static_cast<const VrNarrowStringBase&>(other));
}

VrAsciiString& VrAsciiString::operator=(VrAsciiString&& other) noexcept {
    _takeFrom(other);
    return *this;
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
    if (count != npos && count < _numBytesUsed - start)
        out._constructorImpl(_data + start, count, count);
    else
        out._constructorImpl(_data + start, npos, _numBytesUsed - start);
    out._sensitive = _sensitive;
    return out;
}

size_t VrAsciiString::find(const char* needle, size_t start) const {
    if (!needle) {
        vrLog(3, NULL, NULL, "NULL pointer in %s", location(__LINE__).c_str());
        return npos;
    }
    if (start >= _numBytesUsed) {
        vrLog(3, NULL, NULL, "Bounds check failed in %s", location(__LINE__).c_str());
        return npos;
    }
    const char* hit = strstr(_data + start, needle);
    return hit ? static_cast<size_t>(hit - _data) : npos;
}

size_t VrAsciiString::findFirstOf(const char* set, size_t start) const {
    if (!set) {
        vrLog(3, NULL, NULL, "NULL pointer in %s", location(__LINE__).c_str());
        return npos;
    }
    if (start >= _numBytesUsed) {
        vrLog(3, NULL, NULL, "Bounds check failed in %s", location(__LINE__).c_str());
        return npos;
    }
    size_t i = start + strcspn(_data + start, set);
    return i < _numBytesUsed ? i : npos;
}

size_t VrAsciiString::findFirstNotOf(const char* set, size_t start) const {
    if (!set) {
        vrLog(3, NULL, NULL, "NULL pointer in %s", location(__LINE__).c_str());
        return npos;
    }
    if (start >= _numBytesUsed) {
        vrLog(3, NULL, NULL, "Bounds check failed in %s", location(__LINE__).c_str());
        return npos;
    }
    size_t i = start + strspn(_data + start, set);
    return i < _numBytesUsed ? i : npos;
}

VrResult VrAsciiString::format(size_t maxLength, const char* format, ...) {
    if (!format) return VR_RESULT_NEW(VrError::eNullPointer);
    if (format == _data) return VrResult(VrError::eBadParameter);
    if (_locked) return lockedFailure(__LINE__);
    if (maxLength == npos) maxLength = _bytesAllocated - 1;
    if (maxLength == 0) return VrResult(VrError::eSomeError, "Not enough room in %s", location(__LINE__).c_str());
    if (maxLength != _bytesAllocated - 1) {
        VrResult r = setNumBytesAllocated(maxLength + 1, '\0');
        if (r.isError())
            return VrResult(r, "Unexpected error in VrAsciiString::format()", __FILE__, __LINE__, NULL);
    }
    memset(_data, 0, _bytesAllocated);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(_data, _bytesAllocated, format, args);
    va_end(args);
    _data[_bytesAllocated - 1] = '\0';
    VrResultCode code = VrError::eNoError;
    size_t length = static_cast<size_t>(n);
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
