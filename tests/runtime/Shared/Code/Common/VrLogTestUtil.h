#pragma once
// Helpers of the logger tests: a capturing target and listener, a fixed clock, and a reset of the
// process-wide logger between cases.
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VrLog.h"
#include "VrLogData.h"
#include "VrLogFormatter.h"
#include "VrLogInterfaces.h"
#include "VrLogger.h"

namespace vrlogtest {

// 2021-06-01 12:05:06.789 UTC, written "2021-06-01 04:05:06.789 PST".
const time_t kFixedSeconds = 1622549106;
const suseconds_t kFixedMicros = 789000;
const char* const kFixedStamp = "2021-06-01 04:05:06.789 PST";

inline void fixedClock(struct timeval* now)
{
    now->tv_sec = kFixedSeconds;
    now->tv_usec = kFixedMicros;
}

class CaptureTarget : public ILogTarget {
public:
    void write(const char* line) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line ? line : "(null)");
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines.size();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

class CaptureListener : public ILogListener {
public:
    void onLog(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
               const char* function, const char* component, const char* message) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _records.emplace_back(level, timeStamp, appName, threadText, function, component, message);
    }
    std::vector<VrLogData> records()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _records;
    }

private:
    std::mutex _mutex;
    std::vector<VrLogData> _records;
};

// True when text is at least minDigits hexadecimal digits, all of the one case asked for.
inline bool isHex(const std::string& text, bool upper, size_t minDigits = 1)
{
    if (text.size() < minDigits) return false;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
        if (!digit && !letter) return false;
    }
    return true;
}

// True for "name_" followed by at least four upper-case hexadecimal digits.
inline bool isNameWithId(const std::string& text, const std::string& name)
{
    return text.compare(0, name.size() + 1, name + "_") == 0 && isHex(text.substr(name.size() + 1), true, 4);
}

// Back to the state of a fresh process, with the fixed clock and this thread unnamed.
inline void resetLogger()
{
    vrLogRemoveTarget();
    vrLogRemoveListener();
    vrLogClearThreadName();
    const std::shared_ptr<VrLogBuffer>& buffer = VrLogger::getInstance().getBuffer();
    buffer->clear();
    buffer->setEnabled(true);
    VrLogger::getInstance().getCollapser()->setEnabled(true);
    vrLogSetDebugEnabled(false);
    vrLogSetThreadTextEnabled(true);
    vrLogSetAppName(NULL);
    VrLogFormatter::setClock(&fixedClock);
}

}  // namespace vrlogtest
