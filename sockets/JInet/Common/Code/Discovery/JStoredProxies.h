#pragma once
// The proxies that one discovery stores for the next run, under "/ConnectionInfo": "Proxy" and
// "SOCKS" hold "host:port" entries, "ProxyNotes" the HTTP ones as "host:port,flags", all joined
// by ";". An IPv6 host is written and read in square brackets.
#include <functional>
#include <string>

#include "JConnectionSpec.h"

namespace sockets {
namespace jinet {

struct StoredProxy {
    ProxyEndpoint endpoint;
    vruint32 flags;  // 0 when the entry has none
};

// Calls found for each token of text that names a proxy (port 1..65535, a host) of the type.
// Tokens without ":" or with another port are skipped; an IPv6 host needs its brackets.
void parseStoredProxies(const std::string& text, vruint32 type, const std::function<void(const StoredProxy&)>& found);

// The runtime's decimal reading: leading blanks and a sign, digits up to the first other
// character, 0 without digits; far out-of-range values stay out of range.
vrint64 readStoredNumber(const std::string& text);

}  // namespace jinet
}  // namespace sockets
