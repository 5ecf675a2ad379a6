#pragma once
// Numeric address parsing and printing, the blocking name lookup and NAT64 addresses.
// Stateless static functions, callable on any thread; ipFromString blocks for the whole
// resolver query, so scheduler code runs it on a pool thread instead.
#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {

// IPv4 address as the bytes of sin_addr (network byte order).
typedef uint32_t IPV4;

// IPv6 address as the 16 bytes of sin6_addr (network byte order).
struct IPV6 {
    uint8_t bytes[16];
    bool operator==(const IPV6& other) const { return memcmp(bytes, other.bytes, 16) == 0; }
    bool operator!=(const IPV6& other) const { return !(*this == other); }
};

// Resolver order, duplicates kept.
typedef std::vector<IPV4> TIpv4List;
typedef std::vector<IPV6> TIpv6List;

class JDnsUtil {
public:
    // Replaceable name lookup, so tests can answer chosen codes and records or block.
    typedef int (*GetAddrInfoFunction)(const char* node, const char* service, const struct addrinfo* hints,
                                       struct addrinfo** result);
    typedef void (*FreeAddrInfoFunction)(struct addrinfo* result);
    // NULL for either restores the system's getaddrinfo and freeaddrinfo.
    static void setResolver(GetAddrInfoFunction lookup, FreeAddrInfoFunction release);

    // eYes / eNo; an empty text fails with 2017 "Empty name to check".
    static VrResult isIpv4Address(const char* host);
    static VrResult isIpv4Address(const VrString& host);
    static VrResult isIpv6Address(const char* host);
    static VrResult isIpv6Address(const VrString& host);
    static VrResult isIpAddress(const char* host);
    static VrResult isIpAddress(const VrString& host);

    static VrResult parseIpv4Address(const char* host, IPV4& out);
    static VrResult parseIpv4Address(const VrString& host, IPV4& out);
    static VrResult parseIpv6Address(const char* host, IPV6& out);
    static VrResult parseIpv6Address(const VrString& host, IPV6& out);

    // Blocking lookup; literals are answered without a resolver query.
    static VrResult ipFromString(const char* host, TIpv4List& ipv4, TIpv6List& ipv6);
    static VrResult ipFromString(const VrString& host, TIpv4List& ipv4, TIpv6List& ipv6);
    // out is always written: the first IPv4 address, else 0.
    static VrResult resolveFirstIpv4(const char* host, IPV4& out);
    static VrResult resolveFirstIpv4(const VrString& host, IPV4& out);

    // 64:ff9b::a.b.c.d (RFC 6052 well-known prefix).
    static IPV6 makeNat64Address(IPV4 address);

    static VrString ipv4ToString(IPV4 address);
    static VrString ipv6ToString(const IPV6& address);

    // getaddrinfo's error code as this system's result code.
    static VrResultCode resultCodeFromResolverError(int error);

private:
    static VrResult isIpAddressHelper(const char* host, int family, const char* function);
    static VrResult parseIpAddressHelper(const char* host, int family, void* out, const char* function);
};

}  // namespace jscheduler
}  // namespace sockets
