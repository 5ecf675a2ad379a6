#include "VrChildProcessTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vrtest {

void ChildProcess::start(const std::vector<std::string>& argv, int stdinFd, const std::string& stdoutPath,
                         const std::string& stderrPath) {
    if (_pid > 0) throw std::runtime_error("already started");
    // The test writes to the child's stdin and to sockets the child may close first.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stderrPath == stdoutPath)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no blocked signals and SIGPIPE/SIGTERM at their defaults, whatever
    // the test's thread has set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    _pid = pid;
}

void ChildProcess::stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    // One that does not end within 10 s is killed, so a stuck server cannot hang the test.
    for (int waited = 0; waitpid(_pid, nullptr, WNOHANG) == 0; waited += 10) {
        if (waited >= 10000) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _pid = -1;
}

namespace {

// A blocking connection to 127.0.0.1:port, or -1 after at most timeoutMs: a listener of someone
// else with a full queue must not stall the caller for the kernel's SYN retries.
int connectWithin(unsigned short port, int timeoutMs) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) rc = 0;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool ChildProcess::isRunning() const {
    if (_pid <= 0) return false;
    if (waitpid(_pid, nullptr, WNOHANG) == 0) return true;
    _pid = -1;
    return false;
}

int ChildProcess::connect(unsigned short port) const {
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = connectWithin(port, 500);
        if (fd >= 0) return fd;
        // Still starting; one that already ended will not come up, and its pid is no longer ours.
        if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) != 0) {
            _pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

}  // namespace vrtest
