#pragma once
// A copy of sleep running under another name, for checks that look processes up by name:
// optionally in a session of its own (setsid). Killed and reaped when the object goes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "VrTestSupport.h"
#include "VrThreadTestUtil.h"

namespace vrtest {

class NamedSleep {
public:
    // folder must exist; the copy is folder/name.
    NamedSleep(const std::string& folder, const std::string& name, bool ownSession = false) {
        std::string copy = folder + "/" + name;
        if (access(copy.c_str(), X_OK) != 0 && !writeFile(copy, readFile("/usr/bin/sleep"), 0755))
            throw std::runtime_error("cannot copy sleep to " + copy);
        std::string arg0 = name, arg1 = "600";
        char* argv[] = {&arg0[0], &arg1[0], nullptr};
        _pid = fork();
        if (_pid < 0) throw std::runtime_error("fork failed");
        if (_pid == 0) {
            if (ownSession && setsid() < 0) _exit(126);
            execv(copy.c_str(), argv);
            _exit(127);
        }
        // Looked up only once it runs the copy, not the forked test.
        std::string comm = "/proc/" + std::to_string(_pid) + "/comm";
        if (!vrthreadtest::waitUntil([&] {
                std::ifstream in(comm);
                std::string line;
                return std::getline(in, line) && line == name.substr(0, 15);
            }))
            throw std::runtime_error("the copy did not start: " + name);
    }
    ~NamedSleep() { stop(); }
    NamedSleep(const NamedSleep&) = delete;
    NamedSleep& operator=(const NamedSleep&) = delete;

    pid_t pid() const { return _pid; }
    // Kills it (from any thread); the zombie stays until stop reaps it.
    void kill() const {
        if (_pid > 0) ::kill(_pid, SIGKILL);
    }
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
};

// Runs the test binary in a session of its own (re-executed in a child when it leads a process
// group), so that processes of the same names started by tests running beside it, or by the
// real programs, are not this session's. Call first thing in main.
inline void enterOwnSession(char** argv) {
    if (getsid(0) == getpid() || setsid() >= 0) return;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return;  // left in the shared session; better than no run at all
    if (child == 0) {
        // Dies with the runner, so a killed test leaves nothing behind.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setsid() < 0) _exit(125);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace vrtest
