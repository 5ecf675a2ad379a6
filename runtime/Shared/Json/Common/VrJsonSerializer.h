#pragma once
// Writes a VrJsonValue as compact JSON text: no white space, members in byte order of their
// keys, doubles with 17 significant digits.
#include "VrResult.h"

class VrJsonValue;
class VrString;
class VrUTF8String;

class VrJsonSerializer {
public:
    // 2035 for an empty handle; 2017 for a value that JSON cannot express (a not-a-number or
    // infinite double, nesting deeper than 512 levels). On failure out is unchanged.
    static VrResult serialize(const VrJsonValue& value, VrUTF8String& out);
    static VrResult serialize(const VrJsonValue& value, VrString& out);
};
