/*
 * Converts text between UTF-8 and UTF-16LE bytes and upper-cases UTF-16LE in place. Code units are
 * split and joined byte by byte, so the host's byte order and alignment play no part. Upper-casing
 * works on the UTF-16LE form, so text goes through ntlmToUtf16le before ntlmUpperCaseUtf16le. The
 * one shared state is the case-mapping locale, which the process makes on first use.
 */
#include "VrNtlmUtils.h"

#include <locale.h>
#include <wctype.h>

#include <new>

#include "VrAssert.h"

namespace wexcrypto {
namespace {

// A locale whose character type carries Unicode case mappings, made once and kept for the
// process; NULL when the system has none, leaving ASCII mapping only.
locale_t unicodeLocale() {
    // Initialised by the first call, while concurrent first calls wait. newlocale makes a separate
    // object, so the process's own locale setting stays as it is.
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        return l;
    }();
    return locale;
}

vruint32 upperUnit(vruint32 unit) {
    // Half of a surrogate pair has no case mapping of its own, so characters beyond U+FFFF pass
    // through unchanged.
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    locale_t l = unicodeLocale();
    // With the locale, U+00E9 becomes U+00C9; with the ASCII fallback it stays U+00E9.
    vruint32 upper = l != (locale_t)0 ? static_cast<vruint32>(towupper_l(static_cast<wint_t>(unit), l))
                                      : (unit >= 'a' && unit <= 'z' ? unit - 0x20 : unit);
    // A unit maps to a unit: a mapping out of the 16-bit range is not taken.
    return upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF) ? upper : unit;
}

// Writes one to four bytes at n and moves n past them, with no bounds check: the caller sizes the
// buffer. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(vruint32 cp, char* buffer, size_t& n) {
    if (cp < 0x80) {
        buffer[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        buffer[n++] = static_cast<char>(0xC0 | (cp >> 6));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        buffer[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        buffer[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

VrResult ntlmToUtf16le(const VrString& text, VrMemBlock& out) {
    size_t units = 0;
    (void)text.toWide(NULL, 0, &units);  // measures, NUL included
    VrMemBlock scratch;
    // The wide copy may hold a password, so it is marked whatever text says, and before any
    // character is written.
    scratch.setSensitive(true);
    VrResultCode code = scratch.resize(units * sizeof(wchar_t));
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    wchar_t* wide = reinterpret_cast<wchar_t*>(scratch.getData());
    size_t written = 0;
    VrResult r = text.toWide(wide, units, &written);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // written counts the terminator, which must not reach the message or hash: "abc" gives written
    // 4, count 3 and 6 bytes.
    const size_t count = written > 0 ? written - 1 : 0;
    if (text.isSensitive()) out.setSensitive(true);
    code = out.resize(count * 2);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    uint8_t* p = out.getData();
    for (size_t i = 0; i < count; ++i) {
        const vruint32 unit = static_cast<vruint32>(wide[i]);
        p[2 * i] = static_cast<uint8_t>(unit & 0xFF);
        p[2 * i + 1] = static_cast<uint8_t>((unit >> 8) & 0xFF);
    }
    return VrResult(VrError::eNoError);
}

VrResult ntlmFromUtf16le(const uint8_t* bytes, vruint32 cbInput, VrString& out) {
    VR_CHECK_PARAM(cbInput % 2 == 0);
    VR_CHECK_PARAM(bytes != NULL || cbInput == 0);
    // Refused parameters leave out untouched; from here on its old text is gone even when a later
    // step fails.
    out.clear();
    const size_t units = cbInput / 2;
    // At most three UTF-8 bytes per unit (a pair of units gives four).
    char* text = new (std::nothrow) char[units * 3 + 1];
    if (text == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
    size_t n = 0;
    for (size_t i = 0; i < units; ++i) {
        vruint32 unit = bytes[2 * i] | (static_cast<vruint32>(bytes[2 * i + 1]) << 8);
        vruint32 cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            vruint32 next = bytes[2 * i + 2] | (static_cast<vruint32>(bytes[2 * i + 3]) << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra step of i keeps the low half from being read again as unpaired.
                cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        // A zero unit cannot live inside the text; it is left out.
        if (cp != 0) appendUtf8(cp, text, n);
    }
    // The buffer has no terminator, so the length n goes along; the buffer is freed before the
    // result is tested, which covers both outcomes.
    VrResult r = out.assign(text, n);
    delete[] text;
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

void ntlmUpperCaseUtf16le(VrMemBlock& utf16le) {
    uint8_t* p = utf16le.getData();
    // The division rounds down, so an odd last byte is left as it is.
    const size_t units = utf16le.getSize() / 2;
    for (size_t i = 0; i < units; ++i) {
        vruint32 unit = p[2 * i] | (static_cast<vruint32>(p[2 * i + 1]) << 8);
        vruint32 upper = upperUnit(unit);
        p[2 * i] = static_cast<uint8_t>(upper & 0xFF);
        p[2 * i + 1] = static_cast<uint8_t>(upper >> 8);
    }
}

}  // namespace wexcrypto
