// Feeds arbitrary bytes to the FFO handshake's answer parser as one line. Its fields are accepted
// or refused exactly as the JEDI message parser takes them; an accepted line answers 2000, 2012,
// 2014 or 2025, and 2025 "Malformed" only for a missing or empty response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FFOHandshake.h"
#include "JJediMessage.h"

namespace {

// The value of the last "response" item of the second field, split on "&" with no decoding.
bool responseOf(const std::string& items, std::string& value) {
    bool found = false;
    size_t pos = 0;
    while (pos <= items.size()) {
        size_t end = items.find('&', pos);
        if (end == std::string::npos) end = items.size();
        std::string item = items.substr(pos, end - pos);
        size_t equals = item.find('=');
        if (item.substr(0, equals) == "response") {
            found = true;
            value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        }
        pos = end + 1;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strlen(text.c_str()));
    vrint32 cookie = 7, wait = 7;
    VrResult r = comm::io::ffo::parseFFOHandshakeAnswer(text.c_str(), cookie, wait);
    VrQueryString query;
    const bool fieldsOk = sockets::jinet::parseJediMessageText(query, text.c_str()).getCode() == VrError::eNoError;
    const std::string message = r.getMessage();
    const bool malformed = r.getCode() == VrError::eBadProtocol && message == "Malformed JEDI response";
    if (!fieldsOk) {
        if (!malformed || cookie != 0 || wait != 0) abort();
        return 0;
    }
    VrString latin1, first, items, third;
    if (latin1.assignLatin1(text.c_str()).isError()) abort();
    if (!sockets::jinet::splitJediMessage(latin1, first, items, third)) abort();
    std::string response;
    const bool hasResponse = responseOf(items.c_str(), response) && !response.empty();
    switch (r.getCode()) {
        case VrError::eNoError:
            if (!hasResponse || response != "0" || wait != 0) abort();
            break;
        case VrError::eBusy:
            if (!hasResponse || response != "1" || wait < 0 || message != "Server busy") abort();
            break;
        case VrError::eEnd:
            if (!hasResponse || response != "1" || wait >= 0 || message != "JEDI handshake rejected") abort();
            break;
        case VrError::eBadProtocol:
            if (malformed ? hasResponse : (!hasResponse || response == "0" || response == "1" ||
                                           message != "Unrecognized JEDI response"))
                abort();
            break;
        default:
            abort();
    }
    return 0;
}
