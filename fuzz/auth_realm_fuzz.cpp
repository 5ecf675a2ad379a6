// Feeds arbitrary bytes to the realm reader as a proxy's authenticate header value. The realm
// found must be a piece of the challenge that follows a "realm=" in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JConnectionSpec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Header values reach the reader as NUL-terminated text.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strlen(text.c_str()));
    VrString challenge(text.c_str());
    VrString realm;
    sockets::jinet::parseRealm(challenge, realm);
    if (realm.length() > 0) {
        size_t at = text.find(std::string("realm=") + realm.c_str());
        size_t quoted = text.find(std::string("realm=\"") + realm.c_str());
        if (at == std::string::npos && quoted == std::string::npos) abort();
    }
    return 0;
}
