#pragma once
// nginx (TLS 1.2 only) run by a test on a reserved 127.0.0.1 port with its own configuration, pid,
// log and temp folders inside a TempDir; one foreground process, stopped when the object dies.
//
//   vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"));
//   writes to nginx.root() + "/file.bin" are served as https://127.0.0.1:<port>/file.bin
#include <sys/types.h>

#include <string>

#include "VrTestSupport.h"

namespace vrtest {

class NginxServer {
public:
    // Throws std::runtime_error when nginx is missing or does not come up.
    NginxServer(const TempDir& dir, const std::string& certFile, const std::string& keyFile);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    unsigned short port() const { return _port; }
    const std::string& root() const { return _root; }
    // A blocking TCP connection, retried while nginx starts; -1 when none came up.
    int connect() const;
    std::string errors() const;
    void stop();

private:
    std::string _prefix;
    std::string _root;
    ReservedPort _reserved;  // held while the server lives: the port stays ours
    mutable pid_t _pid = -1;
    unsigned short _port = 0;
};

// True when an nginx binary can be found.
bool haveNginx();

}  // namespace vrtest
