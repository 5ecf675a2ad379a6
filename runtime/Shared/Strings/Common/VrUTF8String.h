#pragma once
// UTF-8 text counted in UTF-16 code units; cuts never split a character.
#include "VrNarrowString.h"

class VrUTF8String : public VrNarrowStringTemplate<VrUTF8String> {
public:
    VrUTF8String() {}
    // At most maxChars characters within at most maxBytes bytes (npos: no limit).
    VrUTF8String(const char* text, size_t maxChars = npos, size_t maxBytes = npos);
    VrUTF8String(const VrUTF8String& other);
    VrUTF8String(VrUTF8String&& other) noexcept = default;

    size_t countChars(const char* data, size_t bytes) const override;
    void countBytes(VrResult& out, const char* text, size_t maxChars, size_t& bytes,
                    bool addNul) const override;
    VrResult setNumBytesAllocated(size_t size, char fill) override;
    // UTF-16 units encoded as UTF-8.
    VrResult assignWide(const wchar_t* text) override;

    using VrNarrowStringBase::assign;
    using VrNarrowStringTemplate<VrUTF8String>::operator=;
    VrUTF8String& operator=(const VrUTF8String& other) = default;
    VrUTF8String& operator=(VrUTF8String&& other) noexcept = default;
};
