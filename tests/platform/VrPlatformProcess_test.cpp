/*
 * Runs real child processes through the spawn, inspect and wait functions and checks what the
 * kernel then shows of them. Each child comes from spawnProcess, is looked up or waited for by its
 * pid, and is reaped at the end of its test. Lookups of a pid change from success to ESRCH at the
 * reaping and not at the death, so the order of kill, wait and reap matters.
 */
#include "VrPlatformProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VrTestSupport.h"

namespace {

using namespace vrplatform;

// Runs path with args after it and an empty environment. The list is taken by value so that argv
// can point into its own writable strings, which live until the call is over.
pid_t spawn(const std::string& path, std::vector<std::string> args, bool stopped = false) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(NULL);
    char* envp[] = {NULL};
    SpawnRequest request;
    request.path = path.c_str();
    request.argv = argv.data();
    request.envp = envp;
    request.startStopped = stopped;
    pid_t pid = -1;
    SpawnStep step;
    EXPECT_EQ(0, spawnProcess(request, pid, step));
    return pid;
}

// SIGKILL ends a stopped child too, and waitpid then removes the zombie, so the pid is gone
// afterwards.
void reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

TEST(VrPlatformProcess, LiveStates) {
    for (char s : {'R', 'S', 'D', 'I'}) EXPECT_TRUE(isLiveState(s)) << s;
    for (char s : {'Z', 'X', 'T', 't', '?'}) EXPECT_FALSE(isLiveState(s)) << s;
}

// Linux shows the name in parentheses in the stat line, here as (a) b (c). Cutting at the first
// closing one would give the name "a" and the state 'b'.
TEST(VrPlatformProcess, CommandNameEndsAtTheLastParenthesis) {
    vrtest::TempDir dir;
    std::string copy = dir.file("a) b (c");
    std::filesystem::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    pid_t pid = spawn(copy, {"30"});
    ProcessRecord record;
    // Spawning returns once the program has started.
    ASSERT_EQ(0, readProcess(pid, record));
    EXPECT_EQ("a) b (c", record.name);
    EXPECT_NE(std::string::npos, std::string("RSD").find(record.state));
    EXPECT_EQ(getuid(), record.realUid);
    std::string exe;
    ASSERT_EQ(0, executablePathOf(pid, exe));
    EXPECT_EQ(copy, exe);
    // A removed executable is still named by its path.
    std::filesystem::remove(copy);
    ASSERT_EQ(0, executablePathOf(pid, exe));
    EXPECT_EQ(copy, exe);
    reap(pid);
    EXPECT_EQ(ESRCH, readProcess(pid, record));
    EXPECT_EQ(ESRCH, executablePathOf(pid, exe));
    EXPECT_EQ(ESRCH, readProcess(0, record));
}

TEST(VrPlatformProcess, StoppedChildHasNotStartedItsProgram) {
    vrtest::TempDir dir;
    std::string copy = dir.file("stopped-copy");
    std::filesystem::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    pid_t pid = spawn(copy, {"30"}, true);
    ProcessRecord record;
    ASSERT_EQ(0, readProcess(pid, record));
    EXPECT_EQ('T', record.state);
    EXPECT_NE("stopped-copy", record.name);
    kill(pid, SIGCONT);
    // The new name appears some time after SIGCONT, so this polls for up to 1000 rounds of 5 ms,
    // about 5 seconds.
    for (int i = 0; i < 1000 && record.name != "stopped-copy"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        readProcess(pid, record);
    }
    EXPECT_EQ("stopped-copy", record.name);
    reap(pid);
}

TEST(VrPlatformProcess, StoppedChildReportsItsExecAfterTheContinue) {
    vrtest::TempDir dir;
    const std::string junk = dir.file("junk");
    ASSERT_TRUE(vrtest::writeFile(junk, vrtest::notAProgram(), 0755));
    // A stopped spawn of path; answers spawnProcess's result.
    pid_t pid = -1;
    SpawnStep step = eSpawnDup;
    int report = -1;
    auto spawnStopped = [&](const std::string& path) {
        char* argv[] = {const_cast<char*>(path.c_str()), NULL};
        char* envp[] = {NULL};
        SpawnRequest request;
        request.path = path.c_str();
        request.argv = argv;
        request.envp = envp;
        request.startStopped = true;
        return spawnProcess(request, pid, step, &report);
    };
    struct Case {
        std::string path;
        int error;
    };
    // Both spawns return 0, since the exec has not been tried yet; the junk file's ENOEXEC arrives
    // later through the report.
    const Case cases[] = {{junk, ENOEXEC}, {"/bin/true", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(0, spawnStopped(c.path));
        ASSERT_GE(report, 0);
        EXPECT_EQ(FD_CLOEXEC, fcntl(report, F_GETFD) & FD_CLOEXEC);
        // The child must be continued before its report is read: stopped, it cannot reach the exec
        // that the report tells of.
        ASSERT_EQ(0, kill(pid, SIGCONT));
        EXPECT_EQ(c.error, readExecReport(report, step));
        if (c.error != 0) {
            EXPECT_EQ(eSpawnExec, step);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_EQ(c.error != 0 ? 127 : 0, WEXITSTATUS(status));
    }
    // What can be seen before the child starts is refused at once.
    EXPECT_EQ(EACCES, spawnStopped(dir.path()));
    EXPECT_EQ(eSpawnExec, step);
    // Both variables still held values from the last case, so -1 here shows that the refused call
    // reset them.
    EXPECT_EQ(-1, report);
    EXPECT_EQ(-1, pid);
}

TEST(VrPlatformProcess, SameLoginTable) {
    LoginSession a, b;
    a.realUid = b.realUid = 1000;
    EXPECT_TRUE(sameLogin(a, b));
    a.hasSessionId = b.hasSessionId = true;
    a.sessionId = 4;
    b.sessionId = 5;
    EXPECT_FALSE(sameLogin(a, b));
    b.sessionId = 4;
    // Equal session ids decide alone, so users 1000 and 0 still count as one login.
    b.realUid = 0;
    EXPECT_TRUE(sameLogin(a, b));
    b.hasSessionId = false;  // only one audited: the users decide
    EXPECT_FALSE(sameLogin(a, b));

    LoginSession own;
    ASSERT_EQ(0, loginSessionOf(getpid(), own));
    EXPECT_EQ(getuid(), own.realUid);
}

TEST(VrPlatformProcess, WaitingWithAndWithoutPidfd) {
    // Both ways of waiting must give the same answers, so one body runs for each.
    for (auto wait : {&waitForProcessExit, &waitForProcessExitByPolling}) {
        pid_t pid = spawn("/bin/sleep", {"30"});
        EXPECT_EQ(ETIMEDOUT, wait(pid, 0));
        EXPECT_EQ(ETIMEDOUT, wait(pid, 30));
        std::thread killer([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGKILL);
        });
        EXPECT_EQ(0, wait(pid, -1));  // a zombie has ended
        killer.join();
        reap(pid);
        // The ended child was still there as a zombie until reap; from here on the pid is unknown,
        // while pid 0 is refused as an argument.
        EXPECT_EQ(ESRCH, wait(pid, 0));
        EXPECT_EQ(EINVAL, wait(0, 0));
    }
}

}  // namespace
