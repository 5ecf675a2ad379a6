// VrString storage, construction, assignment and conversions.
//
// Every change of text goes through three cores: _insert (assign, append, prepend, constructors),
// _resize (grow or cut, optionally filling) and erase. Buffers only grow, by one rule, and a
// sensitive string zeroes every buffer over its whole capacity before giving it back.
#include "VrString.h"

#include <cstring>
#include <new>

#include "VrAssert.h"
#include "VrLog.h"
#include "VrStringInternal.h"
#include "VrTextCoding.h"

// Keeps text in a one-byte inline buffer or a heap buffer, described by three fields that must
// agree: the data pointer, the capacity with the NUL included, and a length that may be npos while
// unmeasured. Assigning and joining methods reduce to a position and a count for _insert, then
// log, wrap or return its result. A growing core fills the new buffer before releasing the old
// one, so a failed allocation leaves the text as it was. Conversions into the string write
// directly to the buffer, check the capacity first and set the length last. The sensitive flag is
// read when a buffer is released, so the order of flag changes and releases matters.
void vrStringWipe(void* p, size_t n) {
    if (p != NULL && n != 0) explicit_bzero(p, n);
}

namespace {
// Beyond this no growth can be computed without wrapping.
const size_t kMaxLength = static_cast<size_t>(-1) - 64;

// With a count given, strnlen stops there, so the source needs no NUL within its first count
// bytes. A count beyond the text is cut to the text's length.
inline size_t boundedLength(const char* text, size_t count) {
    return count == VrString::npos ? strlen(text) : strnlen(text, count);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage

size_t VrString::_growthCapacity(size_t length) { return (length + 48) & ~static_cast<size_t>(15); }

// Failure must come back as NULL, which the callers turn into eNoMemory; hence the nothrow form of
// new.
char* VrString::_allocate(size_t size) {
    if (_allocator != NULL) return static_cast<char*>(_allocator->allocate(size));
    return new (std::nothrow) char[size];
}

// size must be the full allocated size, not the text length, because old text can remain behind
// the NUL. The current _allocator picks the way to free, so it must be the one that supplied p.
void VrString::_free(char* p, size_t size) {
    // The wipe uses explicit_bzero, which an optimizer may not drop the way it can drop a plain
    // memset just before a free.
    if (_sensitive) vrStringWipe(p, size);
    if (_allocator != NULL)
        _allocator->free(p);
    else
        delete[] p;
}

// Returns to the inline state: capacity 1, length 0. The allocator and the sensitive flag stay, so
// the string can be filled again under the same rules. Callers that still need the old length or
// bytes must save them first.
void VrString::_release() {
    if (_ownsBuffer()) _free(_data, _capacity);
    _data = _inline;
    _inline[0] = '\0';
    _capacity = 1;
    _length = 0;
}

// Empties the text but keeps the buffer and its capacity for reuse. A wipe also leaves a NUL at
// the first byte, so both branches end with a valid empty text.
void VrString::_empty() {
    if (_sensitive)
        vrStringWipe(_data, _capacity);
    else
        _data[0] = '\0';
    _length = 0;
}

// A string that stops being sensitive leaves nothing of its secret behind the new text.
void VrString::_dropSensitiveTail() {
    // Keeps the text and its NUL and zeroes the rest. With length 5 and capacity 48, the 42 bytes
    // from offset 6 on are wiped; when the NUL is the last byte there is nothing to do.
    size_t len = length();
    if (len + 1 < _capacity) vrStringWipe(_data + len + 1, _capacity - len - 1);
}

VrResult VrString::setAllocator(VrMemoryAllocator* allocator) {
    // A buffer from one source must not be freed through another, and _free looks only at the
    // current allocator. The inline byte needs no freeing, so a change is allowed while it is in
    // use.
    VR_CHECK_STATE(!_ownsBuffer());
    _allocator = allocator;
    return VrResult(VrError::eNoError);
}

// Puts at most count bytes of source at pos and shifts the rest right; pos npos replaces the whole
// text instead. The sensitive flag is left to the callers.
VrResult VrString::_insert(const char* source, size_t pos, size_t count) {
    // A zero count is settled before source and pos are checked, so a NULL source or a position
    // past the end succeeds here. Only the replacing form changes the text.
    if (count == 0) {
        if (pos == npos) _empty();
        return VrResult(VrError::eNoError);
    }
    if (source == NULL) return VR_RESULT_NEW(VrError::eNullPointer);

    size_t current = length();
    size_t at = pos == npos ? 0 : pos;
    // Equality is allowed: inserting at the current length is how append works.
    if (at > current) return VR_STRING_LOCATED(VrError::eBadIndex, "Bounds check failed in %s");

    size_t sourceLength = boundedLength(source, count);
    // Goes through _empty so that a sensitive string is wiped; the general path would only write a
    // NUL at the front.
    if (pos == npos && sourceLength == 0) {
        _empty();
        return VrResult(VrError::eNoError);
    }

    // A source inside our own buffer is copied aside before the buffer moves or shifts; the copy
    // comes from the same source as the buffer and is wiped like it.
    char* copy = NULL;
    // Makes s.append(s) or assigning a part of the string to itself work: without the copy, the
    // shift could overwrite source, or the released buffer would take it away.
    if (vrStringOverlaps(source, sourceLength, _data, _capacity)) {
        copy = _allocate(sourceLength + 1);
        if (copy == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
        memcpy(copy, source, sourceLength);
        copy[sourceLength] = '\0';
        source = copy;
    }

    // kept is how many old bytes survive: none when replacing. With at also 0, the copies of the
    // front and the tail below then move nothing.
    size_t kept = pos == npos ? 0 : current;
    VrResult result(VrError::eNoError);
    // Compared by subtraction because kept + sourceLength could wrap. The bound also leaves room
    // for the rounding in _growthCapacity.
    if (sourceLength > kMaxLength - kept) {
        result = VR_RESULT_NEW(VrError::eNoMemory);
    } else {
        size_t newLength = kept + sourceLength;
        // Equality must grow too, since the NUL needs one byte more than the text.
        if (newLength >= _capacity) {
            // Adds 48 and rounds down to a multiple of 16, which leaves at least 33 bytes beyond
            // the text. Length 10 gives 58, rounded to 48; length 20 gives 68, rounded to 64.
            size_t capacity = _growthCapacity(newLength);
            char* buffer = _allocate(capacity);
            if (buffer == NULL) {
                result = VR_RESULT_NEW(VrError::eNoMemory);
            } else {
                memcpy(buffer, _data, at);
                memcpy(buffer + at, source, sourceLength);
                memcpy(buffer + at + sourceLength, _data + at, kept - at);
                buffer[newLength] = '\0';
                // Only now may the old buffer go, as the three copies read from it. _release also
                // resets pointer, capacity and length, so these are set after it.
                _release();
                _data = buffer;
                _capacity = capacity;
                _length = newLength;
            }
        } else {
            // The tail moves before the new bytes land on its place, and memmove is needed because
            // the ranges can overlap. Inserting "bc" at 1 into "ad" moves "d" from 1 to 3, then
            // writes "bc" at 1 and the NUL at 4.
            if (at != kept) memmove(_data + at + sourceLength, _data + at, kept - at);
            memcpy(_data + at, source, sourceLength);
            _data[newLength] = '\0';
            _length = newLength;
        }
    }

    // Runs on the failure path as well, so the copy is released even when the growth failed.
    if (copy != NULL) _free(copy, sourceLength + 1);
    return result;
}

// Sets the length to newLength by cutting or by filling with fill. With a NUL fill a growing call
// changes only the room: "abc" resized to 10 keeps length 3.
VrResult VrString::_resize(size_t newLength, char fill) {
    size_t current = length();
    if (newLength == current) return VrResult(VrError::eNoError);
    if (newLength < current) {
        _data[newLength] = '\0';
    } else if (_capacity > newLength) {
        // There is already room for newLength bytes and the NUL, so the new part is filled in
        // place.
        memset(_data + current, fill, newLength - current);
    } else {
        // Checked before _growthCapacity, whose addition would wrap for lengths near the top of
        // size_t.
        if (newLength > kMaxLength) return VR_RESULT_NEW(VrError::eNoMemory);
        size_t capacity = _growthCapacity(newLength);
        char* buffer = _allocate(capacity);
        if (buffer == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
        memcpy(buffer, _data, current);
        memset(buffer + current, fill, newLength - current);
        // current was saved at the start, because _release sets the cached length to 0.
        _release();
        _data = buffer;
        _capacity = capacity;
    }
    _data[newLength] = '\0';
    // A NUL fill only reserves room; the text keeps its length.
    _length = fill != '\0' ? newLength : (current < newLength ? current : newLength);
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Construction

#define VR_STRING_INIT _allocator(NULL), _data(_inline), _capacity(1), _length(0), _sensitive(false)

VrString::VrString() : VR_STRING_INIT { _inline[0] = '\0'; }

// The new string starts with no allocator, so its buffer comes from new even when other uses an
// allocator. The flag can follow the insert because no earlier buffer has to be wiped.
VrString::VrString(const VrString& other) : VR_STRING_INIT {
    _inline[0] = '\0';
    VrResult r = _insert(other._data, npos, other.length());
    _sensitive = other._sensitive;
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
}

VrString::VrString(const VrString& other, size_t count) : VR_STRING_INIT {
    _inline[0] = '\0';
    VrResult r = _insert(other._data, npos, count);
    _sensitive = other._sensitive;
    if (r.isError()) r.logError("Failure in VrString(VrString&) constructor");
}

// NULL returns before _insert, which would report it as an error; here it is a silent empty text.
VrString::VrString(const char* text) : VR_STRING_INIT {
    _inline[0] = '\0';
    if (text == NULL) return;
    VrResult r = _insert(text, npos, npos);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
}

VrString::VrString(char c, size_t count) : VR_STRING_INIT {
    _inline[0] = '\0';
    if (count == 0) return;
    VrResult r = count == npos ? VR_RESULT_NEW(VrError::eBadParameter) : _resize(count, c);
    if (r.isError()) r.logError("Failure in VrString(TCHAR, int32) constructor");
}

// The sign is tested before the cast, since a negative count would become a huge size_t.
VrString::VrString(char c, vrint32 count) : VR_STRING_INIT {
    _inline[0] = '\0';
    if (count < 0) {
        VR_RESULT_NEW(VrError::eBadParameter).logError("Failure in VrString(TCHAR, int32) constructor");
        return;
    }
    if (count == 0) return;
    VrResult r = _resize(static_cast<size_t>(count), c);
    if (r.isError()) r.logError("Failure in VrString(TCHAR, int32) constructor");
}

namespace {
// Radix 10 writes signed values with a sign; other radixes write the bit pattern unsigned.
VrResultCode numberText(vrint64 value, bool isSigned, bool wide, vrint32 radix, char* out, size_t size) {
    // The value arrives widened to 64 bits and is narrowed again for 32-bit types. The cast to
    // vruint32 drops the extended sign: a 32-bit -1 in radix 16 is written as the digits of
    // 4294967295, not as a 64-bit pattern.
    if (radix == 10 && isSigned)
        return wide ? vr_i64toa_s(value, out, size) : vr_itoa_s(static_cast<vrint32>(value), out, size);
    if (wide) return vr_ui64toa_s(static_cast<vruint64>(value), out, size, radix);
    return vr_ultoa_s(static_cast<vruint32>(value), out, size, radix);
}
}  // namespace

// The text is stored even when code is a failure. The scratch buffer starts zeroed, so a writer
// that wrote nothing leaves the string empty.
void VrString::_assignNumberText(VrResultCode code, const char* text) {
    vrLogResultIfFailed(3, VrResult(code), __FILE__, __LINE__, NULL);
    VrResult r = _insert(text, npos, npos);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
}

// A bad radix is logged instead of failing the requirement of the digit writers: constructors
// never throw.
#define VR_STRING_NUMBER(value, isSigned, wide)                                                        \
    _inline[0] = '\0';                                                                                 \
    if (radix < 2 || radix > 36) {                                                                     \
        vrLogResultIfFailed(3, VrResult(VrError::eBadParameter, "Radix %d in %s", radix,               \
                                        VrStringLocation(__FILE__, __LINE__).c_str()),                 \
                            __FILE__, __LINE__, NULL);                                                 \
        return;                                                                                        \
    }                                                                                                  \
    char scratch[66] = {0};                                                                            \
    _assignNumberText(numberText(static_cast<vrint64>(value), isSigned, wide, radix, scratch, sizeof(scratch)), \
                      scratch);

// The scratch buffer of 66 bytes fits the longest case, 64 binary digits and a NUL. These four
// differ only in whether a sign is written and whether 32 or 64 bits count.
VrString::VrString(vrint32 value, vrint32 radix) : VR_STRING_INIT { VR_STRING_NUMBER(value, true, false) }
VrString::VrString(vruint32 value, vrint32 radix) : VR_STRING_INIT { VR_STRING_NUMBER(value, false, false) }
VrString::VrString(vrint64 value, vrint32 radix) : VR_STRING_INIT { VR_STRING_NUMBER(value, true, true) }
VrString::VrString(vruint64 value, vrint32 radix) : VR_STRING_INIT { VR_STRING_NUMBER(value, false, true) }

VrString::VrString(CFStringRef s) : VR_STRING_INIT {
    _inline[0] = '\0';
    VrResult r = s == NULL ? VrResult(VrError::eNullPointer) : assignCFString(s);
    if (r.isError()) r.logError("Failure in VrString(CFStringRef) constructor");
}

VrString::~VrString() { _release(); }

// ---------------------------------------------------------------------------------------------
// Accessors and buffer-level operations

size_t VrString::length() const {
    // npos means that the buffer was written directly and not measured since. The result is cached
    // in a mutable field, so even this const call can write to the object.
    if (_length == npos) _length = strlen(_data);
    return _length;
}

VrResultCode VrString::isEmpty() const { return length() == 0 ? VrStatus::eYes : VrStatus::eNo; }

char VrString::charAt(size_t i) const { return i < length() ? _data[i] : '\0'; }

// Grows with a NUL fill, so the present text and its length survive until the caller overwrites
// them. n must include room for the NUL. A buffer that is already large enough is returned
// unchanged.
char* VrString::getWritableBuffer(size_t n) {
    if (_capacity < n) {
        VrResult r = _resize(n, '\0');
        if (r.isError()) r.logError("Failure in VrString::getWritableBuffer");
    }
    return _data;
}

void VrString::releaseBuffer(size_t n) {
    if (n == npos) {
        _length = npos;
        // The forced NUL in the last byte keeps the later strlen within the buffer, even if the
        // caller filled all of it.
        _data[_capacity - 1] = '\0';
        return;
    }
    // n must leave room for the NUL and the writer must have put it there; an accepted n is stored
    // without measuring.
    VR_REQUIRE(n < _capacity && _data[n] == '\0');
    _length = n;
}

VrResult VrString::resize(size_t n, char fill) {
    // npos is what -1 becomes as a size_t, so it is refused here instead of being tried as a
    // length.
    if (n == npos) return VR_STRING_LOCATED(VrError::eBadParameter, "Negative length in %s");
    VrResult r = _resize(n, fill);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// Only shortens: an n at or past the end changes nothing and still succeeds.
VrResult VrString::truncate(size_t n) {
    if (length() > n) {
        _data[n] = '\0';
        _length = n;
    }
    return VrResult(VrError::eNoError);
}

// Removes n bytes from the end; n at or above the length empties the text. Chopping 2 from "abcde"
// keeps 3 bytes, "abc".
VrResult VrString::chop(size_t n) {
    size_t len = length();
    size_t keep = n >= len ? 0 : len - n;
    _data[keep] = '\0';
    _length = keep;
    return VrResult(VrError::eNoError);
}

void VrString::clear() { _empty(); }

VrResult VrString::erase(size_t pos, size_t count) {
    size_t len = length();
    if (pos >= len) return VR_STRING_LOCATED(VrError::eBadIndex, "Bounds check failed in %s");
    // Comparing with the bytes left avoids pos + count, which would wrap for the default count
    // npos.
    size_t n = count < len - pos ? count : len - pos;
    // The extra byte carries the NUL along. Erasing 2 at 1 from "abcdef" moves the 4 bytes "def"
    // and NUL from 3 to 1, giving "adef".
    memmove(_data + pos, _data + pos + n, len - pos - n + 1);
    _length = len - n;
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Assignment and concatenation

VrString& VrString::operator=(const VrString& other) {
    if (&other == this) return *this;
    // Once the flag is cleared below, _free no longer wipes, so the old secret must be zeroed
    // first. If the insert then fails, the string stays empty.
    if (_sensitive && !other._sensitive) {
        vrStringWipe(_data, _capacity);
        _length = 0;
    }
    _sensitive = other._sensitive;
    VrResult r = _insert(other._data, npos, other.length());
    if (r.isError()) r.logError("Failure in VrString = operator");
    return *this;
}

VrString& VrString::operator=(const char* text) {
    VrResult r = _insert(text != NULL ? text : "(null)", npos, npos);
    if (r.isError()) r.logError("Failure in VrString = operator");
    return *this;
}

VrResult VrString::assign(const VrString& other, size_t count) {
    bool otherSensitive = other._sensitive;
    // Inserts while the old flag still holds, so a sensitive buffer replaced by growth is wiped on
    // release. If the buffer is reused, the tail is cleaned afterwards. On failure both text and
    // flag stay.
    VrResult r = _insert(other._data, npos, count);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (_sensitive && !otherSensitive) _dropSensitiveTail();
    _sensitive = otherSensitive;
    return r;
}

VrResult VrString::assign(const char* text, size_t count) {
    VrResult r = _insert(text, npos, count);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrString::append(const VrString& other, size_t count) {
    bool otherSensitive = other._sensitive;
    VrResult r = _insert(other._data, length(), count);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // The flag is only raised, not cleared: a sensitive text stays sensitive after a plain one is
    // appended. A failed append leaves it alone.
    if (otherSensitive) _sensitive = true;
    return r;
}

VrResult VrString::append(const char* text, size_t count) { return _insert(text, length(), count); }

VrResult VrString::prepend(const VrString& other, size_t count) {
    bool otherSensitive = other._sensitive;
    VrResult r = _insert(other._data, 0, count);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (otherSensitive) _sensitive = true;
    return r;
}

VrResult VrString::prepend(const char* text, size_t count) { return _insert(text, 0, count); }

VrString& VrString::operator+=(const VrString& other) {
    bool otherSensitive = other._sensitive;
    VrResult r = _insert(other._data, length(), other.length());
    // Unlike append, this raises the flag even when the insert failed.
    if (otherSensitive) _sensitive = true;
    if (r.isError()) r.logError("Failure in VrString += operator");
    return *this;
}

// NULL is a logged failure that leaves the text unchanged, whereas assignment from NULL stores
// "(null)".
VrString& VrString::operator+=(const char* text) {
    VrResult r = _insert(text, length(), npos);
    if (r.isError()) r.logError("Failure in VrString += operator");
    return *this;
}

// The copy brings a's sensitive flag and += merges b's, so the sum is sensitive if either operand
// is.
VrString operator+(const VrString& a, const VrString& b) {
    VrString result(a);
    result += b;
    return result;
}

VrString operator+(const char* a, const VrString& b) {
    VrString result(a);
    result += b;
    return result;
}

VrString operator+(const VrString& a, const char* b) {
    VrString result(a);
    result += b;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Conversions

VrResult VrString::assignCFString(CFStringRef s) {
    if (s == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    // This is a worst-case size without the NUL, so one byte is added below. Core Foundation
    // answers with a negative value when the size cannot be represented.
    CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
    if (maximum < 0) return VR_RESULT_NEW(VrError::eNoMemory);
    size_t size = static_cast<size_t>(maximum) + 1;
    getWritableBuffer(size);
    // getWritableBuffer only logs a failed growth and returns the smaller buffer; comparing the
    // capacity is the way to notice it before writing.
    if (_capacity < size) return VR_RESULT_NEW(VrError::eNoMemory);
    bool ok = CFStringGetCString(s, _data, static_cast<CFIndex>(size), kCFStringEncodingUTF8);
    // The worst-case size says nothing about the real length, so it is left to be measured on the
    // next length() call.
    _length = npos;
    _data[_capacity - 1] = '\0';
    if (!ok) {
        // After a failed conversion the buffer content is not usable text, so it is dropped along
        // with the previous text.
        _empty();
        return VrResult(VrError::eSomeError, "CFStringGetCString failed", __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

VrResult VrString::toCFString(CFStringRef* out, CFAllocatorRef allocator) const {
    if (out == NULL) return VR_STRING_LOCATED(VrError::eNullPointer, "NULL pointer in %s");
    // Core Foundation reads up to the first NUL and gives NULL for bytes that are not valid UTF-8;
    // *out is then left untouched.
    CFStringRef s = CFStringCreateWithCString(allocator, _data, kCFStringEncodingUTF8);
    if (s == NULL) return VrResult(VrError::eSomeError, "CFStringCreateWithCString failed", __FILE__, __LINE__, NULL);
    *out = s;
    return VrResult(VrError::eNoError);
}

// Has no result code to return, so a failed conversion is logged and replaced by the empty
// CFString.
CFStringRef VrString::createCFString(CFAllocatorRef allocator) const {
    CFStringRef s = CFStringCreateWithCString(allocator, _data, kCFStringEncodingUTF8);
    if (s == NULL) {
        vrLog(3, NULL, NULL, "Failed to create CFString from VrString, returning empty CFString");
        return vrCFStringEmpty();
    }
    return s;
}

VrResult VrString::assignWide(const wchar_t* text) {
    if (text == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    // The first pass measures with the NUL included, so the buffer is large enough before the
    // second pass converts.
    size_t n = utf8LengthOfWide(text, true);
    getWritableBuffer(n);
    if (_capacity < n) return VR_RESULT_NEW(VrError::eNoMemory);
    size_t written = wideToUtf8(_data, text, n, true);
    // written counts the NUL, so the length is one less; releaseBuffer checks that the NUL is
    // really there.
    releaseBuffer(written - 1);
    return VrResult(VrError::eNoError);
}

// Converts into buffer, or only answers the needed size: with no buffer or size 0, *count gets the
// units with the NUL and the code is eNoMemory. Without count there is nothing to answer, hence
// eBadParameter.
VrResult VrString::toWide(wchar_t* buffer, size_t size, size_t* count) const {
    if (buffer != NULL && size > 0) {
        // An unlimited size means "large enough": write exactly what the text needs.
        if (size == npos) size = utf8CharCount(_data, length(), true);
        size_t written = utf8ToWide(buffer, _data, size, true);
        // Ends the text with a NUL also when size cut it short, at the price of the last unit
        // written.
        buffer[written - 1] = L'\0';
        if (count != NULL) *count = written;
        return VrResult(VrError::eNoError);
    }
    if (count != NULL) {
        *count = utf8CharCount(_data, length(), true);
        return VrResult(VrError::eNoMemory);
    }
    return VrResult(VrError::eBadParameter);
}

VrResult VrString::assignLatin1(const char* text) {
    if (text == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t n = strlen(text) + 1;
    // The text is widened into separate memory before this string's buffer is touched, so it may
    // lie inside that buffer.
    wchar_t* wide = new (std::nothrow) wchar_t[n];
    if (wide == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
    narrowToWide(wide, text, n, true);
    VrResult r = assignWide(wide);
    // The temporary holds the same secret in wide form, so it is zeroed in bytes, not units,
    // before it is freed.
    if (_sensitive) vrStringWipe(wide, n * sizeof(wchar_t));
    delete[] wide;
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// Copies as much as fits without splitting a character. A NULL buffer or size 0 asks for the full
// size instead: *count gets it and the code is eNoMemory.
VrResult VrString::truncateToBuffer(char* buffer, size_t size, size_t* count, bool addNul) const {
    size_t len = length();
    size_t nul = addNul ? 1 : 0;
    if (buffer == NULL || size == 0) {
        if (count == NULL) return VrResult(VrError::eBadParameter);
        *count = len + nul;
        return VrResult(VrError::eNoMemory);
    }
    size_t written;
    // "abc" with a NUL needs size 4, so size 3 takes the cutting path; without the NUL, size 3
    // holds it all. The NUL is copied from the string's own buffer.
    if (len + nul <= size) {
        memcpy(buffer, _data, len + nul);
        written = len + nul;
    } else {
        // Cut at the last character boundary that leaves room for the NUL.
        size_t boundary = 0;
        for (;;) {
            size_t next = utf8NextCharOffset(_data, boundary, size);
            // An offset that no longer advances means that no further whole character fits, so
            // boundary is the cut.
            if (next == boundary) break;
            boundary = next;
        }
        memcpy(buffer, _data, boundary);
        written = boundary;
        if (addNul) buffer[written++] = '\0';
    }
    if (count != NULL) *count = written;
    return VrResult(VrError::eNoError);
}
