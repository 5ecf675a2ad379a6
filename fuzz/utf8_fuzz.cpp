// UTF-8 decoder and UTF-8 <-> UTF-16 conversion on arbitrary bytes. Checks that decoding always
// moves forward within the limit, that measuring and writing agree, that the UTF-16 form of any
// input survives a trip through UTF-8 unchanged, that VrString's wide conversions give the same
// answers, and that its cut copies never split a character or pass the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VrString.h"
#include "VrTextCoding.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);

    // Bounded decoding over the raw bytes (NULs included).
    size_t units = 0;
    bool sawNul = false;
    for (size_t pos = 0; pos < size;) {
        size_t before = pos;
        vruint32 cp = utf8DecodeChar(bytes, size, pos);
        FUZZ_CHECK(pos > before && pos <= size);
        FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        sawNul = sawNul || cp == 0;
        if (!sawNul) units += cp >= 0x10000 ? 2 : 1;
    }
    FUZZ_CHECK(units == utf8CharCount(bytes, size, false));

    // NUL-terminated text from here on.
    std::string text(bytes, size);
    text = text.c_str();
    size_t need = utf8ToWide(NULL, text.c_str(), static_cast<size_t>(-1), true);
    FUZZ_CHECK(need == utf8CharCount(text.c_str(), static_cast<size_t>(-1), true));
    std::vector<wchar_t> wide(need);
    FUZZ_CHECK(utf8ToWide(wide.data(), text.c_str(), need, true) == need);
    FUZZ_CHECK(wide[need - 1] == L'\0');

    size_t utf8Need = wideToUtf8(NULL, wide.data(), 0, true);
    std::vector<char> utf8(utf8Need);
    FUZZ_CHECK(wideToUtf8(utf8.data(), wide.data(), utf8Need, true) == utf8Need);
    FUZZ_CHECK(utf8[utf8Need - 1] == '\0');
    // The cleaned text is valid UTF-8, so a second trip gives the same units.
    std::vector<wchar_t> again(need);
    FUZZ_CHECK(utf8ToWide(again.data(), utf8.data(), need, true) == need);
    FUZZ_CHECK(memcmp(again.data(), wide.data(), need * sizeof(wchar_t)) == 0);

    // Short destinations: never more than asked, never a split pair.
    if (size > 0) {
        size_t small = data[0] % (need + 1);
        if (small > 0) {
            std::vector<wchar_t> part(small);
            size_t n = utf8ToWide(part.data(), text.c_str(), small, true);
            FUZZ_CHECK(n >= 1 && n <= small && part[n - 1] == L'\0');
            if (n >= 2) FUZZ_CHECK(!(part[n - 2] >= 0xD800 && part[n - 2] <= 0xDBFF));
        }
    }

    // VrString's wide conversions agree with the routines.
    VrString s(text.c_str());
    size_t count = 0;
    FUZZ_CHECK(s.toWide(NULL, 0, &count).getCode() == VrError::eNoMemory && count == need);
    std::vector<wchar_t> viaString(need);
    FUZZ_CHECK(s.toWide(viaString.data(), need, &count).getCode() == VrError::eNoError && count == need);
    FUZZ_CHECK(memcmp(viaString.data(), wide.data(), need * sizeof(wchar_t)) == 0);
    VrString back;
    FUZZ_CHECK(back.assignWide(wide.data()).getCode() == VrError::eNoError);
    FUZZ_CHECK(back.length() + 1 == utf8Need && memcmp(back.c_str(), utf8.data(), utf8Need) == 0);

    // VrString copies cut at character boundaries.
    for (size_t cut = 1; cut <= 8 && cut <= s.length() + 1; ++cut) {
        std::vector<char> buffer(cut + 1, '#');
        FUZZ_CHECK(s.truncateToBuffer(buffer.data(), cut, &count, true).getCode() == VrError::eNoError);
        FUZZ_CHECK(count >= 1 && count <= cut && buffer[count - 1] == '\0' && buffer[cut] == '#');
        FUZZ_CHECK(memcmp(buffer.data(), s.c_str(), count - 1) == 0);
        if (count - 1 < s.length()) {
            // The next byte of the text starts a character, never continues one.
            size_t pos = 0;
            while (pos < count - 1) utf8DecodeChar(s.c_str(), s.length(), pos);
            FUZZ_CHECK(pos == count - 1);
        }
    }
    return 0;
}
