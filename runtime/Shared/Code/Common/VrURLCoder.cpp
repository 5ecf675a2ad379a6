// Percent-encoding and decoding.
#include "VrURLCoder.h"

#include "VrMemBlock.h"
#include "VrString.h"
#include "VrUTF8String.h"

namespace {
const char kHexDigits[] = "0123456789abcdef";

// One entry per ASCII code: the code itself when it is written as it is, else "%".
struct EscapeTable {
    char entries[128];
    EscapeTable() {
        for (int c = 0; c < 128; ++c) {
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            for (const char* m = "!'()*-._"; *m; ++m) plain = plain || c == *m;
            // A literal '%' is not in the plain set, so its entry is "%" too and it is written as
            // "%25".
            entries[c] = plain ? static_cast<char>(c) : '%';
        }
    }
};
const EscapeTable kEscapeTable;

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

// Encodes byte by byte from the UTF-8 copy, so one character can give several groups: U+00E9 is
// the bytes C3 A9 and becomes "%c3%a9".
VrResult VrURLCoder::encode(VrString& out, const VrString& in, bool spaceAsPlus) {
    // Working copy: in and out may be the same string.
    VrUTF8String text;
    VrResult r = text.assign(in);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (text.isSensitive()) out.setSensitive(true);

    out.clear();
    size_t size = text.getNumBytesUsed();
    if (size == 0) return VrResult(VrError::eNoError);
    // Each byte grows to at most three characters plus one NUL for the text; this bound keeps size
    // * 3 + 1 from overflowing.
    if (size > (SIZE_MAX - 1) / 3) return VR_RESULT_NEW(VrError::eNoMemory);
    char* buffer = out.getWritableBuffer(size * 3 + 1);
    if (!buffer || out.getCapacity() < size * 3 + 1) {
        if (buffer) out.releaseBuffer(0);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    size_t o = 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned char b = p[i];
        char e = b < 0x80 ? kEscapeTable.entries[b] : '%';
        if (b == ' ' && spaceAsPlus) {
            buffer[o++] = '+';
        } else if (e != '%') {
            buffer[o++] = e;
        } else {
            buffer[o++] = '%';
            // High nibble first: '/' is 0x2F, giving '2' and then 'f'.
            buffer[o++] = kHexDigits[b >> 4];
            buffer[o++] = kHexDigits[b & 0x0F];
        }
    }
    buffer[o] = '\0';
    out.releaseBuffer(o);
    return VrResult(VrError::eNoError);
}

// Decodes into a separate block, so in and out may be the same string. Each round writes one byte
// for one or three read, so size + 1 bytes always suffice.
VrResult VrURLCoder::decode(VrString& out, const VrString& in) {
    size_t size = in.length();
    VrMemBlock decoded;
    decoded.setSensitive(in.isSensitive());
    VrResultCode code = decoded.resize(size + 1);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.c_str());
    char* d = reinterpret_cast<char*>(decoded.getData());
    size_t o = 0;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = p[i];
        if (c == '+') {
            d[o++] = ' ';
        } else if (c == '%' && size - i > 2 && hexValue(p[i + 1]) >= 0 && hexValue(p[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". The size - i > 2 test keeps both digits inside the
            // input: "%4" at the end is copied as it stands.
            d[o++] = static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2]));
            i += 2;
        } else {
            d[o++] = static_cast<char>(c);
        }
    }
    d[o] = '\0';
    // Marked before the assignment, so out is already sensitive when the decoded text reaches it.
    if (in.isSensitive()) out.setSensitive(true);
    return out.assign(d);
}
