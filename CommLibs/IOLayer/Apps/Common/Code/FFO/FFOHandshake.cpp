/*
 * Holds the fixed handshake request and turns the server's answer line into a result code, a
 * cookie and a wait. The line is split into three fields and the middle one into items; the
 * outcome is decided after all items have been read, so their order does not matter.
 */
#include "FFOHandshake.h"

#include <cstdlib>

#include "JJediMessage.h"
#include "VrString.h"

namespace comm {
namespace io {
namespace ffo {

const char kFFOHandshakeRequest[] = "JEDI request=ffo&jedi=100 HTTP/1.0\r\n\r\n";
// The extra 1 is the terminating zero, which sizeof counts.
static_assert(sizeof(kFFOHandshakeRequest) == kFFOHandshakeRequestLength + 1, "handshake request length");

namespace {

// The leading decimal number as strtol reads it, cut to 32 bits; 0 when there is none.
vrint32 leadingNumber(const VrString& value) {
    // Trailing text is ignored: "12abc" gives 12.
    long number = strtol(value.c_str(), NULL, 10);
    return static_cast<vrint32>(static_cast<vruint32>(static_cast<unsigned long>(number)));
}

}  // namespace

VrResult parseFFOHandshakeAnswer(const char* line, vrint32& cookie, vrint32& wait) {
    cookie = 0;
    wait = 0;
    VrString text;
    // Bytes taken one by one, as every JEDI line is read.
    if (text.assignLatin1(line != NULL ? line : "").isError())
        return VrResult(VrError::eBadProtocol, "Malformed JEDI response");
    VrString first, items, third;
    if (!sockets::jinet::splitJediMessage(text, first, items, third) || first != VrString("JEDI") ||
        third != VrString("HTTP/1.0"))
        return VrResult(VrError::eBadProtocol, "Malformed JEDI response");

    VrString response, waitValue, cookieValue;
    const size_t length = items.length();
    size_t pos = 0;
    while (pos < length) {
        size_t end = items.find("&", pos);
        if (end == VrString::npos) end = length;
        // Skips the empty items that a run of "&" leaves.
        if (end > pos) {
            VrString item = items.substr(pos, end - pos);
            size_t equals = item.find("=");
            VrString name = equals == VrString::npos ? item : item.substr(0, equals);
            VrString value = equals == VrString::npos ? VrString() : item.substr(equals + 1);
            if (name == VrString("response"))
                response = value;
            else if (name == VrString("wait"))
                waitValue = value;
            else if (name == VrString("cookie"))
                cookieValue = value;
        }
        pos = end + 1;
    }

    // Set before the response is judged, so the caller gets the cookie even with a busy or
    // rejected answer.
    if (cookieValue.length() != 0) cookie = leadingNumber(cookieValue);
    if (response.length() == 0) return VrResult(VrError::eBadProtocol, "Malformed JEDI response");
    if (response == VrString("0")) return VrResult(VrError::eNoError);
    if (response == VrString("1")) {
        if (waitValue.length() != 0) wait = leadingNumber(waitValue);
        // The sign separates the two refusals: -1 ends the path for good, while 0 or a missing
        // wait only means busy.
        if (wait < 0) return VrResult(VrError::eEnd, "JEDI handshake rejected");
        return VrResult(VrError::eBusy, "Server busy");
    }
    return VrResult(VrError::eBadProtocol, "Unrecognized JEDI response");
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
