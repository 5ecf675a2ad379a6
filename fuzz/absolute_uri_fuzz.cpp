// Takes arbitrary text apart as an absolute request URL. A success names one server whose texts
// write back to the same parts; a failure is 2017.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "HttpUriParser.h"

using namespace comm::http;

// Parses the input, checks what a success promises, then joins the parts and parses them again.
// Any broken promise aborts, which the fuzzer records as a crash. The input is cut at its first
// NUL by c_str().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString scheme, hostAndPort, path;
    HttpServerAddressLists servers;
    VrResult r = parseAbsoluteUri(VrString(input.c_str()), scheme, hostAndPort, servers, path);
    if (r.isError()) {
        if (r.getCode() != VrError::eBadFormat) abort();
        return 0;
    }
    if (!(scheme == "http") && !(scheme == "https")) abort();
    if (servers.getServerCount() != 1 || servers.ports.size() != 1 || servers.ipv4Texts.size() != 1 ||
        servers.thirdTexts.size() != 1)
        abort();
    // The server is given either by name or by IPv4 text. Equal flags would mean both or neither.
    bool byName = servers.hostNames[0].isEmpty() != VrStatus::eYes;
    bool byLiteral = servers.ipv4Texts[0].isEmpty() != VrStatus::eYes;
    if (byName == byLiteral) abort();
    if (servers.ports[0] == 0 || servers.ports[0] > 65534) abort();
    if (path.startsWith("/") != VrStatus::eYes) abort();

    VrString again = scheme + "://" + hostAndPort + path;
    VrString scheme2, hostAndPort2, path2;
    HttpServerAddressLists servers2;
    if (parseAbsoluteUri(again, scheme2, hostAndPort2, servers2, path2).isError()) abort();
    if (!(scheme2 == scheme) || !(hostAndPort2 == hostAndPort) || !(path2 == path)) abort();
    if (!(servers2.hostNames[0] == servers.hostNames[0]) || !(servers2.ipv4Texts[0] == servers.ipv4Texts[0]) ||
        servers2.ports[0] != servers.ports[0])
        abort();
    return 0;
}
