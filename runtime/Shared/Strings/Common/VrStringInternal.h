#pragma once
// Helpers shared by the VrString sources.
#include <cstddef>
#include "VrResult.h"

// Zeroes memory in a way the compiler may not drop.
void vrStringWipe(void* p, size_t n);

// The location text of a result made here: ", <file>:<line>".
struct VrStringLocation {
    VrStringLocation(const char* file, vrint32 line) { vrFormatLocation(text, NULL, file, line); }
    const char* c_str() const { return text.c_str(); }
    VrBoundedString text;
};

// A fresh result whose format ends in "%s" filled with this location.
#define VR_STRING_LOCATED(code, literal) VrResult((code), literal, VrStringLocation(__FILE__, __LINE__).c_str())
