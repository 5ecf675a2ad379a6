/*
 * Parses, prints and looks up IP addresses on top of getaddrinfo and inet_ntop. Text is first
 * tried as a numeric IPv4 and then as a numeric IPv6 address, and ipFromString asks the resolver
 * only when both fail. The VrString forms convert to ASCII and then call the matching char forms.
 * The only shared state is the replaceable pair of resolver functions, which serves name lookups
 * but not numeric parsing.
 */
#include "JDnsUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "VrAsciiString.h"
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

namespace {

// NULL in either pointer selects the system's pair.
std::atomic<JDnsUtil::GetAddrInfoFunction> s_lookup{NULL};
std::atomic<JDnsUtil::FreeAddrInfoFunction> s_release{NULL};

// Both halves of the seam are read together, so a record is freed by the code that made it.
void currentResolver(JDnsUtil::GetAddrInfoFunction& lookup, JDnsUtil::FreeAddrInfoFunction& release) {
    lookup = s_lookup.load(std::memory_order_acquire);
    release = s_release.load(std::memory_order_acquire);
    // The fallback replaces both functions at once, since a list must go back to the release
    // function that belongs to its lookup.
    if (lookup == NULL || release == NULL) {
        lookup = ::getaddrinfo;
        release = ::freeaddrinfo;
    }
}

bool isEmpty(const char* host) { return host == NULL || host[0] == '\0'; }

// glibc answers an IPv4-mapped IPv6 text for AF_INET too; such a text is an IPv6 literal here.
bool numericLookup(const char* host, int family, struct addrinfo** answer) {
    *answer = NULL;
    if (family == AF_INET && strchr(host, ':') != NULL) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_NUMERICHOST forbids a name query, so a host name fails here without network traffic. On
    // success the caller owns the answer and must free it with freeaddrinfo.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = family;
    if (::getaddrinfo(host, NULL, &hints, answer) != 0) {
        *answer = NULL;
        return false;
    }
    return *answer != NULL;
}

// The VrString forms go through the narrow ASCII type, as every protocol text does.
VrResult toAscii(const VrString& host, VrAsciiString& out) { return out.assign(host); }

}  // namespace

void JDnsUtil::setResolver(GetAddrInfoFunction lookup, FreeAddrInfoFunction release) {
    // A half-given pair is dropped whole: a lookup without a release stores NULL twice, and
    // currentResolver then answers the system functions.
    if (lookup == NULL || release == NULL) {
        lookup = NULL;
        release = NULL;
    }
    s_release.store(release, std::memory_order_release);
    s_lookup.store(lookup, std::memory_order_release);
}

// EAI_AGAIN is a temporary failure and so becomes eBusy, which lets a caller tell it from a name
// that does not exist. Codes without a case, such as EAI_FAIL, end as eUnexpected.
VrResultCode JDnsUtil::resultCodeFromResolverError(int error) {
    switch (error) {
    case EAI_AGAIN:
        return VrError::eBusy;
    case EAI_BADFLAGS:
    case EAI_FAMILY:
    case EAI_SOCKTYPE:
        return VrError::eBadParameter;
    case EAI_MEMORY:
        return VrError::eNoMemory;
    case EAI_NONAME:
    case EAI_SERVICE:
        return VrError::eNotFound;
    default:
        return VrError::eUnexpected;
    }
}

// Text that is not an address of the family is a valid answer, eNo, and not an error; only empty
// or NULL text fails. The function argument names the public caller in the log.
VrResult JDnsUtil::isIpAddressHelper(const char* host, int family, const char* function) {
    if (isEmpty(host)) {
        vrLog(2, function, NULL, "empty host name");
        return VrResult(VrError::eBadFormat, "Empty name to check", __FILE__, __LINE__, NULL);
    }
    struct addrinfo* answer = NULL;
    if (!numericLookup(host, family, &answer)) return VrResult(VrStatus::eNo);
    ::freeaddrinfo(answer);
    return VrResult(VrStatus::eYes);
}

