#pragma once
// Helpers shared by the VrString sources.
#include <cstddef>
#include <cstdint>
#include "VrResult.h"

// Whether [p, p + n] touches the buffer [buffer, buffer + capacity); compared as addresses since
// the two need not belong to one object.
inline bool vrStringOverlaps(const char* p, size_t n, const char* buffer, size_t capacity) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(buffer);
    return a + n >= b && a < b + capacity;
}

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
