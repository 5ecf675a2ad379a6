/*
 * Checks VrTime::parseHttpDate against the RFC 1123, RFC 850 and asctime date layouts and many
 * near misses. Each case starts from a sentinel in the output, so a success must overwrite it and
 * a failure must leave it alone. Failures are told apart by result code and by the start of the
 * message, which names the field that was refused. The last tests separate three other failures:
 * an empty field, a missing token and a text that is too long.
 */
#include "VrHttpDate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VrString.h"

namespace {

// Differs from every expected time in the accepted table, so a parser that returned success
// without storing a value would be caught.
const vruint64 kUnchanged = 12345;

TEST(VrHttpDate, AcceptedForms) {
    struct Case {
        const char* text;
        vruint64 seconds;
    };
    // Most rows are the same instant, 784111777, in another spelling. Leaving out the seconds
    // gives 37 less, 784111740. 8:9:7 is 40 minutes 30 seconds earlier, so 2430 less, 784109347.
    // The 16th is ten days later, 864000 more. Two-digit years turn over between 69 (2069) and 70
    // (1970), and a day past the end of a shorter month rolls over instead of failing.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"06-Nov-94 08:49:37 GMT", 784111777},
        {"Nov  6 08:49:37 1994", 784111777},
        {"SUN, 06 NOV 1994 08:49:37 gmt", 784111777},
        {"sUnDaY, 06-nOv-94 08:49:37 GmT", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777},
        {"Sun,06 Nov 1994\t08:49:37 UTC", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UTC+0", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UTC+00", 784111777},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},       // the weekday is not checked
        {"06 Nov 1994 08:49 GMT", 784111740},                // no seconds
        {"Sun Nov  6 08:49 1994", 784111740},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 784111777},     // RFC 850 layout, four-digit year
        {"Sun, 6 Nov 1994 8:9:7 GMT", 784109347},            // one-digit fields
        {"Wed Nov 16 08:49:37 1994", 784975777},             // asctime, two-digit day
        {"Sun Nov  6 08:49:37 94", 784111777},               // asctime, two-digit year
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"01-Jan-70 00:00:00 GMT", 0},                       // 70 is 1970
        {"01-Jan-69 00:00:00 GMT", 3124224000ULL},           // 69 is 2069
        {"31 Dec 1969 23:59:59 GMT", 0},                     // before 1970: 0
        {"01 Jan 0001 00:00:00 GMT", 0},
        {"31 Apr 2021 00:00:00 GMT", 1619827200},            // rolls into 1 May
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799ULL},
    };
    for (const Case& c : cases) {
        vruint64 seconds = kUnchanged;
        VrResult r = VrTime::parseHttpDate(VrString(c.text), seconds);
        EXPECT_EQ(VrError::eNoError, r.getCode()) << c.text << ": " << r.getMessage();
        EXPECT_EQ(c.seconds, seconds) << c.text;
    }
}

