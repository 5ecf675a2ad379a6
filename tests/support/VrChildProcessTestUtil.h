#pragma once
// A server process run by a test (nginx, openssl s_server): started with its standard streams
// redirected, reached over loopback TCP while it comes up, stopped with SIGTERM and reaped.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vrtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs argv (argv[0] looked up in PATH) with stdin from stdinFd (-1: /dev/null), stdout
    // written to stdoutPath and stderr to stderrPath (the same path: both into one file).
    // Throws std::runtime_error when it cannot start.
    void start(const std::vector<std::string>& argv, int stdinFd, const std::string& stdoutPath,
               const std::string& stderrPath);
    // A blocking TCP connection to 127.0.0.1:port, retried for up to 10 s while the process
    // starts; -1 when none came up or the process has ended (it is reaped then).
    int connect(unsigned short port) const;
    // False once the process has ended (it is reaped then).
    bool isRunning() const;
    void stop();
    // The running process, -1 when none.
    pid_t pid() const { return _pid; }

private:
    mutable pid_t _pid = -1;
};

}  // namespace vrtest
