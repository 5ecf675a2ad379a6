/*
 * Implements the values that describe a route to a server: proxy addresses and their priorities,
 * authentication challenges, and the specs that combine them. Proxy addresses can be ordered,
 * matched against partly filled ones and merged as more becomes known. A finished spec is
 * converted either to a record for storage or to a plain spec that keeps only recognised type,
 * protocol and authentication numbers. Detection statistics are kept apart, in one process-wide
 * object behind a mutex.
 */
#include "JConnectionSpec.h"

#include <algorithm>
#include <strings.h>

#include <cstring>
#include <new>
#include "JHttpResponse.h"

namespace sockets {
namespace jinet {

using jscheduler::IPV4;
using jscheduler::IPV6;
using jscheduler::JDnsUtil;

namespace {

// Zero stands for "no address", so the unspecified address "::" cannot be told from a missing one.
bool isZero(const IPV6& address) {
    static const IPV6 zero = {{0}};
    return address == zero;
}

// "%s:%hu", or "%s : %hu" for display.
VrString hostPortText(bool display, const VrString& host, vruint16 port) {
    VrString out;
    if (display) {
        out.format("%s : %hu", host.c_str(), port);
    } else {
        out.format("%s:%hu", host.c_str(), port);
    }
    return out;
}

}  // namespace

// Order and repeats do not matter: 443, 80, 443 equals 80, 443. Both passes are needed, since 80
// against 80, 443 passes the first and fails only the second. Two empty lists are equal.
bool samePortSet(const PortList& a, const PortList& b) {
    for (vruint32 port : a)
        if (std::find(b.begin(), b.end(), port) == b.end()) return false;
    for (vruint32 port : b)
        if (std::find(a.begin(), a.end(), port) == a.end()) return false;
    return true;
}

const char* connectionTypeName(vruint32 type) {
    switch (type) {
    case JConnectionType::eDirect:
        return "Direct";
    case JConnectionType::eHttpProxy:
        return "Proxy";
    case JConnectionType::eSocks:
        return "SOCKS";
    case JConnectionType::eTransparent:
        return "Transparent";
    case JConnectionType::eSsl:
        return "SSL";
    default:
        return "none";
    }
}

const char* originalDetectorName(vruint32 detector) {
    switch (detector) {
    case JOriginalDetector::eManual:
        return "Manual";
    case JOriginalDetector::eLastGood:
        return "LastGood";
    case JOriginalDetector::eActive:
        return "Active";
    case JOriginalDetector::eCda:
        return "CDA";
    default:
        return "unknown";
    }
}

const char* proxyTypeName(vruint32 type) {
    switch (type) {
    case JProxyType::eNone:
        return "None";
    case JProxyType::eHttp:
        return "HTTP";
    case JProxyType::eSocks:
        return "SOCKS";
    default:
        return "Unknown";
    }
}

const char* authTypeName(vruint32 type) {
    switch (type) {
    case 1:
    case 2:
        return "Basic";
    case 3:
    case 4:
    case 5:
        return "NTLM";
    default:
        return "";
    }
}

// --- ProxyAddress --------------------------------------------------------------------------

ProxyAddress::ProxyAddress() : type(0), ipv4(0), ipv6(), port(0) {}

ProxyAddress::ProxyAddress(vruint32 type_, const VrString& host_, IPV4 ipv4_, const IPV6& ipv6_, vruint16 port_)
    : type(type_), host(host_), ipv4(ipv4_), ipv6(ipv6_), port(port_) {}

bool ProxyAddress::hasIpv6() const { return !isZero(ipv6); }

// The host name wins over the IPv4 address, and that over the IPv6 address. With none of them the
// text is a placeholder, so callers must not take a non-empty result as proof of a usable host.
VrString ProxyAddress::hostText() const {
    if (host.length() > 0) return host;
    if (ipv4 != 0) return JDnsUtil::ipv4ToString(ipv4);
    if (hasIpv6()) return JDnsUtil::ipv6ToString(ipv6);
    return VrString("<none>");
}

// Brackets are added only when hostText would fall through to the IPv6 address, whose colons would
// otherwise run into the port: "[2001:db8::1]:8080". A filled host is returned as it stands.
VrString ProxyAddress::bracketedHostText() const {
    if (host.length() == 0 && ipv4 == 0 && hasIpv6()) return "[" + JDnsUtil::ipv6ToString(ipv6) + "]";
    return hostText();
}

VrString ProxyAddress::toString() const { return hostPortText(false, bracketedHostText(), port); }

VrString ProxyAddress::toDisplayString() const { return hostPortText(true, bracketedHostText(), port); }

// Orders by type, host, IPv4, IPv6 and port, so addresses differing in any one of them are
// separate keys. Host case counts here but not in matches: "Proxy" and "proxy" are two keys, yet
// they match each other.
bool ProxyAddress::operator<(const ProxyAddress& other) const {
    if (type != other.type) return static_cast<vrint32>(type) < static_cast<vrint32>(other.type);
    int hostOrder = strcmp(host.c_str(), other.host.c_str());
    if (hostOrder != 0) return hostOrder < 0;
    if (ipv4 != other.ipv4) return ipv4 < other.ipv4;
    int ipv6Order = memcmp(ipv6.bytes, other.ipv6.bytes, sizeof(ipv6.bytes));
    if (ipv6Order != 0) return ipv6Order < 0;
    return port < other.port;
}

bool ProxyAddress::matches(const ProxyAddress& candidate) const {
    if (type != candidate.type || port != candidate.port) return false;
    // A candidate with neither host nor address identifies no proxy, and would otherwise match a
    // pattern that is just as empty.
    if (candidate.host.length() == 0 && candidate.ipv4 == 0 && !candidate.hasIpv6()) return false;
    // A host in the pattern decides alone; differing IP addresses are then ignored.
    if (host.length() > 0) return strcasecmp(host.c_str(), candidate.host.c_str()) == 0;
    if (ipv4 != 0 && ipv4 != candidate.ipv4) return false;
    if (!hasIpv6()) return true;
    return ipv6 == candidate.ipv6;
}

// Fills gaps only and never overwrites a known value. Type and port stay as they are, so the two
// should already describe the same proxy.
void ProxyAddress::merge(const ProxyAddress& other) {
    if (host.length() == 0) host = other.host;
    if (ipv4 == 0) ipv4 = other.ipv4;
    if (!hasIpv6()) ipv6 = other.ipv6;
}

vruint32 ProxyAddress::specProxyType() const {
    return type == JProxyType::eHttp ? 1u : type == JProxyType::eSocks ? 2u : 0u;
}

// --- ProxyEndpoint -------------------------------------------------------------------------

ProxyEndpoint ProxyEndpoint::fromProxyAddress(const ProxyAddress& address) {
    // Folds the three host forms into one text. An IPv6 address goes in without brackets, because
    // hostText adds them when the endpoint is printed.
    return ProxyEndpoint(address.type, address.hostText(), address.port);
}

bool ProxyEndpoint::operator<(const ProxyEndpoint& other) const {
    if (type != other.type) return static_cast<vrint32>(type) < static_cast<vrint32>(other.type);
    int hostOrder = strcmp(host.c_str(), other.host.c_str());
    if (hostOrder != 0) return hostOrder < 0;
    return port < other.port;
}

VrString ProxyEndpoint::hostText() const {
    if (JDnsUtil::isIpv6Address(host).getCode() == VrStatus::eYes) return "[" + host + "]";
    return host;
}

VrString ProxyEndpoint::toString() const { return hostPortText(false, hostText(), port); }

// --- ProxyPriority -------------------------------------------------------------------------

void ProxyPriority::merge(const ProxyPriority& other) {
    value = std::max(value, other.value);
    count += other.count;
}

ProxyPriority ProxyPriority::merged(const ProxyPriority& other) const {
    ProxyPriority out(*this);
    out.merge(other);
    return out;
}

// Lowers or raises the value without letting it fall below zero: 5 with delta -3 gives 2, while 1
// with delta -3 gives 0 instead of wrapping to a huge unsigned number. The 64-bit arithmetic keeps
// negating the smallest delta from overflowing.
void ProxyPriority::adjust(vrint32 delta) {
    vrint64 current = static_cast<vrint32>(value);
    if (current < -static_cast<vrint64>(delta)) {
        value = 0;
    } else {
        value = static_cast<vruint32>(current + delta);
    }
}

// The first flag outweighs the second: a base value of 10 becomes 12, 11, or 13 with both. The
// base itself and the count are unchanged.
ProxyPriority detectorPriority(const ProxyPriority& base, bool first, bool second) {
    ProxyPriority out(base);
    if (first) out.adjust(2);
    if (second) out.adjust(1);
    return out;
}

// --- Challenges ----------------------------------------------------------------------------

void collectAuthChallenges(AuthChallenges& out, const jhttp::JHttpResponse& response) {
    jhttp::JHttpHeaderInterpreter headers(&response.getHeaders());
    vruint32 status = response.getStatusCode();
    if (status == 407) {
        out.challengeStatus = 407;
        headers.getValues("Proxy-Authenticate", out.challenges);
    } else if (status == 401) {
        out.challengeStatus = 401;
        headers.getValues("WWW-Authenticate", out.challenges);
    } else {
        // Any other status resets the result, so a challenge from an earlier response does not
        // linger when the same object is reused.
        out.challengeStatus = 0;
        out.challenges.clear();
    }
}

// Takes the realm out of a challenge header; the result is empty when there is no scheme,
// parameter or realm. For Basic realm="x" the scheme ends at 5, the realm starts at 6 and the text
// between the quotes is the one character at 13.
void parseRealm(const VrString& challenge, VrString& out) {
    out.clear();
    size_t schemeEnd = challenge.findFirstOf(" \r\n");
    if (schemeEnd == VrString::npos) return;
    size_t params = challenge.findFirstNotOf(" \r\n", schemeEnd);
    if (params == VrString::npos) return;
    size_t realm = challenge.find("realm=", params);
    if (realm == VrString::npos) return;
    size_t start = realm + 6;
    size_t end;
    // A quoted realm runs to the next quote and may contain commas; an unquoted one stops at a
    // comma or line end, so realm=corp, x=1 gives corp.
    if (challenge.charAt(start) == '"') {
        ++start;
        end = challenge.find("\"", start);
    } else {
        end = challenge.findFirstOf(",\r\n", start);
    }
    // Without a closing quote or delimiter the realm extends to the end of the header.
    if (end == VrString::npos) end = challenge.length();
    out = challenge.substr(start, end - start);
}

// --- Specs ---------------------------------------------------------------------------------

void JConnectionSpec::toPersistedRecord(StoredConnectionSpec& out) const {
    out.connectionType = connectionType;
    out.protocol = protocol;
    out.targetPort = targetPort;
    out.flags = (byName ? 1u : 0u) | (ipv6 ? 2u : 0u);
    out.proxy = ProxyEndpoint::fromProxyAddress(proxy);
    out.proxySource = sources.toUInt32();
    out.originalDetector = originalDetector;
}

// --- DetectionStatistics -------------------------------------------------------------------

namespace {
// Made before main runs, so threads started later never race its construction.
[[maybe_unused]] DetectionStatistics& g_statistics = DetectionStatistics::instance();
}  // namespace

DetectionStatistics::DetectionStatistics() : _mutex("Thread Mutex"), _sourceBits(0), _socksCount(0) {}

DetectionStatistics& DetectionStatistics::instance() {
    static DetectionStatistics statistics;
    return statistics;
}

void DetectionStatistics::recordProxy(vruint32 sourceBit) {
    VrScopedLock hold(_mutex);
    _sourceBits |= sourceBit;
}

// Count and source bit change under one lock. The getters lock separately, so values read one
// after the other may come from different moments.
void DetectionStatistics::recordSocksProxy(vruint32 sourceBit) {
    VrScopedLock hold(_mutex);
    ++_socksCount;
    _sourceBits |= sourceBit;
}

vruint32 DetectionStatistics::getSourceBits() {
    VrScopedLock hold(_mutex);
    return _sourceBits;
}

vruint32 DetectionStatistics::getSocksCount() {
    VrScopedLock hold(_mutex);
    return _socksCount;
}

// The protocol starts with all bits set because 0 is a valid identifier; for the other numbers,
// zero is the unset value.
ConnectionSpec::ConnectionSpec()
    : connectionType(0),
      protocol(0xFFFFFFFFu),
      targetPort(0),
      proxyPort(0),
      proxyIpv4(0),
      proxyIpv6(),
      proxyType(0),
      priority(0),
      flags(0),
      authStatus(0),
      authType(0),
      credentialKind(0),
      reserved(0) {}

// Returns null when the spec object cannot be allocated, so callers must check. Values outside the
// accepted sets are not copied and keep the constructor's defaults.
std::shared_ptr<ConnectionSpec> ConnectionSpec::fromJConnectionSpec(const JConnectionSpec& spec) {
    std::shared_ptr<ConnectionSpec> out(new (std::nothrow) ConnectionSpec());
    if (!out) return out;
    out->targetPort = spec.targetPort;
    out->flags = (spec.byName ? 1u : 0u) | (spec.ipv6 ? 2u : 0u);
    out->priority = spec.priority.rank();
    out->sources = spec.sources;
    out->challenge = spec.auth.challenge;
    // Only these exact values pass. A combination such as 3 is refused, leaving the type at 0.
    switch (spec.connectionType) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 32:
        out->connectionType = spec.connectionType;
        break;
    default:
        break;
    }
    if (spec.protocol >= 0 && spec.protocol <= 3) out->protocol = static_cast<vruint32>(spec.protocol);
    // Without a proxy type the address fields stay empty, even if the source spec has a host or
    // port filled in.
    if (spec.proxy.type != 0) {
        out->proxyType = spec.proxy.specProxyType();
        out->proxyHost = spec.proxy.host;
        out->proxyIpv4 = spec.proxy.ipv4;
        out->proxyIpv6 = spec.proxy.ipv6;
        out->proxyPort = spec.proxy.port;
    }
    // A status such as 200 leaves authStatus at 0, yet the challenge text copied above is kept
    // whatever the status.
    if (spec.auth.status == 401 || spec.auth.status == 407) out->authStatus = spec.auth.status;
    if (spec.auth.authType >= 1 && spec.auth.authType <= 5) out->authType = spec.auth.authType;
    if (spec.auth.credentialKind == 1 || spec.auth.credentialKind == 2) out->credentialKind = spec.auth.credentialKind;
    return out;
}

}  // namespace jinet
}  // namespace sockets