TEST(VrHttpDate, Rejections) {
    struct Case {
        const char* text;
        VrResultCode code;
        // Only the fixed part is listed; the loop adds the source file name that follows it.
        const char* message;  // the text before " at "
    };
    // Each row spoils one part of a date, and the message shows which check caught it. Text left
    // over joins the last field: "1994 GMT" is too long for an asctime year, and "37:00" too long
    // for seconds. In "06-Nov-94-1" the year "94-1" has four characters, so it passes the length
    // check and fails on the digits. Second 60 is refused, so leap seconds are not accepted.
    const Case cases[] = {
        {"Sun, 00 Nov 1994 08:49:37 GMT", VrError::eBadFormat, "Invalid day field"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", VrError::eBadFormat, "Invalid day field"},
        {"Sun, 006 Nov 1994 08:49:37 GMT", VrError::eBadFormat, "Day field too long"},
        {"Sun, 0x Nov 1994 08:49:37 GMT", VrError::eBadFormat, "Non-digit encountered in day field"},
        {"Sun Nov x 08:49:37 1994", VrError::eBadFormat, "Non-digit encountered in day field"},
        {"Sun, 06 Nou 1994 08:49:37 GMT", VrError::eBadFormat, "Invalid month field"},
        {"Sun, 06 Nov 994 08:49:37 GMT", VrError::eBadFormat, "Year field not 2 or 4 characters long"},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", VrError::eBadFormat, "Non-digit encountered in year field"},
        {"Sun, 06 Nov 1994 008:49:37 GMT", VrError::eBadFormat, "Hour field too long"},
        {"Sun, 06 Nov 1994 0x:49:37 GMT", VrError::eBadFormat, "Non-digit encountered in hour field"},
        {"Sun, 06 Nov 1994 24:49:37 GMT", VrError::eBadFormat, "Invalid hour field"},
        {"Sun, 06 Nov 1994 08:490:37 GMT", VrError::eBadFormat, "Minutes field too long"},
        {"Sun, 06 Nov 1994 08:4x:37 GMT", VrError::eBadFormat, "Non-digit encountered in minutes field"},
        {"Sun, 06 Nov 1994 08:60:37 GMT", VrError::eBadFormat, "Invalid minutes field"},
        {"Sun, 06 Nov 1994 08:49:37:00 GMT", VrError::eBadFormat, "Seconds field too long"},
        {"Sun, 06 Nov 1994 08:49:3x GMT", VrError::eBadFormat, "Non-digit encountered in seconds field"},
        {"Sun, 06 Nov 1994 08:49:60 GMT", VrError::eBadFormat, "Invalid seconds field"},
        {"Sun, 06 Nov 1994 08:49:37 +0000", VrError::eBadFormat, "Invalid timezone field"},
        {"Sun, 06 Nov 1994 08:49:37 PST", VrError::eBadFormat, "Invalid timezone field"},
        {"Sun, 06 Nov 1994 08:49:37", VrError::eBadFormat, "Invalid timezone field"},
        {"Sun Nov  6 08:49:37 1994 GMT", VrError::eBadFormat, "Year field not 2 or 4 characters long"},
        {"Sun, 06-Nov 1994 08:49:37 GMT", VrError::eBadFormat, "Missing year in RFC850 format"},
        {"Sun, 06 Nov 1994 084937 GMT", VrError::eBadFormat, "Bad time of day"},
        {"Sunday, 06-Nov-94 08:49:37 GMT+1", VrError::eBadFormat, "Invalid timezone field"},
        {"Sunday, 06-Nov-94-1 08:49:37 GMT", VrError::eBadFormat, "Non-digit encountered in year field"},
        {"Sun Nov  6 08:49:37 19940", VrError::eBadFormat, "Year field not 2 or 4 characters long"},
        {"Sun, 06 Nov 1994 08:49:37 UTC+000", VrError::eBadFormat, "Invalid timezone field"},
        {"Sun, 06 Nov 1994 08:49:37 GMT GMT", VrError::eBadFormat, "Invalid timezone field"},
    };
    for (const Case& c : cases) {
        vruint64 seconds = kUnchanged;
        VrResult r = VrTime::parseHttpDate(VrString(c.text), seconds);
        EXPECT_EQ(c.code, r.getCode()) << c.text;
        // The prefix stops at the colon after the file name, so whatever the message carries after
        // that does not affect the test.
        std::string expected = std::string(c.message) + " at , vrhttpdate.cpp:";
        EXPECT_EQ(0, strncmp(expected.c_str(), r.getMessage(), expected.size())) << c.text << ": " << r.getMessage();
        EXPECT_EQ(kUnchanged, seconds) << c.text;
    }
}

TEST(VrHttpDate, EmptyFieldsFailInTheConversion) {
    vruint64 seconds = kUnchanged;
    // An empty hour is neither too long nor a non-digit, so it gets past those checks and fails
    // when converted to a number. The message therefore starts with the conversion's own text, and
    // the parser's location follows on a new line.
    VrResult r = VrTime::parseHttpDate(VrString("Sun, 06 Nov 1994 :49:37 GMT"), seconds);
    EXPECT_EQ(VrError::eBadFormat, r.getCode());
    EXPECT_EQ(0, strncmp("String \"\" not a number in ", r.getMessage(), 26)) << r.getMessage();
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\n\tError returned at , vrhttpdate.cpp:"));
    EXPECT_EQ(kUnchanged, seconds);
}

TEST(VrHttpDate, MissingTokensPassTheTokenizerFailureUp) {
    // These texts run out before all the parts are found. The code is then eNotFound, not the
    // eBadFormat given for a part that is present but wrong.
    const char* texts[] = {"", "   ", "Sun,", "Sun, 06 Nov", "Sun, 06 Nov 1994", "Sun Nov 6"};
    for (const char* text : texts) {
        vruint64 seconds = kUnchanged;
        VrResult r = VrTime::parseHttpDate(VrString(text), seconds);
        EXPECT_EQ(VrError::eNotFound, r.getCode()) << text;
        EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned at , vrhttpdate.cpp:")) << text;
        EXPECT_EQ(kUnchanged, seconds);
    }
}

TEST(VrHttpDate, LengthLimit) {
    // 64 characters after trimming are parsed; 65 are refused.
    std::string base = "Sun, 06 Nov 1994 08:49:37 GMT";
    // The base has 29 characters, so 35 spaces bring it to 64.
    std::string at64 = base + std::string(64 - base.size(), ' ');
    at64[at64.size() - 1] = 'x';  // keeps the padding from being trimmed
    vruint64 seconds = kUnchanged;
    VrResult r = VrTime::parseHttpDate(VrString(at64.c_str()), seconds);
    // The failure comes from the timezone, the last field of this layout, which proves that a
    // 64-character text was parsed and not refused for its length.
    EXPECT_EQ(VrError::eBadFormat, r.getCode());
    EXPECT_EQ(0, strncmp("Invalid timezone field", r.getMessage(), 22)) << r.getMessage();

    std::string at65 = at64 + "x";
    r = VrTime::parseHttpDate(VrString(at65.c_str()), seconds);
    EXPECT_EQ(VrError::eTooLong, r.getCode());
    EXPECT_EQ(0, strncmp("Time string too long at , vrhttpdate.cpp:", r.getMessage(), 41)) << r.getMessage();

    // 109 characters before trimming but 29 after it, so the limit must apply to the trimmed text.
    std::string padded = std::string(40, ' ') + base + std::string(40, ' ');
    r = VrTime::parseHttpDate(VrString(padded.c_str()), seconds);
    EXPECT_EQ(VrError::eNoError, r.getCode());
    EXPECT_EQ(784111777u, seconds);
}

}  // namespace
