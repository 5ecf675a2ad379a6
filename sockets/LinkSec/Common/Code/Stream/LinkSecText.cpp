/*
 * Formats the log prefix and source location into failure texts, for a fresh result or onto a copy
 * of an inner one, so a failure passed upwards gathers one location per wrap.
 */
#include "LinkSecText.h"

namespace linksec {

const char* const kLinkSecLogPrefix = "## SLS ";

VrResult makeLinkSecResult(VrResultCode code, const char* file, vrint32 line) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    return VrResult(code, "%s %s", kLinkSecLogPrefix, location.c_str());
}

VrResult addLinkSecText(const VrResult& inner, const char* file, vrint32 line) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    VrResult out(inner);
    out.appendFormat("%s %s", kLinkSecLogPrefix, location.c_str());
    return out;
}

}  // namespace linksec
