#pragma once
// 8-bit text with one character per byte: the protocol text of the network layers.
#include "VrNarrowString.h"

class VrAsciiString : public VrNarrowStringTemplate<VrAsciiString> {
public:
    VrAsciiString() {}
    // At most n bytes of text (up to its NUL); NULL gives the empty string (logged).
    VrAsciiString(const char* text, size_t n = npos);
    VrAsciiString(const VrAsciiString& other);
    VrAsciiString(VrAsciiString&& other) noexcept = default;

    size_t countChars(const char* data, size_t bytes) const override;
    void countBytes(VrResult& out, const char* text, size_t maxChars, size_t& bytes,
                    bool addNul) const override;
    VrResult setNumBytesAllocated(size_t size, char fill) override;
    // Each unit becomes one byte; values of 256 and above become "?".
    VrResult assignWide(const wchar_t* text) override;

    using VrNarrowStringBase::assign;
    using VrNarrowStringTemplate<VrAsciiString>::operator=;
    VrAsciiString& operator=(const VrAsciiString& other) = default;
    VrAsciiString& operator=(VrAsciiString&& other) noexcept = default;

    // strncasecmp over n bytes (strcasecmp for npos).
    VrResult compareIgnoreCase(const char* other, size_t n = npos) const;
    VrAsciiString substr(size_t start, size_t count = npos) const;
    // Searches answer npos when absent; bad arguments are logged and answer npos.
    size_t find(const char* needle, size_t start = 0) const;
    size_t findFirstOf(const char* set, size_t start = 0) const;
    size_t findFirstNotOf(const char* set, size_t start = 0) const;
    // Bounded formatting into a buffer of maxLength + 1 bytes (npos: the current buffer);
    // a cut text answers VrStatus::eTruncated.
    VrResult format(size_t maxLength, const char* format, ...) VR_PRINTF_FORMAT(3, 4);
    VrResult toInt32(vrint32* out, vrint32 radix = 10) const;
};
