#include "VrOpensslServerTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vrtest {

OpensslServer::OpensslServer(const TempDir& dir, const std::vector<std::string>& args)
    : _stdoutPath(dir.file("s_server.out")), _stderrPath(dir.file("s_server.err")) {
    signal(SIGPIPE, SIG_IGN);
    _port = _reserved.port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(&arg[0]);
    raw.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, _stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, _stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawnp(&_pid, "openssl", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    if (rc != 0) {
        close(pipeFds[1]);
        throw std::runtime_error("cannot start openssl s_server");
    }
    _stdin = pipeFds[1];
}

OpensslServer::~OpensslServer() { stop(); }

void OpensslServer::stop() {
    closeStdin();
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }
}

int OpensslServer::connect() const {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(_port);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
        close(fd);
        // Still starting; a server that already ended will not come up.
        if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) == _pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool OpensslServer::writeStdin(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(_stdin, data.data() + done, data.size() - done);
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
    for (int waited = 0;; waited += 20) {
        struct stat info;
        if (stat(_stdoutPath.c_str(), &info) == 0 && (size_t)info.st_size >= size) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vrtest
