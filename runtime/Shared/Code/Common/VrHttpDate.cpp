// HTTP date parsing.
#include "VrHttpDate.h"

#include <cstring>
#include <ctime>
#include "VrString.h"

namespace {
// Turns the text of an HTTP date into seconds since 1970 in two stages. The first cuts the
// trimmed, lower-cased text into day, month, year, time and zone strings, with one branch for each
// of the three layouts. The second checks and converts these strings the same way for all layouts,
// then hands the numbers to timegm. The result is written only after the checks have passed, so an
// early return leaves the caller's value alone.
const char kDelimiters[] = " \t,";

const char* const kWeekdays[] = {"sun", "sunday", "mon", "monday", "tue", "tuesday", "wed", "wednesday",
                                 "thu", "thursday", "fri", "friday", "sat", "saturday"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kZones[] = {"gmt", "ut", "utc", "utc+0", "utc+00"};

bool allDigits(const VrString& s) {
    for (const char* p = s.c_str(); *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// A macro, not a function, so that __LINE__ names the check that failed.
#define DATE_FAIL(code, text) VrResult((code), (text), __FILE__, __LINE__, NULL)

// The length and digit checks of one numeric field, then its conversion.
#define CHECK_NUMBER(field, maxLength, tooLongText, nonDigitText, value)        \
    do {                                                                        \
        if ((field).length() > (maxLength)) return DATE_FAIL(VrError::eBadFormat, tooLongText); \
        if (!allDigits(field)) return DATE_FAIL(VrError::eBadFormat, nonDigitText); \
        VrResult _r = (field).toUInt32(&(value), 10);                           \
        if (_r.isError()) return VR_RESULT_WRAP(_r);                            \
    } while (0)

// Splits text at its first "-": before goes to head, the rest to tail. false without "-".
bool splitAtDash(const VrString& text, VrString& head, VrString& tail) {
    // Only the first dash counts: "06-nov-94" gives "06" and "nov-94", and a second call on the
    // tail gives "nov" and "94".
    size_t dash = text.find("-");
    if (dash == VrString::npos) return false;
    (void)head.assign(text.c_str(), dash);
    (void)tail.assign(text.c_str() + dash + 1);
    return true;
}
}  // namespace

VrResult VrTime::parseHttpDate(const VrString& text, vruint64& seconds) {
    VrString t(text);
    VrResult r = t.trim();
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = t.toLower();
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Measured after the trim, so blanks around the date do not count towards the limit.
    if (t.length() >= 65) return DATE_FAIL(VrError::eTooLong, "Time string too long");

    size_t pos = 0;
    VrString token;
    r = t.getNextToken(token, pos, kDelimiters);
    if (r.isError()) return VR_RESULT_WRAP(r);
    for (size_t i = 0; i < sizeof(kWeekdays) / sizeof(kWeekdays[0]); ++i) {
        // A weekday is dropped by reading the next token over it. It is not compared with the
        // date, and a text without one goes on with its first token as it is.
        if (token == kWeekdays[i]) {
            r = t.getNextToken(token, pos, kDelimiters);
            if (r.isError()) return VR_RESULT_WRAP(r);
            break;
        }
    }

    VrString day, month, year, time, zone;
    // A digit here means the day comes first; anything else is taken as a month name, which is
    // checked against kMonths further down.
    char first = token.c_str()[0];
    if (first < '0' || first > '9') {
        // asctime: month day time year, no zone.
        month = token;
        r = t.getNextToken(day, pos, kDelimiters);
        if (r.isError()) return VR_RESULT_WRAP(r);
        r = t.getNextToken(time, pos, kDelimiters);
        if (r.isError()) return VR_RESULT_WRAP(r);
        // The year is all the text that remains, so anything after it, as in "1994 gmt", makes it
        // too long for the year check below.
        year = t.substr(pos);
        r = year.trim();
        if (r.isError()) return VR_RESULT_WRAP(r);
        // This layout names no zone; a known one is filled in to pass the shared zone check.
        zone = "gmt";
    } else {
        VrString rest;
        if (token.find("-") == VrString::npos) {
            // RFC 1123: day month year time zone.
            day = token;
            r = t.getNextToken(month, pos, kDelimiters);
            if (r.isError()) return VR_RESULT_WRAP(r);
            r = t.getNextToken(year, pos, kDelimiters);
            if (r.isError()) return VR_RESULT_WRAP(r);
        } else {
            // RFC 850: day-month-year time zone.
            (void)splitAtDash(token, day, rest);
            if (!splitAtDash(rest, month, year))
                return DATE_FAIL(VrError::eBadFormat, "Missing year in RFC850 format");
        }
        r = t.getNextToken(time, pos, kDelimiters);
        if (r.isError()) return VR_RESULT_WRAP(r);
        // Everything after the time is the zone, so extra words behind "gmt" match no entry of
        // kZones and fail.
        zone = t.substr(pos);
        r = zone.trim();
        if (r.isError()) return VR_RESULT_WRAP(r);
    }

    size_t colon = time.find(":");
    if (colon == VrString::npos) return DATE_FAIL(VrError::eBadFormat, "Bad time of day");
    VrString hour, minutes, secs;
    (void)hour.assign(time.c_str(), colon);
    VrString afterHour;
    (void)afterHour.assign(time.c_str() + colon + 1);
    size_t colon2 = afterHour.find(":");
    // Seconds are optional: "08:49" counts as "08:49:00". In "08:49:37:11" the seconds become
    // "37:11", which the two-character limit rejects.
    if (colon2 != VrString::npos) {
        (void)minutes.assign(afterHour.c_str(), colon2);
        (void)secs.assign(afterHour.c_str() + colon2 + 1);
    } else {
        minutes = afterHour;
        secs = "00";
    }

    vruint32 dayValue = 0;
    CHECK_NUMBER(day, 2, "Day field too long", "Non-digit encountered in day field", dayValue);
    if (dayValue < 1 || dayValue > 31) return DATE_FAIL(VrError::eBadFormat, "Invalid day field");

    int monthValue = -1;
    for (int i = 0; i < 12; ++i) {
        // The index is also the zero-based month that struct tm wants: "nov" gives 10.
        if (month == kMonths[i]) monthValue = i;
    }
    if (monthValue < 0) return DATE_FAIL(VrError::eBadFormat, "Invalid month field");

    // CHECK_NUMBER has only an upper limit, so years of one or three digits must be turned away
    // here.
    if (year.length() != 2 && year.length() != 4)
        return DATE_FAIL(VrError::eBadFormat, "Year field not 2 or 4 characters long");
    vruint32 yearValue = 0;
    CHECK_NUMBER(year, 4, "Year field not 2 or 4 characters long", "Non-digit encountered in year field", yearValue);
    // Two digits cover 1970 to 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    if (year.length() == 2) yearValue += (yearValue > 69) ? 1900 : 2000;

    vruint32 hourValue = 0;
    CHECK_NUMBER(hour, 2, "Hour field too long", "Non-digit encountered in hour field", hourValue);
    if (hourValue >= 24) return DATE_FAIL(VrError::eBadFormat, "Invalid hour field");
    vruint32 minuteValue = 0;
    CHECK_NUMBER(minutes, 2, "Minutes field too long", "Non-digit encountered in minutes field", minuteValue);
    if (minuteValue >= 60) return DATE_FAIL(VrError::eBadFormat, "Invalid minutes field");
    vruint32 secondValue = 0;
    CHECK_NUMBER(secs, 2, "Seconds field too long", "Non-digit encountered in seconds field", secondValue);
    // A leap second written as 60 is refused too.
    if (secondValue >= 60) return DATE_FAIL(VrError::eBadFormat, "Invalid seconds field");

    bool zoneKnown = false;
    for (size_t i = 0; i < sizeof(kZones) / sizeof(kZones[0]); ++i) {
        if (zone == kZones[i]) zoneKnown = true;
    }
    if (!zoneKnown) return DATE_FAIL(VrError::eBadFormat, "Invalid timezone field");

    // Placed after the field checks, so a malformed date fails even when its year is this early.
    if (yearValue <= 1969) {
        seconds = 0;
        return VrResult(VrError::eNoError);
    }
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    fields.tm_year = static_cast<int>(yearValue) - 1900;
    fields.tm_mon = monthValue;
    fields.tm_mday = static_cast<int>(dayValue);
    fields.tm_hour = static_cast<int>(hourValue);
    fields.tm_min = static_cast<int>(minuteValue);
    fields.tm_sec = static_cast<int>(secondValue);
    // timegm reads the fields as UTC whatever zone the machine is set to; mktime would apply the
    // local one. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
    time_t value = timegm(&fields);
    // From 1970 on no valid date gives -1, so here the value can only mean failure.
    if (value == static_cast<time_t>(-1)) return DATE_FAIL(VrError::eBadFormat, "Failed to convert time to seconds");
    seconds = static_cast<vruint64>(value);
    return VrResult(VrError::eNoError);
}
