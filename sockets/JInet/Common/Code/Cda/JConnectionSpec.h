#pragma once
// How one server is reached: the connection spec that detection produces and connectors and
// plan building consume (JConnectionSpec), its public copy for the connection-spec monitor
// (ConnectionSpec), its stored form (StoredConnectionSpec), the value types inside them, their
// log names, and the helpers that read proxy-authentication challenges and compare port lists.
// Plain values, used on one scheduler thread at a time.
#include <list>
#include <memory>
#include <vector>
#include "JDnsUtil.h"
#include "ProxySourceFlags.h"
#include "VrMutex.h"
#include "VrString.h"
#include "VrTypes.h"

namespace sockets {
namespace jhttp {
class JHttpResponse;
}
namespace jinet {

// Ports a provider serves, one port in each 32-bit entry.
typedef std::vector<vruint32> PortList;

// True when every port of each list occurs in the other; order and repeats do not count.
bool samePortSet(const PortList& a, const PortList& b);

namespace JConnectionType {
enum : vruint32 { eNone = 0, eDirect = 1, eHttpProxy = 2, eSocks = 4, eTransparent = 8, eSsl = 32 };
}
namespace JProtocolId {
enum : vrint32 { eUnset = -1, eJedi = 1, eUdp = 2, eHttps = 3 };
}
namespace JProxyType {
enum : vruint32 { eNone = 0, eHttp = 1, eSocks = 2 };
}
namespace JOriginalDetector {
enum : vruint32 { eNone = 0, eManual = 1, eLastGood = 2, eActive = 3, eCda = 4 };
}
namespace JAuthStatus {
enum : vruint32 { eNone = 0, eServer = 401, eProxy = 407 };
}
namespace JCredentialKind {
enum : vruint32 { eNone = 0, eLogon = 1, eUser = 2 };
}

// Log texts; any value outside the tables gives "none", "unknown", "Unknown" and "".
const char* connectionTypeName(vruint32 type);
const char* originalDetectorName(vruint32 detector);
const char* proxyTypeName(vruint32 type);
const char* authTypeName(vruint32 type);

// A proxy as found or configured.
class ProxyAddress {
public:
    ProxyAddress();
    ProxyAddress(vruint32 type, const VrString& host, jscheduler::IPV4 ipv4, const jscheduler::IPV6& ipv6,
                 vruint16 port);

    // The host, else the dotted IPv4, else the IPv6 text, else "<none>".
    VrString hostText() const;
    // The same with an IPv6 text in square brackets.
    VrString bracketedHostText() const;
    // "%s:%hu" and "%s : %hu" of the bracketed host text and the port, whole: these texts are
    // stored and key the proxy's credentials, so a cut one would name another proxy.
    VrString toString() const;
    VrString toDisplayString() const;

    // By type (signed), host text (bytes), IPv4, IPv6 bytes, port.
    bool operator<(const ProxyAddress& other) const;
    // This address as a pattern against candidate.
    bool matches(const ProxyAddress& candidate) const;
    // Fills an empty host, IPv4 or IPv6 from other; type and port stay.
    void merge(const ProxyAddress& other);
    // The public spec's proxy type: 1 HTTP, 2 SOCKS, else 0.
    vruint32 specProxyType() const;
    bool hasIpv6() const;

    vruint32 type;
    VrString host;
    jscheduler::IPV4 ipv4;
    jscheduler::IPV6 ipv6;
    vruint16 port;
};

// A proxy as stored: type, host text, port.
class ProxyEndpoint {
public:
    ProxyEndpoint() : type(0), port(0) {}
    ProxyEndpoint(vruint32 type_, const VrString& host_, vruint16 port_) : type(type_), host(host_), port(port_) {}

    static ProxyEndpoint fromProxyAddress(const ProxyAddress& address);
    bool operator<(const ProxyEndpoint& other) const;
    // The host, in square brackets when it is an IPv6 literal.
    VrString hostText() const;
    // "%s:%hu" of that host text and the port, whole: the stored "Proxy".
    VrString toString() const;

    vruint32 type;
    VrString host;
    vruint16 port;
};

// The rank of a candidate: value + count.
class ProxyPriority {
public:
    ProxyPriority() : value(0), count(0) {}
    ProxyPriority(vruint32 value_, vruint32 count_) : value(value_), count(count_) {}

    void clear() { value = count = 0; }
    void set(vruint32 v) {
        value = v;
        count = 1;
    }
    vruint32 rank() const { return value + count; }
    static bool isGreater(const ProxyPriority& a, const ProxyPriority& b) { return a.rank() > b.rank(); }
    // The larger value, the sum of the counts.
    void merge(const ProxyPriority& other);
    ProxyPriority merged(const ProxyPriority& other) const;
    // Adds delta to the value read as signed; lowering floors at 0.
    void adjust(vrint32 delta);
    bool operator==(const ProxyPriority& other) const { return value == other.value && count == other.count; }

