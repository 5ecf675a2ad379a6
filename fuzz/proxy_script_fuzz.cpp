// Scans arbitrary bytes as a downloaded proxy script, as the text parser does: INS rules when a
// marker is there, the PAC scan otherwise (and both, whatever the markers say). Every proxy it
// reports has a host and a port the host-and-port parser accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JScriptParser.h"

using namespace sockets::jinet;

namespace {

class Checker : public JScriptTextScanner {
public:
    void onProxy(bool, const char*, const ProxyEndpoint& endpoint, vrint32 correction) override {
        if (endpoint.host.length() == 0 || endpoint.port == 0 || endpoint.port == 65535) abort();
        if (endpoint.type != 1 && endpoint.type != 2) abort();
        if (correction > 0 || correction < -25) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    Checker checker;
    std::string redirect;
    JScriptTextScanner::isInsText(lower);
    checker.scanIns(text, lower, redirect);
    if (redirect.find_first_of(" \t\r\n") != std::string::npos) abort();
    checker.scanPac(text, lower);
    return 0;
}
