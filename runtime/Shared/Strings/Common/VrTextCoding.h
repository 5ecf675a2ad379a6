#pragma once
// Stateless text routines the string types build on: the UTF-8 decoder (invalid input becomes
// U+FFFD), UTF-8 <-> UTF-16 code units held in wide characters, 8-bit <-> wide, cutting UTF-8 at
// character boundaries, and integers written into a caller's buffer.
//
// A byte limit or size of npos (all ones) means no limit. addNul: the terminating NUL is written
// and counted. Conversions given a NULL destination or a size of 0 or npos write nothing and
// answer the size the source needs.
#include <cstddef>
#include <cwchar>
#include "VrResult.h"
#include "VrTypes.h"

const vruint32 kVrReplacementChar = 0xFFFD;

// Decodes the character at pos and moves pos past the bytes it consumed; bytes at maxBytes and
// beyond are never read (pos already at maxBytes: 0, pos unchanged).
vruint32 utf8DecodeChar(const char* text, size_t maxBytes, size_t& pos);
// UTF-16 units of the text (2 for a character above U+FFFF), plus 1 with addNul.
size_t utf8CharCount(const char* text, size_t maxBytes, bool addNul);
// Offset after the character at pos in a buffer of size bytes whose last byte is kept for the NUL.
size_t utf8NextCharOffset(const char* text, size_t pos, size_t size);
// Byte offset after the first count characters (stops at a NUL or before passing size - 1).
size_t utf8BytesForChars(const char* text, size_t count, size_t size);
size_t utf8BytesForCharsWithNul(const char* text, size_t count, size_t size);

size_t utf8ToWide(wchar_t* dst, const char* src, size_t dstSize, bool addNul);
size_t wideToUtf8(char* dst, const wchar_t* src, size_t dstSize, bool addNul);
size_t utf8LengthOfWide(const wchar_t* src, bool addNul);
size_t narrowToWide(wchar_t* dst, const char* src, size_t dstSize, bool addNul);
size_t wideToNarrow(char* dst, const wchar_t* src, size_t dstSize, bool addNul);
size_t strlenPlus(const char* text, bool addNul);
size_t wcslenPlus(const wchar_t* text, bool addNul);

// Integers as text. 2005 for a NULL buffer, 2016 when the text, its NUL and one spare byte do
// not fit. A radix outside 2 to 36 throws VrRequireException.
VrResultCode vr_itoa_s(vrint32 value, char* buffer, size_t size);
VrResultCode vr_i64toa_s(vrint64 value, char* buffer, size_t size);
VrResultCode vr_ultoa_s(vruint32 value, char* buffer, size_t size, vrint32 radix);
VrResultCode vr_ui64toa_s(vruint64 value, char* buffer, size_t size, vrint32 radix);
