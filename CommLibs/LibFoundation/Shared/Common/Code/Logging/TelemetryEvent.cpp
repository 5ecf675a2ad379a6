/*
 * Builds tagged log lines and hands them to vrLog. logTagged formats its arguments and passes the
 * text to logTaggedText, which picks one of three layouts by the code and the detail.
 * TelemetryEvent::send joins its key-value map into one text and takes the same path with the
 * telemetry tag.
 */
#include "TelemetryEvent.h"

#include <cstdarg>

#include "VrLog.h"

namespace comm {
namespace logging {

const LogTag& telemetryEventTag() {
    // Built on the first call, so it can be used during the start-up of other static objects.
    static const LogTag tag("TelemetryEvent");
    return tag;
}

void logTagged(vrint32 level, const LogTag& tag, const char* format, ...) {
    if (format == NULL) return;
    VrString message;
    va_list args;
    va_start(args, format);
    VrResult formatted = message.formatV(format, args);
    va_end(args);
    // The failure gets its own line, and the message is still logged with whatever it holds.
    if (formatted.isError()) vrLogResultIfFailed(2, formatted, __FILE__, __LINE__, NULL);
    logTaggedText(level, message.c_str(), tag.getName(), 0, NULL);
}

void logTaggedText(vrint32 level, const char* message, const char* tagName, VrResultCode code, const char* detail) {
    const char* component = tagName != NULL ? tagName : "";
    if (message == NULL) message = "";
    if (code == 0) {
        vrLog(level, NULL, component, "%s", message);
    } else if (detail == NULL || detail[0] == '\0') {
        vrLog(level, NULL, component, "%s [(%d) \"%s\"]", message, code, vrResultCodeName(code));
    } else {
        vrLog(level, NULL, component, "%s [(%d) \"%s\": %s]", message, code, vrResultCodeName(code), detail);
    }
}

}  // namespace logging
}  // namespace comm

void TelemetryEvent::send() const {
    VrString joined;
    for (const auto& pair : _values) {
        VrString item;
        // Each pair brings its own separator, so the last one is cut off after the loop: a=1 and
        // b=2 join to "a=1, b=2, ", 10 characters, of which 8 are kept.
        VrResult r = item.format("%s=%s, ", pair.first.c_str(), pair.second.c_str());
        if (r.isSuccess()) r = joined.append(item);
        if (r.isError()) vrLogResultIfFailed(2, r, __FILE__, __LINE__, NULL);
    }
    size_t keep = joined.length();
    while (keep > 0 && (joined[keep - 1] == ',' || joined[keep - 1] == ' ')) --keep;
    VrResult cut = joined.truncate(keep);
    if (cut.isError()) vrLogResultIfFailed(2, cut, __FILE__, __LINE__, NULL);
    comm::logging::logTagged(5, comm::logging::telemetryEventTag(), "[eventType=%s, %s]", _eventType.c_str(),
                             joined.c_str());
}
