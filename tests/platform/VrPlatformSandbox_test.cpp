// The limited child: what a shell started that way sees of its environment (none, or only what
// it is given), folder, descriptors, limits and privileges; kill and reap through the pidfd; a
// missing program.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "VrPlatformSandbox.h"
#include "VrTestSupport.h"

using namespace vrplatform;

namespace {

// Everything the child writes until it closes its output.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Runs argv[0] sandboxed with no input, its output read whole and the child reaped; pidfd (may
// be NULL) gets the child's process descriptor as it was.
void runSandboxed(char* const* argv, char* const* envp, std::string& out, int& code, int* pidfd = NULL) {
    SandboxChild child;
    ASSERT_EQ(0, spawnSandboxed(argv[0], argv, SandboxLimits(), child, envp));
    if (pidfd != NULL) *pidfd = child.pidfd;
    shutdown(child.io, SHUT_WR);
    out = readAll(child.io);
    close(child.io);
    ASSERT_EQ(0, reapSandboxed(child.pid, code));
    close(child.pidfd);
}

}  // namespace

TEST(VrPlatformSandbox, ChildSeesOnlyWhatItIsGiven) {
    vrtest::TempDir dir;
    setenv("VR_SANDBOX_CANARY", "1", 1);
    const std::string script =
        "echo env=$(/usr/bin/env | /bin/grep -c -e VR_SANDBOX_CANARY -e HOME -e PATH);"
        "echo pwd=$(pwd);"
        "echo fds=$(/bin/ls /proc/self/fd | /usr/bin/tr '\\n' ' ');"
        "echo cpu=$(ulimit -t) as=$(ulimit -v) fsize=$(ulimit -f);"
        "/bin/grep NoNewPrivs /proc/self/status;"
        "(echo data > " + dir.file("written") + "); echo write=$?";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), NULL};
    std::string out;
    int code = -1, pidfd = -1;
    runSandboxed(argv, NULL, out, code, &pidfd);
    if (HasFatalFailure()) return;
    EXPECT_GT(pidfd, 2);
    unsetenv("VR_SANDBOX_CANARY");
    EXPECT_NE(std::string::npos, out.find("env=0\n")) << out;
    EXPECT_NE(std::string::npos, out.find("pwd=/\n")) << out;
    // ls's own descriptor for /proc/self/fd is the one beyond the three.
    EXPECT_NE(std::string::npos, out.find("fds=0 1 2 3\n")) << out;
    EXPECT_NE(std::string::npos, out.find("cpu=2 as=262144 fsize=0\n")) << out;
    EXPECT_NE(std::string::npos, out.find("NoNewPrivs:\t1\n")) << out;
    // A write past the file size limit ends the writer with SIGXFSZ.
    EXPECT_NE(std::string::npos, out.find("write=" + std::to_string(128 + SIGXFSZ) + "\n")) << out;
    EXPECT_EQ("", vrtest::readFile(dir.file("written")));
}

TEST(VrPlatformSandbox, ChildGetsOnlyTheEnvironmentItIsGiven) {
    setenv("VR_SANDBOX_CANARY", "1", 1);
    char tz[] = "TZ=CET-1";
    char* envp[] = {tz, NULL};
    char* argv[] = {const_cast<char*>("/usr/bin/env"), NULL};
    std::string out;
    int code = -1;
    runSandboxed(argv, envp, out, code);
    if (HasFatalFailure()) return;
    unsetenv("VR_SANDBOX_CANARY");
    EXPECT_EQ(0, code);
    EXPECT_EQ("TZ=CET-1\n", out);
}

TEST(VrPlatformSandbox, KillThroughThePidfdAndReap) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), NULL};
    SandboxChild child;
    ASSERT_EQ(0, spawnSandboxed("/bin/sleep", argv, SandboxLimits(), child));
    EXPECT_EQ(0, killSandboxed(child.pidfd));
    int code = -1;
    ASSERT_EQ(0, reapSandboxed(child.pid, code));
    EXPECT_EQ(128 + SIGKILL, code);
    // Killing a child that has ended and been reaped is no failure, and reaches nobody else.
    EXPECT_EQ(0, killSandboxed(child.pidfd));
    close(child.pidfd);
    close(child.io);
}

TEST(VrPlatformSandbox, MissingProgramStartsNothing) {
    char* argv[] = {const_cast<char*>("/no/such/pac-eval"), NULL};
    SandboxChild child;
    EXPECT_EQ(ENOENT, spawnSandboxed("/no/such/pac-eval", argv, SandboxLimits(), child));
    EXPECT_EQ(-1, child.pid);
    EXPECT_EQ(-1, child.io);
}
