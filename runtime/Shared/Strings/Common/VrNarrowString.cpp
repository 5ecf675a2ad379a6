// Storage, assignment and direct writing shared by the narrow strings.
#include "VrNarrowString.h"

#include <cstring>
#include "VrLog.h"
#include "VrMemBlock.h"
#include "VrString.h"

namespace {
VrBoundedString location(vrint32 line) {
    VrBoundedString loc;
    vrFormatLocation(loc, NULL, __FILE__, line);
    return loc;
}
}  // namespace

// An empty string points at its one inline byte, so _data can be read as a terminated text without
// any allocation. An allocation of 1 therefore means room for the NUL only.
VrNarrowStringBase::VrNarrowStringBase()
    : _data(_inline), _bytesAllocated(1), _numBytesUsed(0), _charCount(0), _sensitive(false),
      _locked(false) {
    _inline[0] = '\0';
}

// Copies nothing. The derived constructor brings the text over through _copyConstructorImpl(),
// since the counting it needs is virtual and does not reach the derived class from here.
VrNarrowStringBase::VrNarrowStringBase(const VrNarrowStringBase&) : VrNarrowStringBase() {}

VrNarrowStringBase::VrNarrowStringBase(VrNarrowStringBase&& other) noexcept : VrNarrowStringBase() {
    _takeFrom(other);
}

void VrNarrowStringBase::_takeFrom(VrNarrowStringBase& other) {
    if (&other == this) return;
    // The old buffer goes while this string's own _sensitive still applies; the flag is
    // overwritten further down.
    _releaseBuffer(_data, _bytesAllocated);
    _resetToInline();
    if (other._ownsBuffer()) {
        _data = other._data;
        _bytesAllocated = other._bytesAllocated;
        _numBytesUsed = other._numBytesUsed;
        _charCount = other._charCount;
        // other must let go of the buffer, or both destructors would delete it. If other owned no
        // buffer, its text was empty and this string just stays empty.
        other._resetToInline();
    }
    _sensitive = other._sensitive;
    // The lock travels with the buffer: a pointer obtained from getWritableBuffer() now belongs to
    // this string, which has to be released in its place.
    _locked = other._locked;
    other._locked = false;
}

VrNarrowStringBase& VrNarrowStringBase::operator=(const VrNarrowStringBase& other) {
    if (this != &other) {
        // An operator cannot return the result, so a failure, such as a locked target, is only
        // logged.
        VrResult r = assign(other._data, npos, other._numBytesUsed);
        vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
        _sensitive = other._sensitive;
    }
    return *this;
}

VrNarrowStringBase::~VrNarrowStringBase() { _free(); }

// size must be the whole allocation, not the text length, so that wiping also reaches old bytes
// behind a text that has become shorter. The inline byte is not heap memory and is left alone.
void VrNarrowStringBase::_releaseBuffer(char* buffer, size_t size) const {
    if (buffer == _inline) return;
    if (_sensitive) vrWipeMemory(buffer, size);
    delete[] buffer;
}

// Frees nothing: the caller must have released the buffer or passed it on first, or it leaks.
void VrNarrowStringBase::_resetToInline() {
    _data = _inline;
    _inline[0] = '\0';
    _bytesAllocated = 1;
    _numBytesUsed = 0;
    _charCount = 0;
}

void VrNarrowStringBase::_free() {
    // Must come before _sensitive is cleared, because _releaseBuffer() reads the flag to decide on
    // wiping.
    _releaseBuffer(_data, _bytesAllocated);
    _resetToInline();
    _sensitive = false;
    _locked = false;
}

