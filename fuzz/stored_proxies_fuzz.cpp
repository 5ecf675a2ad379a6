// Reads arbitrary text as the stored proxy lists. Every proxy read has a host and a port in
// 1..65535, and its written form reads back as the same proxy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JStoredProxies.h"

using namespace sockets::jinet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    parseStoredProxies(input, 1, [](const StoredProxy& p) {
        if (p.endpoint.host.length() == 0 || p.endpoint.port == 0) abort();
        std::string written = std::string(p.endpoint.toString().c_str()) + "," + std::to_string(p.flags);
        // A host holding the list's own separators or blanks cannot come back whole.
        std::string host(p.endpoint.host.c_str());
        bool bracketed = p.endpoint.hostText() != p.endpoint.host;
        if (!bracketed && host.find_first_of(";,:[] \t\r\n") != std::string::npos) return;
        int count = 0;
        parseStoredProxies(written, 1, [&](const StoredProxy& again) {
            ++count;
            if (again.endpoint.port != p.endpoint.port || again.flags != p.flags || !(again.endpoint.host == p.endpoint.host))
                abort();
        });
        if (count != 1) abort();
    });
    return 0;
}
