// Feeds arbitrary bytes to the JEDI message parser as an answer line. An accepted line must
// start (after blanks) with "JEDI" and hold "HTTP/1.0" as a field of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JJediMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strlen(text.c_str()));
    VrQueryString query;
    VrResult r = sockets::jinet::parseJediMessageText(query, text.c_str());
    if (r.getCode() == VrError::eNoError) {
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || (text.compare(start, 5, "JEDI ") != 0 && text.compare(start, 5, "JEDI\t") != 0))
            abort();
        if (text.find("HTTP/1.0") == std::string::npos) abort();
        VrString value;
        sockets::jinet::getJediMessageValue(query, "response", value);
    } else if (r.getCode() != VrError::eBadProtocol) {
        abort();
    }
    return 0;
}
