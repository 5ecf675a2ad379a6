/*
 * Builds the text line of a log record. formatRecord unpacks a stored record into formatMessage,
 * which applies the current debug and thread text settings and passes the rest to formatLine. That
 * puts the parts together in a fixed order within kMaxLineLength. Time stamps are made separately
 * from a replaceable clock, so a record carries the time at which it was stamped, not the time of
 * formatting.
 */
#include "VrLogFormatter.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "VrLog.h"
#include "VrLogData.h"

namespace {

void systemClock(struct timeval* now)
{
    gettimeofday(now, NULL);
}

// Atomic because one thread may replace the clock while another is taking a time stamp.
std::atomic<VrLogClockFunction> g_clock(&systemClock);

bool isAbsent(const char* text)
{
    return !text || text[0] == '\0';
}

// Appends at most maxLength characters of text.
bool appendCut(VrBoundedString& out, const char* text, size_t maxLength)
{
    size_t length = strnlen(text, maxLength);
    return out.append(text, static_cast<vruint16>(length));
}

// A part goes in whole or not at all: a field too long for the line must not leave a lone bracket.
bool appendPart(VrBoundedString& out, const char* open, const char* text, const char* close)
{
    if (isAbsent(text)) return true;
    // strnlen stops one character past the limit, which is enough to prove the text too long
    // without walking all of it.
    size_t length = strlen(open) + strnlen(text, VrLogFormatter::kMaxLineLength + 1) + strlen(close);
    if (out.getLength() + length > VrLogFormatter::kMaxLineLength) return false;
    return out.append(open) && out.append(text) && out.append(close);
}

}  // namespace

void VrLogFormatter::setClock(VrLogClockFunction clock)
{
    g_clock = clock ? clock : &systemClock;
}

bool VrLogFormatter::formatTimeStamp(const struct timeval& utc, VrBoundedString& out)
{
    // Eight hours back, then the calendar date of that moment as UTC: the machine's zone plays no part.
    time_t seconds = utc.tv_sec - 8 * 3600;
    // The offset is the same all year, with no daylight saving: second 0 of 1970 UTC prints as
    // 1969-12-31 16:00:00.000 PST.
    struct tm fields;
    if (!gmtime_r(&seconds, &fields)) {
        out.clear();
        return false;
    }
    char text[64];
    int n = snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u PST",
                     static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                     static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                     static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec),
                     static_cast<unsigned>(utc.tv_usec / 1000));
    // snprintf answers the length it wanted to write, so a value of 64 or more means the text was
    // cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        out.clear();
        return false;
    }
    return out.assign(text, static_cast<vruint16>(n));
}

VrResultCode VrLogFormatter::getTimeStamp(VrBoundedString& out)
{
    struct timeval now = {0, 0};
    VrLogClockFunction clock = g_clock;
    clock(&now);
    formatTimeStamp(now, out);
    // formatTimeStamp empties the text when it fails, so the text itself tells the outcome.
    return out.isEmpty() ? VrError::eIncomplete : VrError::eNoError;
}

VrResultCode VrLogFormatter::formatMessage(vrint32 level, const char* timeStamp, const char* appName,
                                           const char* threadText, const char* function, const char* component,
                                           const char* message, VrBoundedString& out)
{
    // Callers reuse one string for many records; a refused record must not leave the previous line
    // in it.
    out.clear();
    if (level == 0 && !vrLogIsDebugEnabled()) return VrError::eIncomplete;
    // appendPart skips an absent text together with its brackets, so NULL removes the whole "<...>
    // " part.
    if (!vrLogIsThreadTextEnabled()) threadText = NULL;
    return formatLine(level, timeStamp, appName, threadText, function, component, message, out)
               ? VrError::eNoError
               : VrError::eIncomplete;
}

VrResultCode VrLogFormatter::formatRecord(const VrLogData& record, VrBoundedString& out)
{
    return formatMessage(record.level, record.timeStamp.c_str(), record.appName.c_str(), record.threadText.c_str(),
                         record.function.c_str(), record.component.c_str(), record.message.c_str(), out);
}

bool VrLogFormatter::getLevelPrefix(vrint32 level, VrBoundedString& out)
{
    // Indexed by level. The NULL at 4 makes that level fail, and with it the whole line.
    static const char* const kLetters[] = {"d: ", "i: ", "W: ", "E: ", NULL, "s: ", "C: "};
    // Success with an empty prefix: the line is written without a letter.
    if (level == -1) return true;
    if (level < 0 || level > 6 || !kLetters[level]) return false;
    out.append(kLetters[level]);
    return !out.isEmpty();
}

bool VrLogFormatter::formatLine(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                                const char* function, const char* component, const char* message,
                                VrBoundedString& out)
{
    VrBoundedString prefix;
    if (!getLevelPrefix(level, prefix)) return false;

    // Level 2 with "app", "1f", "net", "open" and "lost" gives "W: [app] <1f> {net} open - lost"
    // after the time stamp. A part that does not fit is left out and the following ones are still
    // tried, so the results are not checked.
    appendPart(out, "", timeStamp, " ");
    out.append(prefix.c_str(), prefix.getLength());
    appendPart(out, "[", appName, "] ");
    appendPart(out, "<", threadText, "> ");
    appendPart(out, "{", component, "} ");
    appendPart(out, "", function, " - ");
    // The message comes last and takes the room that is left; unlike the other parts it is cut,
    // not dropped.
    if (!isAbsent(message) && out.getLength() < kMaxLineLength)
        appendCut(out, message, kMaxLineLength - out.getLength());
    // Empty only if every part was absent or left out and the level is -1, since the other
    // accepted levels add a letter.
    return !out.isEmpty();
}
