#pragma once
// VrString: the text type of the whole runtime. UTF-8 bytes, NUL-terminated, in a buffer the
// string owns, with a cached length and a "sensitive" flag that makes the string zero its buffer
// over the whole capacity before giving it back. Copies are deep; one thread at a time.
//
// Positions and counts are bytes (size_t); npos means "all" as a count and "not found" as a
// search answer. Questions answer VrStatus codes (eYes/eNo, eLessThan/eEqualTo/eGreaterThan).
// Constructors and operators never throw: a failure is logged at level 3.
#include <cstdarg>
#include <cstddef>
#include <list>
#include "VrResult.h"
#include "VrTypes.h"
#include "VrCFString.h"

class VrUTF8String;
class VrAsciiString;

class VrString {
public:
    static const size_t npos = static_cast<size_t>(-1);

    // Construction and destruction.
    VrString();
    VrString(const VrString& other);
    VrString(const VrString& other, size_t count);  // at most count characters (npos: all)
    VrString(const char* text);                       // NULL gives the empty string
    VrString(char c, size_t count);                   // c NUL: empty, with room for count characters
    VrString(char c, vrint32 count);                  // negative count: logged failure, empty
    VrString(vrint32 value, vrint32 radix);
    VrString(vruint32 value, vrint32 radix);
    VrString(vrint64 value, vrint32 radix);
    VrString(vruint64 value, vrint32 radix);
    explicit VrString(CFStringRef s);
    // Bytes of a UTF-8 string unchanged; an ASCII string read as Latin-1 (defined with those classes).
    VrString(const VrUTF8String& s);
    VrString(const VrAsciiString& s);
    ~VrString();

    // Accessors.
    const char* c_str() const { return _data; }
    size_t length() const;
    VrResultCode isEmpty() const;               // VrStatus::eYes / eNo
    size_t getCapacity() const { return _capacity; }  // bytes usable at c_str(), NUL included
    // Source of later buffers (NULL: array new/delete); refused with 2035 once a buffer is owned.
    VrResult setAllocator(VrMemoryAllocator* allocator);
    bool isSensitive() const { return _sensitive; }
    void setSensitive(bool sensitive) { _sensitive = sensitive; }
    char charAt(size_t i) const;                // 0 at or past the end
    char operator[](size_t i) const { return charAt(i); }

    // Direct writing: getWritableBuffer makes at least n bytes writable (compare getCapacity()
    // with n before writing, the growth may have failed); releaseBuffer ends it with the new
    // length, or npos to have it measured. A length that is not below the capacity or not at a
    // NUL throws VrRequireException.
    char* getWritableBuffer(size_t n);
    void releaseBuffer(size_t n = npos);

    VrResult resize(size_t n, char fill);       // a NUL fill reserves room without lengthening
    VrResult truncate(size_t n);
    VrResult chop(size_t n);
    void clear();
    VrResult erase(size_t pos, size_t count = npos);

    // Assignment and concatenation. Sources may lie inside this string's own buffer.
    VrString& operator=(const VrString& other);  // takes other's sensitive flag
    VrString& operator=(const char* text);       // NULL stores "(null)"
    VrResult assign(const VrString& other, size_t count = npos);
    VrResult assign(const char* text, size_t count = npos);
    VrResult append(const VrString& other, size_t count = npos);
    VrResult append(const char* text, size_t count = npos);
    VrResult prepend(const VrString& other, size_t count = npos);
    VrResult prepend(const char* text, size_t count = npos);
    VrString& operator+=(const VrString& other);  // merges other's sensitive flag
    VrString& operator+=(const char* text);

    // Conversions.
    VrResult assignCFString(CFStringRef s);
    VrResult toCFString(CFStringRef* out, CFAllocatorRef allocator = NULL) const;  // caller releases
    CFStringRef createCFString(CFAllocatorRef allocator = NULL) const;             // caller releases
    VrResult assignWide(const wchar_t* text);    // UTF-16 code units in wide characters
    VrResult toWide(wchar_t* buffer, size_t size, size_t* count) const;
    VrResult assignLatin1(const char* text);
    VrResult truncateToBuffer(char* buffer, size_t size, size_t* count, bool addNul) const;

