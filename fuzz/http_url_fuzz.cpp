// Parses arbitrary text as a URL and as a proxy "host:port". Valid results keep their
// invariants, and what a valid URL writes parses back to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JHttpUrl.h"

using namespace sockets::jhttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString text(input.c_str());

    JHttpUrlParser url(text);
    if (url.isValid()) {
        if (url.getPort() == 0 || url.getPort() == 65535) abort();
        const char* host = url.getHost().c_str();
        if (url.getHost().find("[") == VrString::npos && strpbrk(host, "/?#") != NULL) abort();
        VrString written = url.toString();
        JHttpUrlParser again(written);
        if (!again.isValid()) abort();
        // The scheme and host come back as written; the rest may differ only in "/" runs the
        // writer collapses at the start of the path.
        if (!(again.getScheme() == url.getScheme()) || !(again.getHost() == url.getHost()) ||
            again.getPort() != url.getPort())
            abort();
        if (!(again.toString() == written)) abort();
    } else if (url.toString().isEmpty() != VrStatus::eYes || url.getHostAndPort().isEmpty() != VrStatus::eYes) {
        abort();
    }

    JProxyUrlParser proxy(text);
    if (proxy.isValid()) {
        if (proxy.getPort() == 0 || proxy.getPort() == 65535) abort();
        if (proxy.getHost().isEmpty() == VrStatus::eYes) abort();
    } else if (proxy.getPort() != 0) {
        abort();
    }
    return 0;
}