VrResult JDnsUtil::isIpv4Address(const char* host) {
    VrResult r = isIpAddressHelper(host, AF_INET, __PRETTY_FUNCTION__);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JDnsUtil::isIpv6Address(const char* host) {
    VrResult r = isIpAddressHelper(host, AF_INET6, __PRETTY_FUNCTION__);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JDnsUtil::isIpAddress(const char* host) {
    // Both tests always run, so an empty text fails the same way through either.
    VrResult v4 = isIpv4Address(host);
    VrResult v6 = isIpv6Address(host);
    if (v4.isError()) return VR_RESULT_WRAP(v4);
    if (v6.isError()) return VR_RESULT_WRAP(v6);
    // For "::1" the IPv4 test answers eNo and the IPv6 test eYes, so the result is eYes.
    if (v4.getCode() == VrStatus::eYes || v6.getCode() == VrStatus::eYes) return VrResult(VrStatus::eYes);
    return VrResult(VrStatus::eNo);
}

VrResult JDnsUtil::isIpv4Address(const VrString& host) {
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = isIpv4Address(text.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JDnsUtil::isIpv6Address(const VrString& host) {
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = isIpv6Address(text.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JDnsUtil::isIpAddress(const VrString& host) {
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = isIpAddress(text.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// out must have room for 4 bytes with AF_INET and 16 with AF_INET6, and is written only on
// success. Unlike in isIpAddressHelper, text that is not an address is an error here, eBadFormat,
// and empty text is eBadParameter.
VrResult JDnsUtil::parseIpAddressHelper(const char* host, int family, void* out, const char* function) {
    if (isEmpty(host)) {
        vrLog(2, function, NULL, "empty host name");
        return VrResult(VrError::eBadParameter, "Empty name to parse", __FILE__, __LINE__, NULL);
    }
    struct addrinfo* answer = NULL;
    if (!numericLookup(host, family, &answer)) {
        return VrResult(VrError::eBadFormat, family == AF_INET ? "Not an IPv4 address" : "Not an IPv6 address",
                        __FILE__, __LINE__, NULL);
    }
    // Starts as a failure and turns to success only when family and address length both match, so
    // the copy never reads past a shorter record. Both outcomes reach the one freeaddrinfo below.
    VrResult result(VrError::eUnexpected, "Unexpected getaddrinfo() behavior", __FILE__, __LINE__, NULL);
    if (family == AF_INET && answer->ai_family == AF_INET && answer->ai_addr != NULL &&
        answer->ai_addrlen == sizeof(struct sockaddr_in)) {
        memcpy(out, &reinterpret_cast<const struct sockaddr_in*>(answer->ai_addr)->sin_addr, sizeof(IPV4));
        result = VrResult(VrError::eNoError);
    } else if (family == AF_INET6 && answer->ai_family == AF_INET6 && answer->ai_addr != NULL &&
               answer->ai_addrlen == sizeof(struct sockaddr_in6)) {
        memcpy(out, &reinterpret_cast<const struct sockaddr_in6*>(answer->ai_addr)->sin6_addr, sizeof(IPV6));
        result = VrResult(VrError::eNoError);
    }
    ::freeaddrinfo(answer);
    return result;
}

VrResult JDnsUtil::parseIpv4Address(const char* host, IPV4& out) {
    return parseIpAddressHelper(host, AF_INET, &out, __PRETTY_FUNCTION__);
}

VrResult JDnsUtil::parseIpv6Address(const char* host, IPV6& out) {
    return parseIpAddressHelper(host, AF_INET6, out.bytes, __PRETTY_FUNCTION__);
}

VrResult JDnsUtil::parseIpv4Address(const VrString& host, IPV4& out) {
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return parseIpv4Address(text.c_str(), out);
}

VrResult JDnsUtil::parseIpv6Address(const VrString& host, IPV6& out) {
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return parseIpv6Address(text.c_str(), out);
}

// Both lists are cleared first and filled only on the way to success, so a failure leaves them
// empty. A literal yields exactly one entry in the list of its family.
VrResult JDnsUtil::ipFromString(const char* host, TIpv4List& ipv4, TIpv6List& ipv6) {
    ipv4.clear();
    ipv6.clear();
    if (isEmpty(host)) {
        vrLog(2, __PRETTY_FUNCTION__, NULL, "empty host name");
        return VrResult(VrError::eBadParameter);
    }

    IPV4 v4 = 0;
    if (parseIpv4Address(host, v4).getCode() == VrError::eNoError) {
        ipv4.push_back(v4);
        return VrResult(VrError::eNoError);
    }
    IPV6 v6;
    if (parseIpv6Address(host, v6).getCode() == VrError::eNoError) {
        ipv6.push_back(v6);
        return VrResult(VrError::eNoError);
    }

    // Host names may carry any byte; the log shows each as a Latin-1 character.
    VrString shown;
    (void)shown.assignLatin1(host);
    vrLog(1, NULL, NULL, "DNS lookup for \"%s\"", shown.c_str());

    // Without a socket type the resolver answers every address once per type; without
    // AI_ADDRCONFIG it answers families this machine cannot reach.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;

    GetAddrInfoFunction lookup;
    FreeAddrInfoFunction release;
    // The pair is fetched once and kept for the whole call, so a setResolver during a blocked
    // lookup does not change which function frees this answer.
    currentResolver(lookup, release);
    struct addrinfo* answer = NULL;
    int error = lookup(host, NULL, &hints, &answer);
    if (error != 0) {
        VrString text;
        (void)text.format("DNS resolution for \"%s\" failed", shown.c_str());
        return VrResult(resultCodeFromResolverError(error), text.c_str(), __FILE__, __LINE__, NULL);
    }

    // Splitting by family keeps the resolver's order within each list but loses the order between
    // them: answers A (IPv6), B (IPv4), C (IPv6) give ipv4 {B} and ipv6 {A, C}. Entries with no
    // address, another family or an unexpected length are skipped.
    for (const struct addrinfo* entry = answer; entry != NULL; entry = entry->ai_next) {
        if (entry->ai_addr == NULL) continue;
        if (entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(struct sockaddr_in)) {
            IPV4 address;
            memcpy(&address, &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr,
                   sizeof(address));
            ipv4.push_back(address);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(struct sockaddr_in6)) {
            IPV6 address;
            memcpy(address.bytes, &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr,
                   sizeof(address.bytes));
            ipv6.push_back(address);
        }
    }
    if (answer != NULL) release(answer);

    // A lookup can succeed and still bring no usable entry; callers get an error then, so success
    // means at least one address.
    if (ipv4.empty() && ipv6.empty()) {
        VrString text;
        (void)text.format("No IP addresses found for \"%s\"", shown.c_str());
        return VrResult(VrNetworkError::eUnknownHost, text.c_str(), __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

VrResult JDnsUtil::ipFromString(const VrString& host, TIpv4List& ipv4, TIpv6List& ipv6) {
    // Cleared here as well, because a failed conversion returns before the char form could do it.
    ipv4.clear();
    ipv6.clear();
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VrResult(r, "Error occurred", __FILE__, __LINE__, NULL);
    return ipFromString(text.c_str(), ipv4, ipv6);
}

VrResult JDnsUtil::resolveFirstIpv4(const char* host, IPV4& out) {
    out = 0;
    TIpv4List ipv4;
    TIpv6List ipv6;
    VrResult r = ipFromString(host, ipv4, ipv6);
    if (r.isError()) return VrResult(r, "Error occurred", __FILE__, __LINE__, NULL);
    // A host with only IPv6 addresses is a success with out left at 0, so callers must check out
    // as well as the result.
    if (!ipv4.empty()) out = ipv4.front();
    return VrResult(VrError::eNoError);
}

VrResult JDnsUtil::resolveFirstIpv4(const VrString& host, IPV4& out) {
    out = 0;
    VrAsciiString text;
    VrResult r = toAscii(host, text);
    if (r.isError()) return VrResult(r, "Error occurred", __FILE__, __LINE__, NULL);
    return resolveFirstIpv4(text.c_str(), out);
}

IPV6 JDnsUtil::makeNat64Address(IPV4 address) {
    IPV6 result;
    memset(result.bytes, 0, sizeof(result.bytes));
    result.bytes[0] = 0x00;
    result.bytes[1] = 0x64;
    result.bytes[2] = 0xff;
    result.bytes[3] = 0x9b;
    memcpy(result.bytes + 12, &address, sizeof(address));
    return result;
}

VrString JDnsUtil::ipv4ToString(IPV4 address) {
    char text[48];
    struct in_addr in;
    memcpy(&in, &address, sizeof(address));
    if (inet_ntop(AF_INET, &in, text, sizeof(text)) == NULL) text[0] = '\0';
    return VrString(text);
}

VrString JDnsUtil::ipv6ToString(const IPV6& address) {
    // The longest IPv6 text takes 46 bytes with its terminator, so 48 is enough; a failed
    // conversion would give an empty string.
    char text[48];
    struct in6_addr in6;
    memcpy(&in6, address.bytes, sizeof(address.bytes));
    if (inet_ntop(AF_INET6, &in6, text, sizeof(text)) == NULL) text[0] = '\0';
    return VrString(text);
}

}  // namespace jscheduler
}  // namespace sockets
