#pragma once
// `openssl s_server` run by a test on a reserved 127.0.0.1 port: its stdin is a pipe the test writes
// (sent to the client), its stdout a file (what the client sent, with -quiet). Stopped with
// SIGTERM when the object dies.
//
//   vrtest::OpensslServer server(dir, {"-quiet", "-tls1_2", "-cert", crt, "-key", key});
//   int fd = server.connect();   // retries while the server starts
#include <sys/types.h>

#include <string>
#include <vector>

#include "VrChildProcessTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

class OpensslServer {
public:
    // args follow "openssl s_server -accept 127.0.0.1:<port>"; throws std::runtime_error when it
    // cannot start.
    OpensslServer(const TempDir& dir, const std::vector<std::string>& args);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    unsigned short port() const { return _port; }
    // A blocking TCP connection to the server, retried for up to 10 s; -1 when none came up.
    int connect() const;
    // Writes all bytes to the server's stdin; false on a broken pipe.
    bool writeStdin(const std::string& data);
    void closeStdin();
    // The server's stdout (and stderr) so far.
    std::string output() const;
    std::string errors() const;
    // Waits (up to timeoutMs) until stdout holds at least size bytes.
    bool waitForOutput(size_t size, int timeoutMs) const;
    void stop();
    // For a test that pauses the server (SIGSTOP) to make it stop reading.
    pid_t pid() const { return _process.pid(); }

private:
    std::string _stdoutPath;
    std::string _stderrPath;
    ReservedPort _reserved;  // held while the server lives (declared first: outlives the process)
    ChildProcess _process;
    int _stdin = -1;
    unsigned short _port = 0;
};

}  // namespace vrtest
