#pragma once
// squid run by a test as a proxy on a reserved 127.0.0.1 port, from a configuration written at
// run time into a TempDir (logs, pid and password file there too; no cache on disk, nothing
// system-wide touched); one foreground process, stopped by its pid when the object dies.
// Started as root, squid switches to the "proxy" user, so its folder is handed to that user.
//
//   vrtest::SquidOptions options;  options.basicUsers = {{"alice", "secret"}};  options.ntlm = true;
//   vrtest::SquidServer squid(dir, options);   // CONNECT through 127.0.0.1:squid.port()
//
// With neither scheme configured it proxies without authentication. CONNECT may go to any port.
#include <string>
#include <utility>
#include <vector>

#include "VrChildProcessTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

struct SquidOptions {
    // Basic through basic_ncsa_auth over a password file of these users ("openssl passwd -5").
    std::vector<std::pair<std::string, std::string>> basicUsers;
    std::string basicRealm = "vrtest proxy";
    // NTLM through ntlm_fake_auth (accepts any response). Offered after Basic when both are on.
    bool ntlm = false;
    // Further 127.0.0.1 ports it also listens on (a test in its own network namespace may take
    // port 80).
    std::vector<unsigned short> extraPorts;
    // The text of squid's own hosts file (its names only; no name server asked then for those);
    // empty keeps the system's.
    std::string hostsFile;
};

class SquidServer {
public:
    // Throws std::runtime_error when squid is missing or does not come up.
    SquidServer(const TempDir& dir, const SquidOptions& options = SquidOptions());
    ~SquidServer();
    SquidServer(const SquidServer&) = delete;
    SquidServer& operator=(const SquidServer&) = delete;

    unsigned short port() const { return _port; }
    // The access log's text (one line per finished request, with the user squid recognised).
    std::string accessLog() const;
    std::string errors() const;
    void stop();

private:
    std::string _prefix;
    ReservedPort _reserved;
    ChildProcess _process;
    unsigned short _port = 0;
};

// True when squid and its two authentication helpers can be found.
bool haveSquid();

}  // namespace vrtest
