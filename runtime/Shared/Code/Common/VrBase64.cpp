// Base64 encoder and lenient decoder.
#include "VrBase64.h"

#include "VrMemBlock.h"
#include "VrString.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Values of the characters from "(" (0x28) to 0x7F; 255 for characters that are skipped.
const uint8_t kFirstDecoded = 0x28;
// Indexed by character minus 0x28, so '+' (0x2B) is entry 3 with value 62 and 'A' (0x41) is entry
// 25 with value 0.
struct DecodeTable {
    uint8_t values[0x80 - kFirstDecoded];
    DecodeTable() {
        for (size_t i = 0; i < sizeof(values); ++i) values[i] = 255;
        for (uint8_t v = 0; v < 64; ++v) values[static_cast<uint8_t>(kAlphabet[v]) - kFirstDecoded] = v;
    }
};
const DecodeTable kDecodeTable;
}  // namespace

VrResult VrBase64::encode(VrString& out, const uint8_t* begin, const uint8_t* end, size_t lineLength) {
    if (!begin) return VR_RESULT_NEW(VrError::eNullPointer);
    if (begin > end) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    out.clear();
    size_t size = static_cast<size_t>(end - begin);
    if (size == 0) return VrResult(VrError::eNoError);
    // Keeps the size calculations below, line breaks included, from overflowing.
    if (size > SIZE_MAX / 4) return VR_RESULT_NEW(VrError::eNoMemory);

    size_t n = (size + 2) / 3 * 4;
    size_t line = 0;
    if (lineLength) {
        // Rounds up to a multiple of 4 so that a break never splits a group: 70 becomes 72. Near
        // SIZE_MAX the addition would wrap to 0 and the division below would fail.
        line = (lineLength > SIZE_MAX - 3) ? (SIZE_MAX & ~static_cast<size_t>(3))
                                            : ((lineLength + 3) & ~static_cast<size_t>(3));
        // An upper bound: 144 characters in lines of 72 reserve 4 bytes for breaks but use 2, as
        // none follows the last line.
        n += n / line * 2;
    }
    // The whole text is written into a buffer reserved once.
    char* buffer = out.getWritableBuffer(n + 1);
    if (!buffer || out.getCapacity() < n + 1) {
        if (buffer) out.releaseBuffer(0);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    size_t o = 0;
    size_t column = 0;
    const uint8_t* p = begin;
    while (end - p >= 3) {
        uint8_t b0 = p[0], b1 = p[1], b2 = p[2];
        p += 3;
        buffer[o++] = kAlphabet[b0 >> 2];
        buffer[o++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        buffer[o++] = kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        buffer[o++] = kAlphabet[b2 & 0x3F];
        if (line) {
            column += 4;
            // The test on p leaves out a break after the final group, while leftover bytes still
            // get one before them.
            if (column >= line && p < end) {
                buffer[o++] = '\r';
                buffer[o++] = '\n';
                column = 0;
            }
        }
    }
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==",
    // "Ma" becomes "TWE=".
    size_t left = static_cast<size_t>(end - p);
    if (left == 1) {
        buffer[o++] = kAlphabet[p[0] >> 2];
        buffer[o++] = kAlphabet[(p[0] & 0x03) << 4];
        buffer[o++] = '=';
        buffer[o++] = '=';
    } else if (left == 2) {
        buffer[o++] = kAlphabet[p[0] >> 2];
        buffer[o++] = kAlphabet[((p[0] & 0x03) << 4) | (p[1] >> 4)];
        buffer[o++] = kAlphabet[(p[1] & 0x0F) << 2];
        buffer[o++] = '=';
    }
    buffer[o] = '\0';
    // Sets the length to what was written, which can be less than was reserved.
    out.releaseBuffer(o);
    return VrResult(VrError::eNoError);
}

// Adds the size only to a non-NULL pointer; NULL goes on as it is and is answered with
// eNullPointer, even for size 0.
VrResult VrBase64::encode(VrString& out, const void* data, size_t size, size_t lineLength) {
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    return encode(out, begin, begin ? begin + size : begin, lineLength);
}

// Skips characters outside the alphabet, line breaks among them, and stops at the first '='.
VrResult VrBase64::decode(VrMemBlock& out, const char* begin, const char* end) {
    if (!begin) return VR_RESULT_NEW(VrError::eNullPointer);
    if (begin > end) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    size_t length = static_cast<size_t>(end - begin);
    // Room for the case that every character counts: 7 characters reserve 6 bytes and yield at
    // most 5. The final resize trims the rest.
    VrResultCode code = out.resize(length / 4 * 3 + (length % 4 ? 3 : 0));
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);

    uint8_t* data = out.getData();
    size_t written = 0;
    uint8_t group[4];
    size_t count = 0;
    for (const char* p = begin; p < end; ++p) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (c == '=') break;
        // Must come before the lookup, as such characters would index outside the table.
        if (c < kFirstDecoded || c >= 0x80) continue;
        uint8_t v = kDecodeTable.values[c - kFirstDecoded];
        if (v == 255) continue;
        group[count++] = v;
        if (count == 4) {
            data[written++] = static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4));
            data[written++] = static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2));
            data[written++] = static_cast<uint8_t>((group[2] << 6) | group[3]);
            count = 0;
        }
    }
    // Padding is not required: 2 characters left over give one byte and 3 give two, so "TQ"
    // decodes to "M".
    if (count >= 2) data[written++] = static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4));
    if (count == 3) data[written++] = static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2));

    code = out.resize(written);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    // A single leftover character holds 6 bits, too few for a byte. The groups before it stay in
    // out: "TWFuT" leaves "Man" there along with the error.
    if (count == 1) return VrResult(VrError::eBadParameter);
    return VrResult(VrError::eNoError);
}

VrResult VrBase64::decode(VrMemBlock& out, const VrString& text) {
    return decode(out, text.c_str(), text.c_str() + text.length());
}
