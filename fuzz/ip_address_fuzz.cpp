// Parses arbitrary text as numeric IPv4 and IPv6 addresses; whatever parses prints as text
// that parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "JDnsUtil.h"

using namespace sockets::jscheduler;

// Runs one text through both address parsers and aborts as soon as two answers disagree. The IPv4
// parser is held against the yes/no check, an accepted address goes through its printer and parser
// again, and an accepted IPv4 address also feeds the IPv6 pair in its NAT64 form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* host = text.c_str();

    IPV4 v4 = 0;
    VrResult r4 = JDnsUtil::parseIpv4Address(host, v4);
    VrResult is4 = JDnsUtil::isIpv4Address(host);
    // The text ends at its first NUL.
    if (strlen(host) == 0 && (r4.getCode() != VrError::eBadParameter || is4.getCode() != VrError::eBadFormat))
        abort();
    if ((r4.getCode() == VrError::eNoError) != (is4.getCode() == VrStatus::eYes)) abort();
    if (r4.getCode() == VrError::eNoError) {
        IPV4 again = 1;
        if (JDnsUtil::parseIpv4Address(JDnsUtil::ipv4ToString(v4), again).getCode() != VrError::eNoError) abort();
        if (again != v4) abort();
        IPV6 nat = JDnsUtil::makeNat64Address(v4);
        IPV6 back;
        if (JDnsUtil::parseIpv6Address(JDnsUtil::ipv6ToString(nat), back).getCode() != VrError::eNoError) abort();
        if (back != nat) abort();
    }

    IPV6 v6;
    VrResult r6 = JDnsUtil::parseIpv6Address(host, v6);
    if (r6.getCode() == VrError::eNoError) {
        // The two families exclude each other: no text may parse as both.
        if (r4.getCode() == VrError::eNoError) abort();
        IPV6 again;
        if (JDnsUtil::parseIpv6Address(JDnsUtil::ipv6ToString(v6), again).getCode() != VrError::eNoError) abort();
        if (again != v6) abort();
    }
    return 0;
}
