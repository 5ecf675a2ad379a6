// UTF-8 strings: characters counted in UTF-16 code units, cuts kept on character boundaries.
#include "VrUTF8String.h"

#include <cstring>
#include "VrLog.h"
#include "VrString.h"
#include "VrTextCoding.h"

namespace {
// A cut inside the text moves forward to the end of the character that holds its last byte.
size_t cutOnCharBoundary(const char* data, size_t size, size_t numBytesUsed) {
    if (data[size - 1] == '\0') {
        vrLog(3, NULL, NULL,
              "VrUTF8String::setNumBytesAllocated - internal consistency BAD - found NULL prior to _numBytesUsed");
        return size;
    }
    return utf8NextCharOffset(data, size - 2, numBytesUsed + 1) + 1;
}
}  // namespace

VrUTF8String::VrUTF8String(const char* text, size_t maxChars, size_t maxBytes) {
    _constructorImpl(text, maxChars, maxBytes);
}

VrUTF8String::VrUTF8String(const VrUTF8String& other) : VrNarrowStringTemplate<VrUTF8String>(other) {
    _copyConstructorImpl(other, npos);
}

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
    return _setNumBytesAllocated("VrUTF8String", size, fill, cutOnCharBoundary);
}

VrResult VrUTF8String::assignWide(const wchar_t* text) {
    return _assignWide("VrUTF8String", text, utf8LengthOfWide, wideToUtf8);
}

// A VrString takes the bytes of a UTF-8 string unchanged.
VrString::VrString(const VrUTF8String& s) : VrString() {
    if (s.c_str()) (void)assign(s.c_str(), s.getNumBytesUsed());
}
