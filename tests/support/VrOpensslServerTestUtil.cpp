/*
 * Runs `openssl s_server` as a child with a pipe for stdin and files for stdout and stderr. The
 * parent keeps just the write end, in _stdin, so closeStdin() gives the server end of input;
 * stop() does that before it stops the process.
 */
#include "VrOpensslServerTestUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vrtest {

OpensslServer::OpensslServer(const TempDir& dir, const std::vector<std::string>& args)
    : _stdoutPath(dir.file("s_server.out")), _stderrPath(dir.file("s_server.err")) {
    _port = _reserved.port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipeFds[2];
    // Without O_CLOEXEC a started child could inherit the write end, and the server would then see
    // no end of input after closeStdin().
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    try {
        _process.start(argv, pipeFds[0], _stdoutPath, _stderrPath);
    } catch (...) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    close(pipeFds[0]);
    _stdin = pipeFds[1];
}

OpensslServer::~OpensslServer() { stop(); }

void OpensslServer::stop() {
    closeStdin();
    _process.stop();
}

int OpensslServer::connect() const { return _process.connect(_port); }

bool OpensslServer::writeStdin(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(_stdin, data.data() + done, data.size() - done);
        // A signal may interrupt the write before a byte is taken; a short write just advances
        // done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void OpensslServer::closeStdin() {
    if (_stdin >= 0) close(_stdin);
    _stdin = -1;
}

std::string OpensslServer::output() const { return readFile(_stdoutPath); }
std::string OpensslServer::errors() const { return readFile(_stderrPath); }

bool OpensslServer::waitForOutput(size_t size, int timeoutMs) const {
    // The size is checked before the time, so a timeout of 0 still looks once. With 50 it looks at
    // 0, 20, 40 and 60 ms, then gives up.
    for (int waited = 0;; waited += 20) {
        struct stat info;
        if (stat(_stdoutPath.c_str(), &info) == 0 && (size_t)info.st_size >= size) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vrtest
