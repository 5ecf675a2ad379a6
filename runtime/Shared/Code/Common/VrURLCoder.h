#pragma once
// Percent-encoding of UTF-8 text for URLs and query strings. Letters, digits and ! ' ( ) * - . _
// pass unchanged; every other byte, "~" included, becomes "%" and two lower-case hex digits.
#include "VrResult.h"

class VrString;

class VrURLCoder {
public:
    // spaceAsPlus: a blank becomes "+" instead of "%20".
    static VrResult encode(VrString& out, const VrString& in, bool spaceAsPlus);
    // "+" becomes a blank and "%hh" its byte; a "%" without two hex digits after it stays as
    // it is. A decoded NUL ends the text.
    static VrResult decode(VrString& out, const VrString& in);
};
