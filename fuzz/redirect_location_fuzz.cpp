// Resolves arbitrary Location values against a fixed base URL (and arbitrary bases against a
// fixed location). A result is an absolute URL whose path keeps no "." or ".." segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JHttpRedirectCoordinator.h"
#include "JHttpUrl.h"

namespace {
void check(const VrString& out) {
    if (out.length() == 0) return;
    std::string s(out.c_str());
    if (s.find(':') == std::string::npos) abort();
    std::string path = s.substr(0, s.find_first_of("?#"));
    // The path starts after the authority, if there is one.
    size_t authority = path.find("://");
    if (authority != std::string::npos) {
        size_t slash = path.find('/', authority + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) abort();
    sockets::jhttp::JHttpUrlParser parsed(out);
    (void)parsed.getPathAndFragment();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, strlen(text.c_str()));
    check(sockets::jinet::resolveRedirectLocation("http://a.example:8080/b/c/d;p?q", text.c_str()));
    check(sockets::jinet::resolveRedirectLocation(text.c_str(), "../g?y#s"));
    return 0;
}