// size must be at least 1, since size - 1 would wrap for 0. The text is cut to fit: "abcdef" with
// size 4 keeps "abc". _charCount is left stale, so the caller has to recount.
void VrNarrowStringBase::_reallocate(size_t size, size_t keep, char fill) {
    if (keep > size - 1) keep = size - 1;
    char* buffer = new char[size];
    memcpy(buffer, _data, keep);
    memset(buffer + keep, fill, size - keep);
    // Overwrites the first fill byte, so the text ends at keep and the remaining fill lies behind
    // its NUL.
    buffer[keep] = '\0';
    _releaseBuffer(_data, _bytesAllocated);
    _data = buffer;
    _bytesAllocated = size;
    _numBytesUsed = keep;
}

VrResult VrNarrowStringBase::_constructEmpty() { return VrResult(VrError::eNoError); }

// With text, copies as much as both limits allow; without it, makes maxChars copies of fill. It
// does not look at the lock, and a result of zero bytes leaves the string as it was, which for the
// constructors means empty.
VrResult VrNarrowStringBase::_init(const char* text, char fill, size_t maxChars, size_t maxBytes) {
    size_t bytes = 0;
    if (text) {
        VrResult r;
        // countBytes() takes the limit in this variable and puts the count back into it.
        bytes = maxBytes;
        countBytes(r, text, maxChars, bytes, false);
        if (r.isError()) return VR_RESULT_WRAP(r);
    } else {
        if (maxChars == npos) return VrResult(VrError::eBadParameter, "Count < 0 in %s", location(__LINE__).c_str());
        bytes = maxChars;
    }
    if (bytes == 0) return VrResult(VrError::eNoError);
    char* buffer = new char[bytes + 1];
    if (text)
        memcpy(buffer, text, bytes);
    else
        memset(buffer, fill, bytes);
    buffer[bytes] = '\0';
    _releaseBuffer(_data, _bytesAllocated);
    _data = buffer;
    _bytesAllocated = bytes + 1;
    _numBytesUsed = bytes;
    _charCount = countChars(_data, bytes);
    return VrResult(VrError::eNoError);
}

void VrNarrowStringBase::_constructorImpl(const char* text, size_t maxChars, size_t maxBytes) {
    if (!text) {
        vrLog(3, NULL, NULL, "NULL pointer passed to VrNarrowStringBase::_constructorImpl(char*, int32, int32)");
        // _init() reads NULL as a request for fill bytes, so an empty text has to stand in for it.
        text = "";
    }
    VrResult r = _init(text, '\0', maxChars, maxBytes);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
}

void VrNarrowStringBase::_copyConstructorImpl(const VrNarrowStringBase& other, size_t maxChars) {
    VrResult r = _init(other._data, '\0', maxChars, other._numBytesUsed);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    // Only ever sets the flag; copying from an ordinary string does not clear it.
    if (other._sensitive) _sensitive = true;
}

void VrNarrowStringBase::toLower() {
    for (size_t i = 0; i < _numBytesUsed; ++i) {
        char c = _data[i];
        // Only the ASCII letters change, for example 'A' (65) to 'a' (97). Bytes from 0x80 up stay
        // as they are, so the byte and character counts remain valid.
        if (c >= 'A' && c <= 'Z') _data[i] = static_cast<char>(c + ('a' - 'A'));
    }
}