    vruint32 value;
    vruint32 count;
};

// base raised by 2 for the first preference and then by 1 for the second.
ProxyPriority detectorPriority(const ProxyPriority& base, bool first, bool second);

// The proxy or server authentication a spec needs.
struct SpecAuthInfo {
    SpecAuthInfo() : status(0), authType(0), credentialKind(0) {}
    vruint32 status;          // 0, 401 server, 407 proxy
    vruint32 authType;        // 1, 2 Basic; 3 to 5 NTLM; 0 none
    vruint32 credentialKind;  // 1 logon, 2 user, 0 none
    VrString challenge;       // the authenticate header value the peer sent
};

// The challenges of one HTTP response.
struct AuthChallenges {
    AuthChallenges() : challengeStatus(0) {}
    vruint32 challengeStatus;
    std::list<VrString> challenges;
};

// The outcome of connecting with a spec, kept beside it.
struct JSpecExtra : public AuthChallenges {
    JSpecExtra() : verified(0), connectFlags(0) {}
    vruint8 verified;
    vruint32 connectFlags;
    std::list<vruint32> pingTimes;
};

typedef std::shared_ptr<JSpecExtra> JSpecExtraPtr;

// 407: the "Proxy-Authenticate" values in header order; 401: the "WWW-Authenticate" values; any
// other status: 0 and no challenges.
void collectAuthChallenges(AuthChallenges& out, const jhttp::JHttpResponse& response);

// The realm="..." (or realm=token) parameter of a challenge; empty when there is none.
void parseRealm(const VrString& challenge, VrString& out);

// The spec as stored, one named value a field.
struct StoredConnectionSpec {
    StoredConnectionSpec() : connectionType(0), protocol(-1), targetPort(0), flags(0), proxySource(0), originalDetector(0) {}
    vruint32 connectionType;
    vrint32 protocol;
    vruint16 targetPort;
    vruint32 flags;  // bit 0 byName, bit 1 ipv6
    ProxyEndpoint proxy;
    vruint32 proxySource;
    vruint32 originalDetector;
};

class JConnectionSpec {
public:
    JConnectionSpec()
        : connectionType(0), protocol(-1), targetPort(0), byName(0), ipv6(0), originalDetector(0) {}

    // Everything but UDP goes over TCP.
    bool isTcp() const { return protocol != JProtocolId::eUdp; }
    void toPersistedRecord(StoredConnectionSpec& out) const;

    vruint32 connectionType;
    vrint32 protocol;
    vruint16 targetPort;
    vruint8 byName;  // reach the target by its name ("dns"), else by an address ("ip")
    vruint8 ipv6;    // over IPv6 ("6"), else IPv4 ("4")
    ProxyAddress proxy;
    ProxyPriority priority;
    ProxySourceFlags sources;
    SpecAuthInfo auth;
    vruint32 originalDetector;
};

typedef std::shared_ptr<JConnectionSpec> JConnectionSpecPtr;

// Which sniffers reported proxies, process-wide; two providers' scheduler threads write it, so
// every update takes its mutex.
class DetectionStatistics {
public:
    static DetectionStatistics& instance();

    // ORs the source bit into the word.
    void recordProxy(vruint32 sourceBit);
    // Counts one SOCKS proxy and ORs the bit.
    void recordSocksProxy(vruint32 sourceBit);
    vruint32 getSourceBits();
    vruint32 getSocksCount();

private:
    DetectionStatistics();
    DetectionStatistics(const DetectionStatistics&) = delete;
    DetectionStatistics& operator=(const DetectionStatistics&) = delete;

    VrMutex _mutex;
    vruint32 _sourceBits;
    vruint32 _socksCount;
};

// The public spec handed to the connection-spec monitor.
class ConnectionSpec {
public:
    ConnectionSpec();

    // A new public spec from the internal one (no detector); empty without memory.
    static std::shared_ptr<ConnectionSpec> fromJConnectionSpec(const JConnectionSpec& spec);

    vruint32 connectionType;
    vruint32 protocol;
    vruint16 targetPort;
    vruint16 proxyPort;
    jscheduler::IPV4 proxyIpv4;
    jscheduler::IPV6 proxyIpv6;
    VrString proxyHost;
    vruint32 proxyType;
    vruint32 priority;
    vruint32 flags;
    ProxySourceFlags sources;
    vruint32 authStatus;
    vruint32 authType;
    vruint32 credentialKind;
    VrString challenge;
    // Room for later use; nothing fills them.
    vruint32 reserved;
    std::list<VrString> reservedList;
};

typedef std::shared_ptr<ConnectionSpec> ConnectionSpecPtr;

}  // namespace jinet
}  // namespace sockets
