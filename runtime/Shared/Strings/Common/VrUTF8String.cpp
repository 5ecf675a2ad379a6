// UTF-8 strings: characters counted in UTF-16 code units, cuts kept on character boundaries.
#include "VrUTF8String.h"

#include <cstring>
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
    return VrResult(VrError::eNoAccess, "VrUTF8String was already locked in %s", location(line).c_str());
}
}  // namespace

VrUTF8String::VrUTF8String() { vrLogResultIfFailed(3, _constructEmpty(), __FILE__, __LINE__, NULL); }

VrUTF8String::VrUTF8String(const char* text, size_t maxChars, size_t maxBytes) {
    _constructorImpl(text, maxChars, maxBytes);
}

VrUTF8String::VrUTF8String(const VrUTF8String& other) : VrNarrowStringTemplate<VrUTF8String>(other) {
    _copyConstructorImpl(other, npos);
}

VrUTF8String::VrUTF8String(VrUTF8String&& other) noexcept
    : VrNarrowStringTemplate<VrUTF8String>(static_cast<VrNarrowStringTemplate<VrUTF8String>&&>(other)) {}

VrUTF8String::~VrUTF8String() {}

size_t VrUTF8String::countChars(const char* data, size_t bytes) const { return utf8CharCount(data, bytes, false); }

void VrUTF8String::countBytes(VrResult& out, const char* text, size_t maxChars, size_t& bytes,
                              bool addNul) const {
    if (!text) {
        out = VR_RESULT_NEW(VrError::ePreconditionFailed);
        return;
    }
    size_t size = (bytes == npos) ? npos : bytes + 1;
    bytes = addNul ? utf8BytesForCharsWithNul(text, maxChars, size) : utf8BytesForChars(text, maxChars, size);
    out = VrResult(VrError::eNoError);
}

VrResult VrUTF8String::setNumBytesAllocated(size_t size, char fill) {
    if (_locked) return lockedFailure(__LINE__);
    if (size == npos) return VrResult(VrError::eBadParameter, "Negative length in %s", location(__LINE__).c_str());
    if (size <= 1) {
        // Back to the inline byte; the sensitive flag stays with the string.
        bool sensitive = _sensitive;
        _free();
        _sensitive = sensitive;
        return VrResult(VrError::eNoError);
    }
    if (size - 1 < _numBytesUsed) {
        if (_data[size - 1] != '\0') {
            // Never split a character: the cut moves to the end of the one holding the last byte.
            size = utf8NextCharOffset(_data, size - 2, _numBytesUsed + 1) + 1;
        } else {
            vrLog(3, NULL, NULL,
                  "VrUTF8String::setNumBytesAllocated - internal consistency BAD - found NULL prior to _numBytesUsed");
        }
    }
    _reallocate(size, _numBytesUsed, fill);
    _charCount = countChars(_data, _numBytesUsed);
    return VrResult(VrError::eNoError);
}

VrResult VrUTF8String::assignWide(const wchar_t* text) {
    if (_locked) return lockedFailure(__LINE__);
    if (!text) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t n = utf8LengthOfWide(text, true);
    char* buffer = getWritableBuffer(n);
    if (!buffer || _bytesAllocated < n) {
        if (buffer) releaseWritableBuffer(_numBytesUsed);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    wideToUtf8(buffer, text, n, true);
    releaseWritableBuffer(npos);
    return VrResult(VrError::eNoError);
}

VrUTF8String& VrUTF8String::operator=(const char* text) {
    VrNarrowStringBase::operator=(text);
    return *this;
}

VrUTF8String& VrUTF8String::operator=(const VrNarrowStringBase& other) {
    if (&other != this) {
        VrNarrowStringBase::operator=(other.c_str());
        _sensitive = other.isSensitive();
    }
    return *this;
}

VrUTF8String& VrUTF8String::operator=(const VrUTF8String& other) {
    return operator=(static_cast<const VrNarrowStringBase&>(other));
}

VrUTF8String& VrUTF8String::operator=(VrUTF8String&& other) noexcept {
    _takeFrom(other);
    return *this;
}

// A VrString takes the bytes of a UTF-8 string unchanged.
VrString::VrString(const VrUTF8String& s) : VrString() {
    if (s.c_str()) (void)assign(s.c_str(), s.getNumBytesUsed());
}
