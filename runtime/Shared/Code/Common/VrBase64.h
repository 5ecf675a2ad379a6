#pragma once
// Base64 with the standard alphabet and "=" padding. Decoding is lenient: characters outside
// the alphabet are skipped and the first "=" ends the text.
#include <cstddef>
#include <cstdint>
#include "VrResult.h"

class VrString;
class VrMemBlock;

class VrBase64 {
public:
    // lineLength 0: one line. Otherwise rounded up to a multiple of 4, lines joined by "\r\n".
    static VrResult encode(VrString& out, const uint8_t* begin, const uint8_t* end, size_t lineLength);
    static VrResult encode(VrString& out, const void* data, size_t size, size_t lineLength);
    // 2005 when a single 6-bit value is left over (the bytes decoded so far stay in out).
    static VrResult decode(VrMemBlock& out, const char* begin, const char* end);
    static VrResult decode(VrMemBlock& out, const VrString& text);
};