    // Substrings (they carry this string's sensitive flag).
    VrString substr(size_t start, size_t count = npos) const;
    VrString left(size_t n) const;
    VrString right(size_t n) const;

    // Searching: npos when nothing is found.
    size_t find(const VrString& needle, size_t start = 0) const;
    size_t find(const char* needle, size_t start = 0) const;
    VrResultCode contains(const char* needle) const;
    size_t findFirstOf(const VrString& set, size_t start = 0) const;
    size_t findFirstOf(const char* set, size_t start = 0) const;
    size_t findFirstNotOf(const char* set, size_t start = 0) const;
    size_t findLastOf(const char* set, size_t start = 0) const;  // start counts from the end

    // Comparison: byte order (strcmp); a NULL text compares as the empty text where no code is
    // returned.
    int compare(const char* other) const;
    VrResult compare(const VrString& other, size_t n) const;   // eLessThan/eEqualTo/eGreaterThan
    VrResult compare(const char* other, size_t n) const;
    VrResult compareIgnoreCase(const VrString& other, size_t n) const;
    VrResult compareIgnoreCase(const char* other, size_t n) const;
    bool operator==(const VrString& other) const;
    bool operator==(const char* other) const;
    bool operator!=(const VrString& other) const;
    bool operator!=(const char* other) const;
    bool operator<(const VrString& other) const { return compare(other.c_str()) < 0; }
    VrResultCode equals(const VrString& other) const;
    VrResultCode equals(const char* other) const;
    VrResultCode startsWith(const VrString& prefix) const;
    VrResultCode startsWith(const char* prefix) const;
    VrResultCode endsWith(const VrString& suffix) const;
    VrResultCode endsWith(const char* suffix) const;

    // Replacement and removal.
    VrResult replace(size_t pos, size_t count, const char* text);
    VrResult replaceFirst(const VrString& pattern, const VrString& replacement);
    VrResult replaceAll(const VrString& pattern, const VrString& replacement);
    VrResult removeChars(const char* set);
    VrResult trim();                             // blank, line feed, carriage return, tab
    VrResult trim(const char* set);

    // ASCII case mapping; other bytes stay.
    VrResult toUpper();
    VrResult toLower();

    // printf-style formatting replacing the text. The arguments must not point into this string.
    VrResult format(const char* format, ...) VR_PRINTF_FORMAT(2, 3);
    VrResult formatV(const char* format, va_list args) VR_PRINTF_FORMAT(2, 0);
    VrResult format(size_t maxLength, const char* format, ...) VR_PRINTF_FORMAT(3, 4);  // 1006 when cut

    // Numbers: 2017 when no number starts the text (out becomes 0) or the value is out of the
    // type's range (out untouched); 2005 for a radix outside 2 to 36. Text after the number is
    // ignored.
    VrResult toInt32(vrint32* out, vrint32 radix = 10) const;
    VrResult toUInt32(vruint32* out, vrint32 radix = 10) const;
    VrResult toInt64(vrint64* out, vrint32 radix = 10) const;

    // Tokens: runs of bytes not in delimiters; empty fields give no tokens.
    VrResult getNextToken(VrString& token, size_t& pos, const char* delimiters) const;
    VrResult tokenize(std::list<VrString>& out, const char* delimiters) const;

private:
    enum TrimSide { eTrimEnd = 0, eTrimStart = 1 };

    VrResult _insert(const char* source, size_t pos, size_t count);
    VrResult _resize(size_t newLength, char fill);
    VrResult _trim(const char* set, int side);
    VrResult _vformat(size_t initialSize, size_t maxSize, const char* format, va_list args)
        VR_PRINTF_FORMAT(4, 0);
    void _assignNumberText(VrResultCode code, const char* text);
    void _dropSensitiveTail();
    void _empty();
    void _release();
    char* _allocate(size_t size);
    void _free(char* p, size_t size);
    static size_t _growthCapacity(size_t length);
    bool _ownsBuffer() const { return _data != _inline; }

    VrMemoryAllocator* _allocator;
    char* _data;
    size_t _capacity;
    mutable size_t _length;
    bool _sensitive;
    char _inline[1];
};

VrString operator+(const VrString& a, const VrString& b);
VrString operator+(const char* a, const VrString& b);
VrString operator+(const VrString& a, const char* b);
