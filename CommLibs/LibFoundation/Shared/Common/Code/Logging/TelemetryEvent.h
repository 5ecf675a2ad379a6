#pragma once
// Tagged log lines and telemetry events: a telemetry event is one level-5 line under the
// component "TelemetryEvent" whose message lists the event's values as key=value pairs.
#include <map>
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace logging {

class SimpleTag {
public:
    virtual const char* getName() const = 0;
    virtual ~SimpleTag() {}
};

// A named log component.
class LogTag : public SimpleTag {
public:
    explicit LogTag(const char* name) : _name(name) {}
    const char* getName() const override { return _name.c_str(); }
    ~LogTag() override {}
    virtual const VrString& getNameString() const { return _name; }
    virtual const char* getText() const { return _name.c_str(); }

private:
    VrString _name;
};

// The process-wide tag of telemetry lines.
const LogTag& telemetryEventTag();

// Formats the message and logs it with the tag's name as component; nothing for a NULL format.
void logTagged(vrint32 level, const LogTag& tag, const char* format, ...) VR_PRINTF_FORMAT(3, 4);
// Logs message under tagName (empty for NULL); a code other than 0 is appended with its name
// and, when given, the detail: "%s [(%d) \"%s\"]" or "%s [(%d) \"%s\": %s]".
void logTaggedText(vrint32 level, const char* message, const char* tagName, VrResultCode code, const char* detail);

}  // namespace logging
}  // namespace comm

class TelemetryEvent {
public:
    explicit TelemetryEvent(const VrString& eventType) : _eventType(eventType) {}

    // Replaces an earlier value of the key.
    void setValue(const VrString& key, const VrString& value) { _values[key] = value; }
    const std::map<VrString, VrString>& getValues() const { return _values; }
    const VrString& getEventType() const { return _eventType; }

    // "[eventType=<type>, k1=v1, k2=v2]" in key order, at level 5 under "TelemetryEvent".
    void send() const;

private:
    VrString _eventType;
    // Keys in byte order.
    std::map<VrString, VrString> _values;
};
