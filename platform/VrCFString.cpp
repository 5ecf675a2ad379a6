// Immutable, reference-counted UTF-8 string handle for Linux.
#include "VrCFString.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>

// Keeps each string as one heap object with its checked UTF-8 bytes, its length in UTF-16 units
// and an atomic reference count. Both creation functions end in create, which admits only strict
// UTF-8, so the readers hand out or copy the bytes without checking them again. After creation
// only the count changes, so threads that each hold a reference may read the same string. The
// caller owns the one reference a creation returns, and CFRelease deletes the object when the last
// one is given back.
struct VrCFStringObject {
    std::atomic<long> refs;
    bool constant;
    CFIndex utf16Length;
    std::string bytes;
};

namespace {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF); counts the
// UTF-16 units on the way.
bool validUtf8(const uint8_t* p, size_t n, CFIndex& units) {
    units = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        size_t more;
        uint32_t v;
        if (b < 0x80) {
            more = 0;
            v = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at
            // C2.
            more = 1;
            v = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            v = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            v = b & 0x07;
        } else {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap; a text ending in E2 82 needs two more
        // bytes, has one, and is refused before the read.
        if (n - i - 1 < more) return false;
        for (size_t k = 1; k <= more; ++k) {
            uint8_t c = p[i + k];
            if ((c & 0xC0) != 0x80) return false;
            v = (v << 6) | (c & 0x3F);
        }
        // E0 80 80 decodes to 0, an overlong form; ED A0 80 decodes to 0xD800, a surrogate.
        if ((more == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
            (more == 3 && (v < 0x10000 || v > 0x10FFFF)))
            return false;
        units += v >= 0x10000 ? 2 : 1;
        i += more + 1;
    }
    return true;
}

CFStringRef create(const uint8_t* bytes, size_t n) {
    CFIndex units;
    if (!validUtf8(bytes, n, units)) return nullptr;
    VrCFStringObject* s = new (std::nothrow) VrCFStringObject();
    if (s == nullptr) return nullptr;
    s->refs = 1;
    s->constant = false;
    s->utf16Length = units;
    s->bytes.assign(reinterpret_cast<const char*>(bytes), n);
    return s;
}

}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
    return create(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex count,
                                    CFStringEncoding encoding, bool) {
    if (count < 0 || (bytes == nullptr && count > 0) || encoding != kCFStringEncodingUTF8) return nullptr;
    // NULL with a count of 0 makes an empty string; this byte only lends a valid address and is
    // never read.
    static const uint8_t kNone = 0;
    return create(bytes != nullptr ? bytes : &kNone, static_cast<size_t>(count));
}

CFIndex CFStringGetLength(CFStringRef s) { return s == nullptr ? 0 : s->utf16Length; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // Three bytes cover every UTF-16 unit (a surrogate pair takes four bytes for two units).
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > LONG_MAX / 3) return -1;
    return length * 3;
}

bool CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (s == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8 || bufferSize <= 0) return false;
    size_t n = s->bytes.size();
    // The NUL needs a byte too: five bytes of text fit a buffer of 6, not of 5.
    if (n >= static_cast<size_t>(bufferSize)) return false;
    memcpy(buffer, s->bytes.data(), n);
    buffer[n] = '\0';
    return true;
}

// The pointer belongs to the string and holds only as long as the caller's reference.
const char* vrCFStringGetUTF8(CFStringRef s) { return s == nullptr ? "" : s->bytes.c_str(); }

size_t vrCFStringGetUTF8Length(CFStringRef s) { return s == nullptr ? 0 : s->bytes.size(); }

CFStringRef vrCFStringEmpty() {
    static VrCFStringObject* empty = [] {
        VrCFStringObject* s = new VrCFStringObject();
        s->refs = 1;
        s->constant = true;
        s->utf16Length = 0;
        return s;
    }();
    return empty;
}

CFStringRef CFRetain(CFStringRef s) {
    if (s != nullptr && !s->constant) const_cast<VrCFStringObject*>(s)->refs.fetch_add(1);
    return s;
}

void CFRelease(CFStringRef s) {
    if (s == nullptr || s->constant) return;
    VrCFStringObject* m = const_cast<VrCFStringObject*>(s);
    // fetch_sub returns the count before the decrement, so just one thread sees 1 and deletes.
    if (m->refs.fetch_sub(1) == 1) delete m;
}

CFIndex CFGetRetainCount(CFStringRef s) { return s == nullptr ? 0 : s->refs.load(); }