// The checks that assign and append share; n receives the byte count of the text.
VrResult VrNarrowStringBase::_countForWrite(const char* text, size_t maxChars, size_t maxBytes, size_t& n) const {
    if (_locked)
        return VrResult(VrError::eNoAccess, "VrNarrowStringBase was already locked in %s", location(__LINE__).c_str());
    if (!text) return VR_RESULT_NEW(VrError::eNullPointer);
    // Only a source that starts exactly at this buffer is refused. One that starts further inside
    // it passes, which is why the in-place copies use memmove.
    if (text == _data) return VrResult(VrError::eBadParameter);
    VrResult r;
    n = maxBytes;
    countBytes(r, text, maxChars, n, false);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrNarrowStringBase::assign(const char* text, size_t maxChars, size_t maxBytes) {
    size_t n = 0;
    VrResult r = _countForWrite(text, maxChars, maxBytes, n);
    if (r.isError()) return r;
    // Equality needs a new buffer too, because of the NUL: an allocation of 4 holds 3 bytes, and 4
    // bytes need 5.
    if (n >= _bytesAllocated) {
        // The source cannot lie in the current buffer here (it would be shorter than it), so
        // the old buffer can go before the copy. The sensitive flag stays with the string.
        char* buffer = new char[n + 1];
        memcpy(buffer, text, n);
        _releaseBuffer(_data, _bytesAllocated);
        _data = buffer;
        _bytesAllocated = n + 1;
    } else {
        memmove(_data, text, n);
    }
    _data[n] = '\0';
    _numBytesUsed = n;
    _charCount = countChars(_data, n);
    return VrResult(VrError::eNoError);
}

VrResult VrNarrowStringBase::append(const char* text, size_t maxChars, size_t maxBytes) {
    size_t n = 0;
    VrResult r = _countForWrite(text, maxChars, maxBytes, n);
    if (r.isError()) return r;
    // Counted before anything is copied: if text lies in this string's buffer, it is gone once
    // that buffer is released.
    size_t added = countChars(text, n);
    // The sum must stay below the allocation to leave the NUL its byte: 5 used plus 3 new fits in
    // 9 but not in 8.
    if (_numBytesUsed + n >= _bytesAllocated) {
        // Both copies happen before the old buffer goes, so a source inside it stays valid.
        char* buffer = new char[_numBytesUsed + n + 1];
        memcpy(buffer, _data, _numBytesUsed);
        memcpy(buffer + _numBytesUsed, text, n);
        _releaseBuffer(_data, _bytesAllocated);
        _data = buffer;
        _bytesAllocated = _numBytesUsed + n + 1;
    } else {
        memmove(_data + _numBytesUsed, text, n);
    }
    _numBytesUsed += n;
    // The copy has overwritten the old NUL, so a new one is set at the new end.
    _data[_numBytesUsed] = '\0';
    _charCount += added;
    return VrResult(VrError::eNoError);
}

VrResult VrNarrowStringBase::assign(const VrString& s) {
    VrResult r = assign(s.c_str(), npos, s.length());
    if (r.isError()) return VR_RESULT_WRAP(r);
    _sensitive = s.isSensitive();
    return r;
}

VrNarrowStringBase& VrNarrowStringBase::operator=(const char* text) {
    if (!text) {
        (void)assign("(null)", npos, npos);
        return *this;
    }
    VrResult r = assign(text, npos, npos);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    return *this;
}

VrNarrowStringBase& VrNarrowStringBase::operator+=(const VrNarrowStringBase& other) {
    VrResult r;
    if (&other == this) {
        // Appending a string to itself: take the bytes aside first.
        VrMemBlock copy(_data, _numBytesUsed + 1);
        copy.setSensitive(_sensitive);
        // append() refuses a source that starts at _data, so the string itself could not be
        // passed; the copy has another address.
        r = append(reinterpret_cast<const char*>(copy.getData()), npos, _numBytesUsed);
    } else {
        r = append(other._data, npos, npos);
    }
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    // Joining sensitive text makes the whole result sensitive, and an ordinary source does not
    // clear the flag.
    if (other._sensitive) _sensitive = true;
    return *this;
}

VrResult VrNarrowStringBase::compare(const char* other, size_t maxChars, size_t n) const {
    if (!other) return VR_RESULT_NEW(VrError::eNullPointer);
    VrResult r;
    // The NUL is counted so that a prefix does not pass as equal. For an ASCII string "abc"
    // against "ab", n becomes 3 and 'c' against the NUL gives eGreaterThan; with maxChars 2, n is
    // 2 and the result is eEqualTo.
    countBytes(r, other, maxChars, n, true);
    if (r.isError()) return VR_RESULT_WRAP(r);
    int c = strncmp(_data, other, n);
    if (c < 0) return VrResult(VrStatus::eLessThan);
    if (c > 0) return VrResult(VrStatus::eGreaterThan);
    return VrResult(VrStatus::eEqualTo);
}

VrResultCode VrNarrowStringBase::startsWith(const char* prefix) const {
    if (!prefix) return VrError::eNullPointer;
    size_t n = strlen(prefix);
    // Keeps memcmp inside the text. An empty prefix answers eYes.
    if (n > _numBytesUsed) return VrStatus::eNo;
    return memcmp(_data, prefix, n) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

// Locks the string and hands out its buffer; n must include room for the NUL. Until
// releaseWritableBuffer() is called, assign(), append() and resizing answer eNoAccess, since they
// could free the buffer under the writer.
char* VrNarrowStringBase::getWritableBuffer(size_t n) {
    if (_locked) {
        vrLog(3, NULL, NULL, "VrNarrowStringBase was already locked in %s", location(__LINE__).c_str());
        return NULL;
    }
    if (_bytesAllocated < n) {
        // Has to happen before the lock is set, because resizing refuses a locked string.
        VrResult r = setNumBytesAllocated(n, '\0');
        if (r.isError()) vrLog(3, NULL, NULL, "Failure in VrNarrowStringBase::getWritableBuffer");
    }
    _locked = true;
    return _data;
}

// Ends direct writing. Pass the text length without its NUL, or npos to have it measured. With an
// allocation of 8 the largest usable n is 7; 8 is measured instead.
void VrNarrowStringBase::releaseWritableBuffer(size_t n) {
    // The text always ends inside the buffer, whatever the writer left there.
    if (n == npos || n >= _bytesAllocated) n = strnlen(_data, _bytesAllocated - 1);
    _numBytesUsed = n;
    _data[n] = '\0';
    _charCount = countChars(_data, _numBytesUsed);
    _locked = false;
}

VrResult VrNarrowStringBase::_lockedFailure(const char* className, vrint32 line) const {
    return VrResult(VrError::eNoAccess, "%s was already locked in %s", className, location(line).c_str());
}

VrResult VrNarrowStringBase::_setNumBytesAllocated(const char* className, size_t size, char fill, CutAdjuster adjust) {
    if (_locked) return _lockedFailure(className, __LINE__);
    if (size == npos) return VrResult(VrError::eBadParameter, "Negative length in %s", location(__LINE__).c_str());
    // Such a size has no room for text, so the content is dropped and the heap buffer released.
    if (size <= 1) {
        // Back to the inline byte; the sensitive flag stays with the string.
        bool sensitive = _sensitive;
        _free();
        _sensitive = sensitive;
        return VrResult(VrError::eNoError);
    }
    // The adjuster is asked only when text will be cut, for example size 4 with 5 bytes in use,
    // and may choose another size. Without one, as for VrAsciiString, the cut falls at the given
    // byte.
    if (adjust && size - 1 < _numBytesUsed) size = adjust(_data, size, _numBytesUsed);
    _reallocate(size, _numBytesUsed, fill);
    _charCount = countChars(_data, _numBytesUsed);
    return VrResult(VrError::eNoError);
}

VrResult VrNarrowStringBase::_assignWide(const char* className, const wchar_t* text, WideMeasure measure,
                                         WideConvert convert) {
    if (_locked) return _lockedFailure(className, __LINE__);
    if (!text) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t n = measure(text, true);
    char* buffer = getWritableBuffer(n);
    // The buffer can come back locked without having grown, so its size is checked before
    // converting. Releasing it with the old length undoes the lock and keeps the text.
    if (!buffer || _bytesAllocated < n) {
        if (buffer) releaseWritableBuffer(_numBytesUsed);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    convert(buffer, text, n, true);
    // npos makes the release measure the converted text up to its NUL, which also brings both
    // counts up to date.
    releaseWritableBuffer(npos);
    return VrResult(VrError::eNoError);
}
