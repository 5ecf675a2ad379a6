/*
 * Checks and trims URL texts: a URL is cut down for logging, its host is extracted, or it is
 * accepted as a service base address only if it is a bare https origin.
 */
#include "RestUrl.h"

#include "JHttpUrl.h"

VrString restUrlForLog(const VrString& url) {
    const size_t cut = url.findFirstOf("?#");
    if (cut == VrString::npos) return url;
    return url.left(cut);
}

VrString restUrlHost(const VrString& url) {
    // The parser reads a bare word as a host; a URL here is absolute, with its scheme.
    const size_t mark = url.find("://");
    if (mark == 0 || mark == VrString::npos || url.left(mark).findFirstNotOf(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") != VrString::npos)
        return VrString();
    sockets::jhttp::JHttpUrlParser parsed(url);
    if (!parsed.isValid()) return VrString();
    return parsed.getHost();
}

VrResult checkServiceBaseAddress(const VrString& baseAddress) {
    static const char kScheme[] = "https://";
    // sizeof counts the closing NUL, so this is 9 - 1 = 8; the search for forbidden characters
    // starts there, past the scheme's own slashes.
    const size_t schemeLength = sizeof(kScheme) - 1;
    bool good = baseAddress.startsWith(kScheme) == VrStatus::eYes && baseAddress.length() > schemeLength &&
                baseAddress.findFirstOf("/?#@\\ \t\r\n", schemeLength) == VrString::npos;
    if (good) {
        sockets::jhttp::JHttpUrlParser parsed(baseAddress);
        good = parsed.isValid() && parsed.getHost().length() > 0 && parsed.getPath().length() == 0;
    }
    if (!good)
        return VrResult(VrError::eBadParameter, "Service base address is not https://host[:port]: %s",
                        restUrlForLog(baseAddress).c_str());
    return VrResult(VrError::eNoError);
}
