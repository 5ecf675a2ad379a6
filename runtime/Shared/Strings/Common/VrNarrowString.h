#pragma once
// Narrow strings whose coding matters: the abstract base shared by VrAsciiString (one character
// per byte) and VrUTF8String (UTF-8, counted in UTF-16 units). Buffers are sized exactly; the
// sensitive flag zeroes a buffer before it is released.
#include <cstddef>
#include <cwchar>
#include "VrResult.h"

class VrString;

class VrNarrowStringBase {
public:
    static const size_t npos = static_cast<size_t>(-1);

    // Character count of the given bytes as the concrete class counts characters.
    virtual size_t countChars(const char* data, size_t bytes) const = 0;
    // How many bytes of text make at most maxChars characters within at most bytes bytes
    // (npos: no limit); the answer replaces bytes. Failures land in out.
    virtual void countBytes(VrResult& out, const char* text, size_t maxChars, size_t& bytes,
                            bool addNul) const = 0;
    virtual ~VrNarrowStringBase();
    // Reallocates the buffer to exactly size bytes, keeping what fits and filling the rest.
    virtual VrResult setNumBytesAllocated(size_t size, char fill) = 0;
    // Replaces the text by wide (UTF-16 unit) text converted to the class's coding.
    virtual VrResult assignWide(const wchar_t* text) = 0;

    const char* c_str() const { return _data; }
    size_t getNumBytesUsed() const { return _numBytesUsed; }
    size_t getNumBytesAllocated() const { return _bytesAllocated; }
    size_t getLength() const { return _charCount; }
    VrResultCode isEmpty() const { return _charCount == 0 ? VrStatus::eYes : VrStatus::eNo; }
    bool isSensitive() const { return _sensitive; }
    void setSensitive(bool sensitive) { _sensitive = sensitive; }

    // ASCII letters only; bytes from 0x80 up stay as they are.
    void toLower();

    VrResult assign(const char* text, size_t maxChars = npos, size_t maxBytes = npos);
    VrResult append(const char* text, size_t maxChars = npos, size_t maxBytes = npos);
    // The bytes of s unchanged; the sensitive flag follows s.
    VrResult assign(const VrString& s);

    // NULL assigns "(null)"; failures are logged.
    VrNarrowStringBase& operator=(const char* text);
    VrNarrowStringBase& operator+=(const VrNarrowStringBase& other);

    // strncmp over the bytes of at most maxChars characters of other within n bytes, its NUL
    // counted: VrStatus eLessThan, eEqualTo or eGreaterThan; NULL other gives eNullPointer.
    VrResult compare(const char* other, size_t maxChars = npos, size_t n = npos) const;
    VrResultCode startsWith(const char* prefix) const;

    // Direct writing: grows the buffer to at least n bytes and locks the string until
    // releaseWritableBuffer. NULL when already locked. The caller checks getNumBytesAllocated().
    char* getWritableBuffer(size_t n);
    // n npos: the text ends at the first NUL within the buffer.
    void releaseWritableBuffer(size_t n = npos);

protected:
    VrNarrowStringBase();
    // Concrete classes copy through _copyConstructorImpl; the base never shares a buffer.
    VrNarrowStringBase(const VrNarrowStringBase&);
    VrNarrowStringBase(VrNarrowStringBase&& other) noexcept;
    VrNarrowStringBase& operator=(const VrNarrowStringBase& other);

    VrResult _constructEmpty();
    void _constructorImpl(const char* text, size_t maxChars, size_t maxBytes);
    void _copyConstructorImpl(const VrNarrowStringBase& other, size_t maxChars);
    VrResult _init(const char* text, char fill, size_t maxChars, size_t maxBytes);
    // Releases the buffer (zeroed first when sensitive) and returns to the inline state.
    void _free();
    // The empty text in the inline byte; the buffer must have been released.
    void _resetToInline();
    // Replaces the buffer by one of exactly size bytes holding the first keep bytes of the text
    // and fill after them; the sensitive flag stays.
    void _reallocate(size_t size, size_t keep, char fill);
    void _releaseBuffer(char* buffer, size_t size) const;
    // Releases this string's buffer and takes over other's; other is left empty.
    void _takeFrom(VrNarrowStringBase& other);

    // Answers the buffer size to use instead of size so that a cut splits no character.
    typedef size_t (*CutAdjuster)(const char* data, size_t size, size_t numBytesUsed);
    // Size of wide text in the class's coding, and its conversion into that coding.
    typedef size_t (*WideMeasure)(const wchar_t* text, bool addNul);
    typedef size_t (*WideConvert)(char* dst, const wchar_t* src, size_t dstSize, bool addNul);
    // setNumBytesAllocated and assignWide of both codings; className names the class in the
    // locked failure, adjust (NULL: none) keeps cuts on character boundaries.
    VrResult _setNumBytesAllocated(const char* className, size_t size, char fill, CutAdjuster adjust);
    VrResult _assignWide(const char* className, const wchar_t* text, WideMeasure measure, WideConvert convert);
    VrResult _lockedFailure(const char* className, vrint32 line) const;
    VrResult _countForWrite(const char* text, size_t maxChars, size_t maxBytes, size_t& n) const;
    bool _ownsBuffer() const { return _data != _inline; }

    char* _data;
    size_t _bytesAllocated;
    size_t _numBytesUsed;
    size_t _charCount;
    bool _sensitive;
    bool _locked;
    char _inline[1];
};

// Typed layer between the base and the concrete strings; adds no state and no virtual
// operations, only the construction and assignment that both concrete classes share.
template <typename T>
class VrNarrowStringTemplate : public VrNarrowStringBase {
public:
    T& operator=(const char* text) {
        VrNarrowStringBase::operator=(text);
        return self();
    }
    // other's text, then its sensitive flag.
    T& operator=(const VrNarrowStringBase& other) {
        if (&other != this) {
            VrNarrowStringBase::operator=(other.c_str());
            _sensitive = other.isSensitive();
        }
        return self();
    }

protected:
    VrNarrowStringTemplate() { vrLogResultIfFailed(3, _constructEmpty(), __FILE__, __LINE__, NULL); }
    VrNarrowStringTemplate(const VrNarrowStringTemplate& other) : VrNarrowStringBase(other) {}
    VrNarrowStringTemplate(VrNarrowStringTemplate&& other) noexcept
        : VrNarrowStringBase(static_cast<VrNarrowStringBase&&>(other)) {}
    VrNarrowStringTemplate& operator=(const VrNarrowStringTemplate& other) {
        operator=(static_cast<const VrNarrowStringBase&>(other));
        return *this;
    }
    VrNarrowStringTemplate& operator=(VrNarrowStringTemplate&& other) noexcept {
        _takeFrom(other);
        return *this;
    }
    T& self() { return static_cast<T&>(*this); }
};
