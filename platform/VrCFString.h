#pragma once
// Linux stand-in for the platform string handle that the runtime converts to and from: an
// immutable, reference-counted string holding valid UTF-8. Only what the runtime needs: create
// from bytes or a C text, measure, copy out as UTF-8, retain and release.
#include <cstddef>
#include <cstdint>

struct VrCFStringObject;
struct VrCFAllocatorObject;
typedef const VrCFStringObject* CFStringRef;
typedef const VrCFAllocatorObject* CFAllocatorRef;  // only the default (NULL) allocator exists
typedef long CFIndex;
typedef uint32_t CFStringEncoding;

// The one encoding the stand-in speaks.
const CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
const CFAllocatorRef kCFAllocatorDefault = nullptr;

// NULL when the bytes are not valid UTF-8, the encoding is not UTF-8 or text is NULL.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex count,
                                    CFStringEncoding encoding, bool externalRepresentation);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef s);
// Largest number of bytes that `length` UTF-16 units can take in the encoding (-1: unknown encoding).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a NUL into buffer; false (buffer untouched) when it does not fit.
bool CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The UTF-8 bytes and their count, without copying (stand-in helpers, no platform counterpart).
const char* vrCFStringGetUTF8(CFStringRef s);
size_t vrCFStringGetUTF8Length(CFStringRef s);

// The constant empty string; retain and release do nothing on it.
CFStringRef vrCFStringEmpty();
// Retain and release of string handles; release frees the string at the last reference.
CFStringRef CFRetain(CFStringRef s);
void CFRelease(CFStringRef s);
// Reference count, for tests (0 for NULL).
CFIndex CFGetRetainCount(CFStringRef s);
