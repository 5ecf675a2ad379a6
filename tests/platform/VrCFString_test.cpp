// The platform string handle: creation checks UTF-8, lengths are UTF-16 units, copies are exact.
#include <gtest/gtest.h>

#include <cstring>

#include "VrCFString.h"

namespace {

TEST(VrCFString, CreateMeasureCopy) {
    // The bytes are 1 for "a", 2 for U+00E9 and 4 for the last character, 7 in all; in UTF-16
    // units that is 1 + 1 + 2 = 4.
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "a\xC3\xA9\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringGetLength(s), 4);  // a, U+00E9, a surrogate pair
    EXPECT_EQ(vrCFStringGetUTF8Length(s), 7u);
    // The bound is 3 bytes for a UTF-16 unit, 4 * 3 = 12. A surrogate pair needs 4 bytes for its
    // two units, so it stays below that.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
    char buffer[8];
    EXPECT_FALSE(CFStringGetCString(s, buffer, 7, kCFStringEncodingUTF8));  // no room for the NUL
    ASSERT_TRUE(CFStringGetCString(s, buffer, 8, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "a\xC3\xA9\xF0\x9F\x98\x80");
    CFRelease(s);
}

TEST(VrCFString, RefusesInvalidInput) {
    // In order: a byte UTF-8 never uses, an overlong NUL, the surrogate U+D800, U+110000 just past
    // the last code point, a sequence cut short, and a continuation byte with no lead.
    const char* bad[] = {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
    for (const char* b : bad) EXPECT_EQ(CFStringCreateWithCString(NULL, b, kCFStringEncodingUTF8), nullptr) << b;
    EXPECT_EQ(CFStringCreateWithCString(NULL, NULL, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(NULL, "a", 0), nullptr);
    EXPECT_EQ(CFStringCreateWithBytes(NULL, NULL, 1, kCFStringEncodingUTF8, false), nullptr);
    // An encoding that is not supported gives -1, which cannot be mistaken for a size.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(1, 0), -1);
}

TEST(VrCFString, BytesMayHoldNul) {
    const uint8_t bytes[] = {'a', 0, 'b'};
    CFStringRef s = CFStringCreateWithBytes(NULL, bytes, 3, kCFStringEncodingUTF8, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringGetLength(s), 3);
    // memcmp compares all three bytes; a string comparison would stop at the NUL in the middle.
    EXPECT_EQ(memcmp(vrCFStringGetUTF8(s), bytes, 3), 0);
    CFRelease(s);
}

TEST(VrCFString, RetainRelease) {
    CFStringRef s = CFStringCreateWithCString(NULL, "x", kCFStringEncodingUTF8);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);  // freed; the sanitizer build catches a leak or a double free

    CFStringRef e = vrCFStringEmpty();
    EXPECT_EQ(vrCFStringEmpty(), e);
    CFRelease(e);
    CFRelease(e);
    // Both references from the two calls above are given back, yet the shared empty string must
    // still be readable.
    EXPECT_EQ(CFStringGetLength(e), 0);
    EXPECT_STREQ(vrCFStringGetUTF8(e), "");
}

}  // namespace
