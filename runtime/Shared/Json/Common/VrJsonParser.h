#pragma once
// Reads JSON text (optionally behind a UTF-8 byte-order mark) into a VrJsonValue.
#include <cstddef>
#include "VrResult.h"

class VrJsonValue;

class VrJsonParser {
public:
    // The range [text, text + length) must hold exactly one value and white space; it need not
    // end with a zero byte. On failure (2017) out is unchanged.
    static VrResult parse(const char* text, size_t length, VrJsonValue& out);
};
