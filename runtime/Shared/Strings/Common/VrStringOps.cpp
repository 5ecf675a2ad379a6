// VrString operations: substrings, searching, comparison, replacement, trimming, case, formatting,
// numbers and tokens. They work on bytes; case is ASCII case; order is strcmp order.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VrAssert.h"
#include "VrLog.h"
#include "VrString.h"
#include "VrStringInternal.h"

namespace {

// The set trim() uses when the caller names none. Vertical tab and form feed are not in it, so
// they stay on the text.
const char kBlanks[] = " \n\r\t";
// Handed to _vformat() as its maxSize, which counts the NUL, so the longest text formatV() can
// produce is 2147483645 bytes.
const size_t kMaxFormatSize = 2147483646;

// strchr also matches the terminating NUL of the set, so without the first test a '\0' byte would
// count as a member of every set.
inline bool inSet(const char* set, char c) { return c != '\0' && strchr(set, c) != NULL; }

// strcmp and strncmp promise only the sign of their answer, so the sign alone picks the code.
inline VrResultCode orderCode(int c) {
    return c < 0 ? VrStatus::eLessThan : (c > 0 ? VrStatus::eGreaterThan : VrStatus::eEqualTo);
}

// Bytes from 0x80 up pass through both helpers unchanged, so folding case leaves multibyte UTF-8
// sequences intact.
inline unsigned char asciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline unsigned char asciiUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// strncasecmp without the locale: only ASCII letters fold.
int compareAsciiIgnoreCase(const char* a, const char* b, size_t n) {
    // Stops at the first difference, at a NUL common to both texts, or after n bytes, whichever
    // comes first. With n 3, "ABCx" and "abcy" are equal; with n 4 the answer is -1.
    for (size_t i = 0; i < n; ++i) {
        // The bytes are compared as unsigned, as strcmp does; with a signed char, bytes from 0x80
        // up would sort before the ASCII letters.
        unsigned char x = asciiLower(static_cast<unsigned char>(a[i]));
        unsigned char y = asciiLower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
        // x equals y here, so both texts end at this byte; going on would read past their ends.
        if (x == '\0') return 0;
    }
    return 0;
}

// A text that lies inside a string's buffer, copied aside before the string changes.
class SafeText {
public:
    // Takes the copy only when text points into the owner's buffer; otherwise it keeps the
    // caller's pointer. It must be constructed before the owner is modified, because the copy is
    // read from the owner's current bytes.
    SafeText(const char* text, const VrString& owner) : _text(text) {
        if (text != NULL && vrStringOverlaps(text, 0, owner.c_str(), owner.getCapacity())) {
            // The flag has to be set before the assignment that brings the bytes in.
            _copy.setSensitive(owner.isSensitive());  // so the copy is wiped too
            _copy = text;
            _text = _copy.c_str();
        }
    }
    // The pointer may refer to _copy, so it must not be used after this object is gone.
    const char* get() const { return _text; }

private:
    const char* _text;
    VrString _copy;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Substrings

VrString VrString::substr(size_t start, size_t count) const {
    // A start at or past the end gives an empty string, not an error, and a count that runs too
    // far is cut to what is left: substr(3, 10) of "abcde" gives "de". The result inherits the
    // sensitive flag before any bytes are copied into it. A failed insertion is only logged, since
    // the return type has no place for a code.
    VrString result;
    result._sensitive = _sensitive;
    size_t len = length();
    if (start == npos || start >= len) return result;
    if (count == npos) {
        VrResult r = result._insert(_data + start, npos, len - start);
        if (r.isError()) r.logError("Unexpected error in VrString::substr(int32)");
        return result;
    }
    // start is below len here, so the subtraction cannot wrap. Comparing count with the remainder
    // also avoids forming start + count, which could overflow.
    if (count > len - start) count = len - start;
    if (count == 0) return result;
    VrResult r = result._insert(_data + start, npos, count);
    if (r.isError()) r.logError("Unexpected error in VrString::substr(int32, int32)");
    return result;
}

// npos means "nothing" here, whereas substr(0, npos) would return the whole text; hence the test
// before the call.
VrString VrString::left(size_t n) const {
    if (n == npos) return VrString();
    return substr(0, n);
}

VrString VrString::right(size_t n) const {
    if (n == npos) return VrString();
    size_t len = length();
    // For "abcde" and n 2 this is substr(3, 2), "de". A larger n must not reach the subtraction,
    // which would wrap; it yields a copy of the whole string instead.
    if (n <= len) return substr(len - n, n);
    return VrString(*this);
}

// ---------------------------------------------------------------------------------------------
// Searching

size_t VrString::find(const VrString& needle, size_t start) const { return find(needle.c_str(), start); }

// The result counts from the beginning of the string, not from start: finding "b" in "abab" from 2
// gives 3. An empty needle matches at start itself, provided start is below the length.
size_t VrString::find(const char* needle, size_t start) const {
    size_t len = length();
    if (len == 0 || needle == NULL || start >= len) return npos;
    const char* p = strstr(_data + start, needle);
    return p == NULL ? npos : static_cast<size_t>(p - _data);
}

VrResultCode VrString::contains(const char* needle) const {
    if (needle == NULL) return VrStatus::eNo;
    // Has to be decided before find(), which answers npos for any needle when this string is
    // empty.
    if (needle[0] == '\0') return VrStatus::eYes;
    return find(needle, 0) != npos ? VrStatus::eYes : VrStatus::eNo;
}

size_t VrString::findFirstOf(const VrString& set, size_t start) const { return findFirstOf(set.c_str(), start); }

// Returns an index from the beginning of the string. getNextToken() relies on this to find where a
// token ends.
size_t VrString::findFirstOf(const char* set, size_t start) const {
    size_t len = length();
    if (len == 0 || set == NULL || start >= len) return npos;
    for (size_t i = start; i < len; ++i)
        if (inSet(set, _data[i])) return i;
    return npos;
}

// The counterpart that getNextToken() uses to skip delimiters. With an empty set no byte is a
// member, so start itself is returned when it is below the length.
size_t VrString::findFirstNotOf(const char* set, size_t start) const {
    size_t len = length();
    if (len == 0 || set == NULL || start >= len) return npos;
    for (size_t i = start; i < len; ++i)
        if (!inSet(set, _data[i])) return i;
    return npos;
}

// start counts back from the last byte, not forward from the first: 0 begins at the last byte, 1
// at the one before it.
size_t VrString::findLastOf(const char* set, size_t start) const {
    size_t len = length();
    if (len == 0 || set == NULL || start >= len) return npos;
    // i begins one above the first index to examine, because the condition decrements it before
    // the body runs. For length 5 and start 2 it begins at 3 and the first byte tested is index 2.
    // Testing before the decrement lets the unsigned index reach 0 and stop.
    for (size_t i = len - 1 - start + 1; i-- > 0;)
        if (inSet(set, _data[i])) return i;
    return npos;
}

// ---------------------------------------------------------------------------------------------
// Comparison

int VrString::compare(const char* other) const { return strcmp(_data, other != NULL ? other : ""); }

VrResult VrString::compare(const VrString& other, size_t n) const { return compare(other.c_str(), n); }

VrResult VrString::compare(const char* other, size_t n) const {
    if (other == NULL) return VR_STRING_LOCATED(VrError::eNullPointer, "NULL pointer in %s");
    // npos selects the comparison without a limit; any other n looks at no more than n bytes, so n
    // 0 gives eEqualTo.
    int c = n == npos ? strcmp(_data, other) : strncmp(_data, other, n);
    return VrResult(orderCode(c));
}

VrResult VrString::compareIgnoreCase(const VrString& other, size_t n) const {
    return compareIgnoreCase(other.c_str(), n);
}

// Uses the same order codes as compare(), but on folded letters, so "ABC" against "abd" gives
// eLessThan.
VrResult VrString::compareIgnoreCase(const char* other, size_t n) const {
    if (other == NULL) return VR_STRING_LOCATED(VrError::eNullPointer, "NULL pointer in %s");
    return VrResult(orderCode(compareAsciiIgnoreCase(_data, other, n)));
}

bool VrString::operator==(const VrString& other) const { return compare(other.c_str()) == 0; }
bool VrString::operator==(const char* other) const { return compare(other) == 0; }
bool VrString::operator!=(const VrString& other) const { return compare(other.c_str()) != 0; }
bool VrString::operator!=(const char* other) const { return compare(other) != 0; }

VrResultCode VrString::equals(const VrString& other) const { return equals(other.c_str()); }

VrResultCode VrString::equals(const char* other) const {
    if (other == NULL) return VrStatus::eNo;
    return strcmp(_data, other) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

// The length test comes first so that memcmp does not read beyond the shorter text. An empty
// prefix matches every string.
VrResultCode VrString::startsWith(const VrString& prefix) const {
    size_t n = prefix.length();
    if (n == 0) return VrStatus::eYes;
    return length() >= n && memcmp(_data, prefix.c_str(), n) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

// Unlike equals(), which answers eNo, a NULL pointer is an error code here and in endsWith();
// callers that test only for eYes will not notice the difference.
VrResultCode VrString::startsWith(const char* prefix) const {
    if (prefix == NULL) return VrError::eNullPointer;
    size_t n = strlen(prefix);
    return length() >= n && memcmp(_data, prefix, n) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

VrResultCode VrString::endsWith(const VrString& suffix) const {
    size_t n = suffix.length();
    size_t len = length();
    // The length test also guards the pointer arithmetic: len - n would wrap if the suffix were
    // longer than the string. For "file.txt" and ".txt" the comparison begins at 8 - 4 = 4.
    return len >= n && memcmp(_data + len - n, suffix.c_str(), n) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

VrResultCode VrString::endsWith(const char* suffix) const {
    if (suffix == NULL) return VrError::eNullPointer;
    size_t n = strlen(suffix);
    size_t len = length();
    return len >= n && memcmp(_data + len - n, suffix, n) == 0 ? VrStatus::eYes : VrStatus::eNo;
}

// ---------------------------------------------------------------------------------------------
// Replacement and removal

VrResult VrString::replace(size_t pos, size_t count, const char* text) {
    if (text == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    // The erase below can shift or cut the very bytes text points at, so they are secured first.
    SafeText safe(text, *this);
    VrResult r = erase(pos, count);
    if (r.isError()) return r;
    // An empty replacement makes this a plain erase, already done.
    if (safe.get()[0] == '\0') return r;
    // The new text goes in at pos, where the erased range began. The erase has already taken place
    // if this insertion fails, so an error does not mean an unchanged string.
    r = _insert(safe.get(), pos, npos);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrString::replaceFirst(const VrString& pattern, const VrString& replacement) {
    // Either argument may be this very string; work on stable copies then.
    if (&pattern == this || &replacement == this) {
        VrString p(pattern), q(replacement);
        // p and q are locals, so the nested call cannot take this branch again.
        return replaceFirst(p, q);
    }
    if (pattern.length() == 0) return VR_STRING_LOCATED(VrError::eBadParameter, "Empty string in %s");
    size_t found = find(pattern, 0);
    // A pattern that does not occur is success, with the text and the sensitive flag as they were.
    if (found == npos) return VrResult(VrError::eNoError);
    // The flag is raised before the replacement's bytes enter this buffer, so they are covered
    // from the moment they arrive.
    if (replacement._sensitive) _sensitive = true;
    VrResult r = replace(found, pattern.length(), replacement.c_str());
    if (r.getCode() != VrError::eNoError) r.appendFormat("%s", "Unexpected error in replaceFirst()");
    return r;
}

// Works from left to right, one replace() per match. Replacing "a" by "aa" in "aa" gives "aaa"
// with pos 2, then "aaaa" with pos 4; that is the end, so find() answers npos and the loop is
// over. An error stops it with the earlier replacements already made.
VrResult VrString::replaceAll(const VrString& pattern, const VrString& replacement) {
    if (&pattern == this || &replacement == this) {
        VrString p(pattern), q(replacement);
        return replaceAll(p, q);
    }
    size_t patternLength = pattern.length();
    if (patternLength == 0) return VR_STRING_LOCATED(VrError::eBadParameter, "Empty string in %s");
    // Unlike in replaceFirst(), the flag is taken over before the search, so it is raised even
    // when nothing matches.
    if (replacement._sensitive) _sensitive = true;
    size_t replacementLength = replacement.length();
    size_t pos = 0;
    for (;;) {
        size_t found = find(pattern, pos);
        if (found == npos) return VrResult(VrError::eNoError);
        VrResult r = replace(found, patternLength, replacement.c_str());
        if (r.getCode() != VrError::eNoError) {
            r.appendFormat("%s", "Unexpected error in replaceAll()");
            return r;
        }
        pos = found + replacementLength;  // never rescan the text just inserted
    }
}

VrResult VrString::removeChars(const char* set) {
    if (set == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (set[0] == '\0') return VR_RESULT_NEW(VrError::eBadParameter);
    // The loop below overwrites _data while it still consults the set, so a set lying in this
    // buffer must be copied first.
    SafeText safe(set, *this);
    // One pass keeping the bytes outside the set; the same result as erasing them one by one.
    size_t len = length();
    // out does not run ahead of i, so a byte is read before its place can be overwritten. For
    // "a-b-c" and the set "-" the kept bytes move to 0, 1 and 2, and out ends at 3, the new
    // length.
    size_t out = 0;
    for (size_t i = 0; i < len; ++i)
        if (!inSet(safe.get(), _data[i])) _data[out++] = _data[i];
    _data[out] = '\0';
    _length = out;
    return VrResult(VrError::eNoError);
}

// Trims one end as told by side. The set is read while the buffer changes, so a set inside the
// buffer must be copied by the caller, as trim() does with SafeText.
VrResult VrString::_trim(const char* set, int side) {
    if (set == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (set[0] == '\0') return VR_RESULT_NEW(VrError::eBadParameter);
    size_t len = length();
    // An empty string succeeds before side is looked at.
    if (len == 0) return VrResult(VrError::eNoError);
    if (side == eTrimEnd) {
        size_t end = len;
        while (end > 0 && inSet(set, _data[end - 1])) --end;
        // Trimming the end moves no bytes: a new NUL and a shorter length are enough.
        if (end < len) {
            _data[end] = '\0';
            _length = end;
        }
        return VrResult(VrError::eNoError);
    }
    if (side == eTrimStart) {
        size_t skip = 0;
        while (skip < len && inSet(set, _data[skip])) ++skip;
        // Trimming the start has to move the rest of the text down, which is left to erase(); its
        // result is passed on as it is.
        if (skip > 0) return erase(0, skip);
        return VrResult(VrError::eNoError);
    }
    return VrResult(VrError::eBadParameter);
}

VrResult VrString::trim() { return trim(kBlanks); }

VrResult VrString::trim(const char* set) {
    if (set == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (set[0] == '\0') return VR_RESULT_NEW(VrError::eBadParameter);
    SafeText safe(set, *this);
    // The end goes first, which leaves fewer bytes for the erase at the start. "  a b " becomes "
    // a b", then "a b"; blanks inside the text stay.
    VrResult r = _trim(safe.get(), eTrimEnd);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = _trim(safe.get(), eTrimStart);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Case

VrResult VrString::toUpper() {
    size_t len = length();
    // Folding maps one byte to one byte, so it can be done in place and the length does not
    // change.
    for (size_t i = 0; i < len; ++i) _data[i] = static_cast<char>(asciiUpper(static_cast<unsigned char>(_data[i])));
    return VrResult(VrError::eNoError);
}

VrResult VrString::toLower() {
    size_t len = length();
    for (size_t i = 0; i < len; ++i) _data[i] = static_cast<char>(asciiLower(static_cast<unsigned char>(_data[i])));
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Formatting

VrResult VrString::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VrResult r = formatV(format, args);
    va_end(args);
    return r;
}

VrResult VrString::formatV(const char* format, va_list args) {
    if (format == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    // vsnprintf writes to _data while it reads the format, so a format lying in this buffer would
    // be overwritten in use.
    if (vrStringOverlaps(format, 0, _data, _capacity)) return VrResult(VrError::eBadParameter);
    // The current capacity is the first size tried, so output that fits the existing buffer needs
    // no second pass.
    return _vformat(_capacity, kMaxFormatSize, format, args);
}

// Formats straight into the string's buffer and, when the output is cut, repeats with the size
// vsnprintf reported. Both sizes count the NUL. With size 16 and an output of 20 bytes, the first
// pass returns 20, the size becomes 21, and the second pass fits. Each getWritableBuffer() is
// paired with a releaseBuffer() that sets the final length, so a new way out of the loop must keep
// that pairing.
VrResult VrString::_vformat(size_t initialSize, size_t maxSize, const char* format, va_list args) {
    if (initialSize == 0 || maxSize == 0) return VrResult(VrError::eBadParameter);
    size_t size = initialSize < maxSize ? initialSize : maxSize;
    VrResultCode code;
    size_t reached;
    for (;;) {
        getWritableBuffer(size);
        // getWritableBuffer() is judged by its effect: a capacity still below size means the
        // buffer did not grow, and vsnprintf must not be given that size.
        if (_capacity < size) {
            code = VrError::eNoMemory;
            reached = 0;
            break;
        }
        // vsnprintf uses up the argument list it is given, so each pass needs a fresh copy of
        // args.
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(_data, size, format, copy);
        va_end(copy);
        // n leaves out the NUL, so n equal to size is already one byte too long and n equal to
        // size - 1 just fits.
        if (n >= 0 && static_cast<size_t>(n) < size) {
            _data[n] = '\0';
            releaseBuffer(static_cast<size_t>(n));
            return VrResult(VrError::eNoError);
        }
        if (n < 0) {
            // The C library answers -1 for a conversion it cannot make (a wide character without a
            // multibyte form), whatever the size: growing would only run to the 2 GB maximum. Keep
            // what was written, as the bounded form does.
            _data[size - 1] = '\0';
            code = VrStatus::eTruncated;
            reached = strlen(_data);
            break;
        }
        // The limit has been reached and the text still does not fit, so it stays cut at maxSize -
        // 1 bytes.
        if (size == maxSize) {
            code = VrStatus::eTruncated;
            reached = maxSize - 1;
            break;
        }
        _data[size - 1] = '\0';
        releaseBuffer(size - 1);  // the cut text stays meanwhile
        // One more than the reported length, for the NUL. The cap makes the next pass the last one
        // when the output is larger than maxSize allows.
        size_t next = static_cast<size_t>(n) + 1;
        if (next > maxSize) next = maxSize;
        if (next == 0) {
            code = VrError::eNoError;
            reached = 0;
            break;
        }
        size = next;
    }
    // Shared end of the passes that did not succeed: the string is cut at reached, which is 0
    // after a failed growth.
    _data[reached] = '\0';
    releaseBuffer(reached);
    return VrResult(code);
}

// The bounded form: at most maxLength bytes are kept, in a single pass. With maxLength 5, "abcde"
// gives n 5 and succeeds; "abcdefg" gives n 7, keeps "abcde" and returns eTruncated.
VrResult VrString::format(size_t maxLength, const char* format, ...) {
    if (format == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    // npos is refused before maxLength + 1 is formed below; the string is emptied as well.
    if (maxLength == npos) {
        _resize(0, '\0');
        return VrResult(VrError::eBadParameter);
    }
    if (vrStringOverlaps(format, 0, _data, _capacity)) return VrResult(VrError::eBadParameter);
    // The extra byte is for the NUL. The resized length is only temporary: each path after the
    // error check sets _length to the real text length.
    VrResult r = resize(maxLength + 1, '\0');
    if (r.isError()) return VR_RESULT_WRAP(r);
    // No byte may be kept, so the result is eTruncated without looking at what the format would
    // produce.
    if (maxLength == 0) {
        _data[0] = '\0';
        _length = 0;
        return VrResult(VrStatus::eTruncated);
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(_data, maxLength + 1, format, args);
    va_end(args);
    _data[maxLength] = '\0';
    if (n >= 0 && static_cast<size_t>(n) < maxLength + 1) {
        _length = static_cast<size_t>(n);
        return VrResult(VrError::eNoError);
    }
    // Cut output, or an output error after which only the bytes before the first NUL count.
    _length = n >= 0 ? maxLength : strlen(_data);
    return VrResult(VrStatus::eTruncated);
}

// ---------------------------------------------------------------------------------------------
// Numbers
//
// Values outside the type's range are refused (2017, out untouched) rather than cut to their low
// bits: "4294967297" must not read as 1.

namespace {

// Skips the same blanks as the strtol family does in the C locale, so the sign is found where the
// parser will find it.
bool startsNegative(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    return *text == '-';
}

// The shared body of the conversions: parse is the strtol family member for Wide, fits says
// whether a parsed value (and whether the text began with a minus) is within Out's range.
template <typename Out, typename Wide, typename Fits>
VrResult parseNumber(const char* text, Out* out, vrint32 radix, Wide (*parse)(const char*, char**, int),
                     Fits fits) {
    // Radix 0, by which the strtol family guesses the base from a prefix, is refused too.
    if (radix < 2 || radix > 36)
        return VrResult(VrError::eBadParameter, "Radix %d in %s", radix,
                        VrStringLocation(__FILE__, __LINE__).c_str());
    if (out == NULL) return VR_STRING_LOCATED(VrError::eNullPointer, "NULL pointer in %s");
    const bool negative = startsNegative(text);
    char* end = NULL;
    // The strtol family sets errno on overflow but does not clear it on success, so an older
    // ERANGE would be mistaken for this call's.
    errno = 0;
    const Wide value = parse(text, &end, radix);
    // On overflow the parser returns the limit of Wide, which can look like a valid value; errno
    // is what tells the two apart. It is read at once, before another call can change it.
    const bool overflow = errno == ERANGE;
    // No digits were consumed. This failure sets *out to 0, unlike the range failure. Text after
    // the digits is not an error: "12ab" in radix 10 gives 12.
    if (end == text) {
        *out = 0;
        return VrResult(VrError::eBadFormat, "String \"%s\" not a number in %s", end,
                        VrStringLocation(__FILE__, __LINE__).c_str());
    }
    if (overflow || !fits(value, negative))
        return VrResult(VrError::eBadFormat, "String \"%s\" out of range in %s", text,
                        VrStringLocation(__FILE__, __LINE__).c_str());
    *out = static_cast<Out>(value);
    return VrResult(VrError::eNoError);
}

}  // namespace

VrResult VrString::toInt32(vrint32* out, vrint32 radix) const {
    // long may be wider than 32 bits, so "2147483648" can parse without ERANGE and has to be
    // refused by this range test.
    return parseNumber(_data, out, radix, strtol,
                       [](long value, bool) { return value >= INT32_MIN && value <= INT32_MAX; });
}

VrResult VrString::toUInt32(vruint32* out, vrint32 radix) const {
    // strtoul negates a leading minus in unsigned arithmetic; only "-0" stays in range.
    return parseNumber(_data, out, radix, strtoul, [](unsigned long value, bool negative) {
        // The range test alone is not enough: with a 64-bit unsigned long, "-18446744073709551615"
        // parses as 1. The minus sign shows that the value was negated.
        return value <= UINT32_MAX && !(negative && value != 0);
    });
}

VrResult VrString::toInt64(vrint64* out, vrint32 radix) const {
    // The parser's own ERANGE covers the range here, so there is nothing left for fits to refuse.
    return parseNumber(_data, out, radix, strtoll, [](long long, bool) { return true; });
}

// ---------------------------------------------------------------------------------------------
// Tokens

VrResult VrString::getNextToken(VrString& token, size_t& pos, const char* delimiters) const {
    // The token is emptied next, which would destroy the source if both were the same string.
    if (&token == this) return VR_STRING_LOCATED(VrError::eBadParameter, "Token is the source in %s");
    token._empty();
    size_t len = length();
    if (pos > len) return VR_STRING_LOCATED(VrError::eBadIndex, "Bounds check failed in %s");
    if (delimiters == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (delimiters[0] == '\0') return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (pos == len) return VrResult(VrError::eNotFound);
    size_t start = findFirstNotOf(delimiters, pos);
    // Only delimiters were left. pos stays where it was, so repeating the call gives the same
    // answer.
    if (start == npos) return VrResult(VrError::eNotFound);
    size_t end = findFirstOf(delimiters, start);
    pos = end == npos ? len : end;
    // A piece of a sensitive string is sensitive too, so the flag is copied before the bytes are.
    token._sensitive = _sensitive;
    return token._insert(_data + start, npos, pos - start);
}

VrResult VrString::tokenize(std::list<VrString>& out, const char* delimiters) const {
    // Checked here because the loop below treats any code but eNoError as the end of the tokens.
    if (delimiters == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (delimiters[0] == '\0') return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // One token object is reused, since getNextToken() empties it at each step. Tokens are
    // appended to out, and what the list held before is kept; a string made only of delimiters
    // adds nothing.
    VrString token;
    size_t pos = 0;
    while (getNextToken(token, pos, delimiters).getCode() == VrError::eNoError) out.push_back(token);
    return VrResult(VrError::eNoError);
}
