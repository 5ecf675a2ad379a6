#pragma once
// nginx run by a test on a reserved 127.0.0.1 port with its own configuration, pid, log and
// temp folders inside a TempDir; one foreground process, stopped when the object dies. With a
// certificate it speaks TLS 1.2 only, without one plain HTTP.
//
//   vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"));
//   writes to nginx.root() + "/file.bin" are served as https://127.0.0.1:<port>/file.bin
//
// Besides the files under root() it answers: /sink (reads any body, then 204), /nocontent (204),
// PUT /files/<path> (stored under root()/files, 201) and /chunked (5000 times
// "0123456789abcdef" then "end\n", chunked; needs the echo module).
#include <string>
#include <vector>

#include "VrChildProcessTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

struct NginxOptions {
    bool listenIpv6 = false;        // also listen on [::1] with the same port
    std::string serverDirectives;   // added to the server block as they are (e.g. "ssl_ciphers X;")
    std::string httpDirectives;     // added to the http block as they are (e.g. a log_format)
};

class NginxServer {
public:
    // Throws std::runtime_error when nginx is missing or does not come up.
    NginxServer(const TempDir& dir, const std::string& certFile, const std::string& keyFile,
                const NginxOptions& options = NginxOptions());
    explicit NginxServer(const TempDir& dir) : NginxServer(dir, "", "") {}
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    unsigned short port() const { return _port; }
    const std::string& root() const { return _root; }
    // A blocking TCP connection, retried while nginx starts; -1 when none came up.
    int connect() const;
    std::string errors() const;
    // One line per finished request: "$connection $connection_requests $request_method
    // $request_uri $status".
    std::string accessLog() const;
    void stop();
    // Stops the server if it runs and starts it again on the same port and files; throws as the
    // constructor does.
    void restart();

private:
    void launch();

    std::string _prefix;
    std::string _root;
    ReservedPort _reserved;  // held while the server lives (declared first: outlives the process)
    ChildProcess _process;
    unsigned short _port = 0;
    std::vector<std::string> _argv;
};

// True when an nginx binary can be found.
bool haveNginx();

}  // namespace vrtest
