// UTF-8 / UTF-16 / 8-bit conversions and integer text. Nothing here fails on content: bytes that
// cannot be decoded become U+FFFD, and characters that do not fit are left out whole.
#include "VrTextCoding.h"

#include <cstring>
#include <cwchar>

#include "VrAssert.h"

namespace {

// As maxBytes it leaves the NUL as the only end of the text; as a destination size it asks for
// measuring instead of writing.
const size_t kNoLimit = static_cast<size_t>(-1);

// The bound is tested before the byte is read. A NUL is no continuation byte, so even with
// kNoLimit the decoder does not run past the end of a terminated text.
inline bool isContinuation(const char* text, size_t pos, size_t maxBytes) {
    if (pos >= maxBytes) return false;
    unsigned char c = static_cast<unsigned char>(text[pos]);
    return c >= 0x80 && c <= 0xBF;
}

// Any one of these makes a conversion return the needed size without touching dst, even if dst is
// not NULL.
inline bool measuringOnly(const void* dst, size_t dstSize) {
    return dst == NULL || dstSize == 0 || dstSize == kNoLimit;
}

// Wide values are UTF-16 units; the wchar_t of the platform is signed, so look at the bits.
inline vruint32 unitOf(wchar_t w) { return static_cast<vruint32>(w); }

inline bool isHighSurrogate(vruint32 u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(vruint32 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 size of the unit at src[i] (and whether it takes the next unit along).
size_t utf8SizeOfUnit(const wchar_t* src, size_t i, size_t& unitsTaken) {
    vruint32 u = unitOf(src[i]);
    unitsTaken = 1;
    if (u < 0x80) return 1;
    if (u < 0x800) return 2;
    // Reading src[i + 1] needs src[i] to be nonzero, as both callers ensure; the next unit is then
    // at worst the terminating NUL, which is no low surrogate.
    if (isHighSurrogate(u) && isLowSurrogate(unitOf(src[i + 1]))) {
        unitsTaken = 2;
        return 4;
    }
    // Values beyond the UTF-16 model: a code point up to U+10FFFF keeps its four-byte form,
    // anything else becomes U+FFFD.
    if (u > 0xFFFF && u <= 0x10FFFF) return 4;
    // Three bytes serve both the ordinary units from 0x800 to 0xFFFF and U+FFFD, which
    // wideToUtf8() writes for a lone surrogate or an impossible value.
    return 3;
}

// Produces the digits from the lowest up, appends the sign, then reverses the whole: -123 is built
// as "321-". That text takes 5 bytes with its NUL, but the index rule below asks for a size of 6.
// After eBadIndex the buffer may hold reversed digits without a NUL, so it must not be read as
// text.
template <typename Unsigned>
VrResultCode writeDigits(Unsigned magnitude, bool negative, char* buffer, size_t size, vruint32 radix) {
    if (buffer == NULL) return VrError::eBadParameter;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Every byte, the NUL included, must sit at an index i with i + 1 below size.
    size_t i = 0;
    // The test comes last so that 0 still produces one digit.
    do {
        if (i + 1 >= size) return VrError::eBadIndex;
        buffer[i++] = kDigits[magnitude % radix];
        magnitude /= radix;
    } while (magnitude != 0);
    if (negative) {
        if (i + 1 >= size) return VrError::eBadIndex;
        buffer[i++] = '-';
    }
    if (i + 1 >= size) return VrError::eBadIndex;
    buffer[i] = '\0';
    // At least one digit was written, so i - 1 cannot wrap.
    for (size_t a = 0, b = i - 1; a < b; ++a, --b) {
        char t = buffer[a];
        buffer[a] = buffer[b];
        buffer[b] = t;
    }
    return VrError::eNoError;
}

}  // namespace

// Decodes one character and moves pos past it. The bytes E2 82 AC give 0x02, then 0x82, then
// 0x20AC. When there is nothing to read it answers 0 and leaves pos alone; otherwise pos moves by
// at least one byte, even on malformed input, so loops that call it make progress.
vruint32 utf8DecodeChar(const char* text, size_t maxBytes, size_t& pos) {
    if (text == NULL || pos >= maxBytes) return 0;
    unsigned char b = static_cast<unsigned char>(text[pos++]);
    if (b < 0x80) return b;

    size_t wanted;
    vruint32 value;
    if (b <= 0xBF || b >= 0xFE) {
        // A stray continuation byte or a byte that never starts a character: swallow the run of
        // continuation bytes after it.
        while (isContinuation(text, pos, maxBytes)) ++pos;
        return kVrReplacementChar;
    } else if (b <= 0xDF) {
        wanted = 1;
        value = b & 0x1F;
    } else if (b <= 0xEF) {
        wanted = 2;
        value = b & 0x0F;
    } else if (b <= 0xF7) {
        wanted = 3;
        value = b & 0x07;
    } else if (b <= 0xFB) {
        wanted = 4;
        value = 0;
    } else {
        wanted = 5;
        value = 0;
    }

    for (size_t k = 0; k < wanted; ++k) {
        // pos stays on the byte that broke the sequence, which is then decoded on its own: E2 41
        // gives U+FFFD followed by "A".
        if (!isContinuation(text, pos, maxBytes)) return kVrReplacementChar;
        value = (value << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
        ++pos;
    }

    switch (wanted) {
    case 1:
        // Refuses overlong forms: C1 81 carries 0x41, which must be written as a single byte. Its
        // bytes are already consumed, so the sequence yields one U+FFFD, not two.
        return value < 0x80 ? kVrReplacementChar : value;
    case 2:
        // Besides overlong forms, this refuses surrogates, which belong to UTF-16 and are not
        // characters.
        if (value <= 0x7FF || (value >= 0xD800 && value <= 0xDFFF)) return kVrReplacementChar;
        return value;
    case 3:
        if (value < 0x10000 || value > 0x10FFFF) return kVrReplacementChar;
        return value;
    default:
        return kVrReplacementChar;  // five- and six-byte forms are never valid
    }
}

// Counts UTF-16 units, not characters, to match what utf8ToWide() writes: "a" followed by U+1F600
// counts 3, or 4 with the NUL. NULL gives 0 even when addNul is set.
size_t utf8CharCount(const char* text, size_t maxBytes, bool addNul) {
    if (text == NULL) return 0;
    size_t count = 0;
    size_t pos = 0;
    while (pos < maxBytes && text[pos] != '\0') {
        // Plain ASCII runs skip the decoder: most text is ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++count;
            ++pos;
            continue;
        }
        vruint32 cp = utf8DecodeChar(text, maxBytes, pos);
        count += cp >= 0x10000 ? 2 : 1;
    }
    return count + (addNul ? 1 : 0);
}

// The last byte of size is kept for a NUL, so the answer does not go beyond size - 1. An unchanged
// pos means that no further step is possible, either at the NUL or because the next character
// would end too late; a loop must stop on it.
size_t utf8NextCharOffset(const char* text, size_t pos, size_t size) {
    if (text == NULL || size == 0) return 0;
    if (pos >= size - 1) return size - 1;
    if (text[pos] == '\0') return pos;
    // The decoder moves a copy, so pos is still there to return if the step is refused.
    size_t next = pos;
    utf8DecodeChar(text, size, next);
    return next > size - 1 ? pos : next;
}

namespace {
// Steps over up to count characters; answers the offset and whether all were stepped over.
size_t stepChars(const char* text, size_t count, size_t size, bool& complete) {
    // Here a character counts as one whatever its width, unlike in utf8CharCount(). size must not
    // be 0, or size - 1 would wrap; both callers check that.
    size_t offset = 0;
    size_t stepped = 0;
    while (stepped < count) {
        if (text[offset] == '\0') break;
        size_t next = offset + 1;
        if (static_cast<unsigned char>(text[offset]) >= 0x80) {
            next = offset;
            utf8DecodeChar(text, size, next);
        }
        // A character that would end beyond size - 1 is left out whole, and offset stays at its
        // start.
        if (next > size - 1) break;
        offset = next;
        ++stepped;
    }
    complete = stepped == count;
    return offset;
}
}  // namespace

size_t utf8BytesForChars(const char* text, size_t count, size_t size) {
    if (text == NULL || count == 0 || size == 0) return 0;
    bool complete;
    return stepChars(text, count, size, complete);
}

size_t utf8BytesForCharsWithNul(const char* text, size_t count, size_t size) {
    if (text == NULL || count == 0 || size == 0) return 0;
    bool complete;
    size_t offset = stepChars(text, count, size, complete);
    // The NUL is counted only when the text stopped short of count: for "abc" and size 10, count 2
    // gives 2 and count 5 gives 4.
    if (complete) return offset;
    return offset + 1 < size ? offset + 1 : offset;
}

size_t utf8ToWide(wchar_t* dst, const char* src, size_t dstSize, bool addNul) {
    if (src == NULL) return 0;
    // When measuring, dstSize limits the source bytes examined: kNoLimit counts the whole text and
    // 0 counts none of it.
    if (measuringOnly(dst, dstSize)) return utf8CharCount(src, dstSize, addNul);

    // dstSize is at least 1 here, so setting a unit aside for the NUL cannot wrap.
    size_t room = dstSize - (addNul ? 1 : 0);
    size_t written = 0;
    size_t pos = 0;
    while (src[pos] != '\0') {
        vruint32 cp = utf8DecodeChar(src, kNoLimit, pos);
        if (cp >= 0x10000) {
            if (written + 2 > room) break;  // a pair is never split
            // U+1F600 becomes 0xF600, which splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            dst[written++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
            dst[written++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            if (written + 1 > room) break;
            dst[written++] = static_cast<wchar_t>(cp);
        }
    }
    if (addNul) dst[written++] = L'\0';
    return written;
}

size_t utf8LengthOfWide(const wchar_t* src, bool addNul) {
    if (src == NULL) return 0;
    size_t bytes = 0;
    size_t i = 0;
    while (src[i] != L'\0') {
        size_t taken;
        // The same size function drives wideToUtf8(), so a buffer of the measured size holds the
        // whole output.
        bytes += utf8SizeOfUnit(src, i, taken);
        i += taken;
    }
    return bytes + (addNul ? 1 : 0);
}

size_t wideToUtf8(char* dst, const wchar_t* src, size_t dstSize, bool addNul) {
    if (src == NULL) return 0;
    if (measuringOnly(dst, dstSize)) return utf8LengthOfWide(src, addNul);

    size_t nul = addNul ? 1 : 0;
    size_t written = 0;
    size_t i = 0;
    while (src[i] != L'\0') {
        size_t taken;
        size_t k = utf8SizeOfUnit(src, i, taken);
        // Conversion ends at the first character that does not fit together with the NUL; shorter
        // ones after it are not tried.
        if (written + k + nul > dstSize) break;
        vruint32 u = unitOf(src[i]);
        vruint32 v = u;
        // Joins the ten low bits of each half: 0xD83D and 0xDE00 give 0x1F600.
        if (taken == 2) v = 0x10000 + ((u & 0x3FF) << 10) + (unitOf(src[i + 1]) & 0x3FF);
        unsigned char* out = reinterpret_cast<unsigned char*>(dst + written);
        switch (k) {
        case 1:
            out[0] = static_cast<unsigned char>(v);
            break;
        case 2:
            out[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            break;
        case 4:
            out[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
            out[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            break;
        default:
            // A lone surrogate or a value outside Unicode: U+FFFD.
            if ((v >= 0xD800 && v <= 0xDFFF) || v > 0xFFFF) v = kVrReplacementChar;
            out[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            break;
        }
        written += k;
        i += taken;
    }
    // The size test in the loop reserved this byte, so the write stays within dstSize.
    if (addNul) dst[written++] = '\0';
    return written;
}

size_t narrowToWide(wchar_t* dst, const char* src, size_t dstSize, bool addNul) {
    if (src == NULL) return 0;
    size_t need = strlen(src) + (addNul ? 1 : 0);
    if (measuringOnly(dst, dstSize)) return need;
    size_t n = need < dstSize ? need : dstSize;
    // Going through unsigned char keeps 0xE9 as 0x00E9; a signed char would be extended to a
    // negative value.
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
    // On a cut, the NUL replaces the last unit copied: "abc" into 3 units gives "ab" and returns
    // 3.
    if (addNul && n > 0) dst[n - 1] = L'\0';
    return n;
}

size_t wideToNarrow(char* dst, const wchar_t* src, size_t dstSize, bool addNul) {
    if (src == NULL) return 0;
    size_t need = wcslen(src) + (addNul ? 1 : 0);
    if (measuringOnly(dst, dstSize)) return need;
    size_t n = need < dstSize ? need : dstSize;
    for (size_t i = 0; i < n; ++i) {
        vruint32 u = unitOf(src[i]);
        // Works unit by unit, so a surrogate pair becomes two question marks.
        dst[i] = u >= 256 ? '?' : static_cast<char>(u);
    }
    if (addNul && n > 0) dst[n - 1] = '\0';
    return n;
}

size_t strlenPlus(const char* text, bool addNul) {
    return text == NULL ? 0 : strlen(text) + (addNul ? 1 : 0);
}

size_t wcslenPlus(const wchar_t* text, bool addNul) {
    return text == NULL ? 0 : wcslen(text) + (addNul ? 1 : 0);
}

VrResultCode vr_itoa_s(vrint32 value, char* buffer, size_t size) {
    // The magnitude is taken in unsigned arithmetic so that the most negative value works.
    vruint32 magnitude = value < 0 ? 0u - static_cast<vruint32>(value) : static_cast<vruint32>(value);
    return writeDigits(magnitude, value < 0, buffer, size, 10);
}

VrResultCode vr_i64toa_s(vrint64 value, char* buffer, size_t size) {
    // For the most negative value this yields 9223372036854775808, which the signed type cannot
    // hold.
    vruint64 magnitude = value < 0 ? 0u - static_cast<vruint64>(value) : static_cast<vruint64>(value);
    return writeDigits(magnitude, value < 0, buffer, size, 10);
}

VrResultCode vr_ultoa_s(vruint32 value, char* buffer, size_t size, vrint32 radix) {
    // A radix above 36 would index past the digit table, and 0 would divide by zero.
    VR_REQUIRE(radix >= 2 && radix <= 36);
    return writeDigits(value, false, buffer, size, static_cast<vruint32>(radix));
}

VrResultCode vr_ui64toa_s(vruint64 value, char* buffer, size_t size, vrint32 radix) {
    VR_REQUIRE(radix >= 2 && radix <= 36);
    // The value is unsigned, so no sign is written: 255 in radix 16 gives "ff".
    return writeDigits(value, false, buffer, size, static_cast<vruint32>(radix));
}
