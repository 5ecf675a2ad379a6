#pragma once
// Debian's dante SOCKS server (danted) run by a test on a reserved 127.0.0.1 port, with its own
// danted.conf, pid and log files inside a TempDir: SOCKS 4 CONNECT only, from and to 127.0.0.0/8
// only. Stopped by its pid when the object dies.
//
//   vrtest::DanteServer dante(dir);
//   connect a socket to 127.0.0.1:dante.port(), then speak SOCKS 4 to it
#include <string>

#include "VrChildProcessTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

class DanteServer {
public:
    // Throws std::runtime_error when danted is missing or does not come up.
    explicit DanteServer(const TempDir& dir);
    ~DanteServer();
    DanteServer(const DanteServer&) = delete;
    DanteServer& operator=(const DanteServer&) = delete;

    unsigned short port() const { return _port; }
    std::string log() const;

private:
    std::string _prefix;
    ReservedPort _reserved;  // held while the server lives (declared first: outlives the process)
    ChildProcess _process;
    unsigned short _port = 0;
};

// True when a danted binary can be found.
bool haveDante();

}  // namespace vrtest
