#pragma once
// The log line: "PST" time stamp, level letter, bracketed fields and message.
#include <sys/time.h>
#include "VrLogInterfaces.h"

// Reads the wall clock; tests install their own to pin the time stamp.
typedef void (*VrLogClockFunction)(struct timeval* now);

class VrLogFormatter : public ILogFormatter {
public:
    // Longest line written, in characters; the message is cut to fit.
    static const vruint16 kMaxLineLength = 65533;

    VrLogFormatter() {}
    ~VrLogFormatter() override {}

    VrResultCode getTimeStamp(VrBoundedString& out) override;
    VrResultCode formatMessage(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                               const char* function, const char* component, const char* message,
                               VrBoundedString& out) override;
    VrResultCode formatRecord(const VrLogData& record, VrBoundedString& out) override;
    bool getLevelPrefix(vrint32 level, VrBoundedString& out) override;
    bool formatLine(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                    const char* function, const char* component, const char* message,
                    VrBoundedString& out) override;

    // "%04u-%02u-%02u %02u:%02u:%02u.%03u PST": the UTC time less eight hours, whatever the local zone.
    static bool formatTimeStamp(const struct timeval& utc, VrBoundedString& out);
    // Process-wide clock of getTimeStamp; NULL goes back to gettimeofday.
    static void setClock(VrLogClockFunction clock);
};
