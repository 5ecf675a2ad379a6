/*
 * Runs real child processes through VrMacProcessManager and checks the result codes, exit codes,
 * message texts and files they leave behind. The Processes fixture makes a new manager for each
 * test: start() launches a child and notes its pid, exitCodeOf() waits and collects its status,
 * and TearDown() kills and reaps what is left. Where a test calls startProcess itself and expects
 * success, it has to add the pid to started, or the cleanup misses that child. The ProcessList
 * test at the end needs no fixture, since it reads process records and the user name through free
 * functions.
 */
#include "VrMacProcessManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "VrTestSupport.h"

namespace {

class Processes : public testing::Test {
protected:
    void SetUp() override { manager = std::make_shared<VrMacProcessManager>(); }

    // Starts program with arguments; the handle is a child of ours.
    std::shared_ptr<vrrt::IProcess> start(const std::string& program, std::list<VrString> arguments,
                                          bool suspended = false, const VrProcessStdHandles* handles = NULL) {
        std::shared_ptr<vrrt::IProcess> process;
        VrResult r = manager->startProcess(process, program.c_str(), &arguments, NULL, handles, suspended);
        // The ASSERT macros return without a value and so can't be used in this function. A failed
        // start is only recorded here, and the caller must check the pointer before using it.
        EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        if (process) started.push_back(process->getId());
        return process;
    }

    // Waits (up to 10 s) for a child to report its exit status.
    VrResult exitCodeOf(const std::shared_ptr<vrrt::IProcess>& process, vruint8& code) {
        // The end of the wait isn't taken as proof that the status can be collected already.
        // eStillRunning is therefore polled every 10 ms, and 1000 rounds allow about 10 s more.
        EXPECT_EQ(VrError::eNoError, process->wait(10000).getCode());
        VrResult r(VrProcessError::eStillRunning);
        for (int i = 0; i < 1000 && r.getCode() == VrProcessError::eStillRunning; ++i) {
            r = process->getExitCode(code);
            if (r.getCode() == VrProcessError::eStillRunning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child ended by a signal gives eSignaled here, with the signal number in code, so
        // callers check the result as well as the code.
        return r;
    }

    static char stateOf(vrint32 pid) {
        vrplatform::ProcessRecord record;
        // '-' stands for a process whose record can't be read. It is in none of the letter sets
        // the tests wait for, so such a process keeps reachesState() polling until it gives up.
        return vrplatform::readProcess(pid, record) == 0 ? record.state : '-';
    }

    // Spins until the process's state letter is one of the given ones.
    static bool reachesState(vrint32 pid, const char* states) {
        for (int i = 0; i < 1000; ++i) {
            // The letter is only a sample of a moving state. A live sleep may show R, S or D, so
            // callers pass all three; Z stays until the parent reaps the child.
            if (strchr(states, stateOf(pid)) != NULL) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void TearDown() override {
        for (vrint32 pid : started) {
            // SIGKILL ends stopped children too, and the blocking waitpid then removes the zombie.
            // Results are ignored because a test may have collected the child already.
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
        }
    }

    std::shared_ptr<VrMacProcessManager> manager;
    // Holds plain pids, so the cleanup goes through kill and waitpid and doesn't depend on the
    // manager under test.
    std::vector<vrint32> started;
};

TEST_F(Processes, ExitStatusAndSignal) {
    auto exits3 = start("/bin/sh", {"-c", "exit 3"});
    vruint8 code = 0;
    VrResult r = exitCodeOf(exits3, code);
    EXPECT_EQ(VrError::eNoError, r.getCode());
    EXPECT_EQ(3, code);
    // Reset first, so that the 3 below has to be written by the second call and can't be left over
    // from the first.
    code = 0;
    EXPECT_EQ(VrError::eNoError, exits3->getExitCode(code).getCode());  // kept once collected
    EXPECT_EQ(3, code);

    auto sleeper = start("/bin/sleep", {"30"});
    EXPECT_EQ(VrProcessError::eStillRunning, sleeper->getExitCode(code).getCode());
    // A timeout of 0 only asks whether the child has ended. The manager, given an id, and the
    // handle both answer eTimeout while the child lives.
    EXPECT_EQ(VrError::eTimeout, manager->waitForExit(sleeper->getId(), 0).getCode());
    EXPECT_EQ(VrError::eTimeout, sleeper->wait(50).getCode());
    EXPECT_EQ(VrError::eNoError, sleeper->terminate().getCode());
    r = exitCodeOf(sleeper, code);
    // terminate() sends SIGKILL, so code holds signal number 9 instead of an exit status, and the
    // result differs from that of a normal exit.
    EXPECT_EQ(VrProcessError::eSignaled, r.getCode());
    EXPECT_EQ(9, code);
    EXPECT_STREQ("process terminated on signal 9", r.getMessage());
}

TEST_F(Processes, WaitForExitOfGoneAndInvalidIds) {
    auto quick = start("/bin/true", {});
    vruint8 code = 0;
    ASSERT_EQ(VrError::eNoError, exitCodeOf(quick, code).getCode());  // reaped: the id is gone
    VrResult r = manager->waitForExit(quick->getId(), 1000);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    // The message has to name the failing method in quotes, so a change to its wording in the
    // manager breaks this check.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\"kevent\""));
    // The handle remembers that its child has ended. Its wait succeeds even though a wait by id,
    // just above, no longer finds the process.
    EXPECT_EQ(VrError::eNoError, quick->wait(1000).getCode());

    // 0 and negative ids name process groups: refused before anything is signalled.
    for (vrint32 pid : {0, -1, -getpgrp()}) {
        std::shared_ptr<vrrt::IProcess> process;
        // If the check were lost, a kill with 0 or -getpgrp() would hit this test's own process
        // group, and one with -1 nearly every process we may signal. The run would then die
        // instead of reporting a failed expectation.
        EXPECT_EQ(VrError::eBadParameter, manager->terminate(pid).getCode());
        EXPECT_EQ(VrError::eBadParameter, manager->waitForExit(pid, 0).getCode());
        EXPECT_EQ(VrError::eBadParameter, manager->openProcess(pid, process).getCode());
    }
}

TEST_F(Processes, WaitEndsWhenTheChildEnds) {
    auto child = start("/bin/sleep", {"0.2"});
    EXPECT_EQ(VrError::eNoError, manager->waitForExit(child->getId(), vrrt::kProcessWaitForever).getCode());
    vruint8 code = 1;
    // There is no polling here, unlike in exitCodeOf(): once waitForExit() has returned, the
    // status must be collectable at once. code starts at 1, so the 0 has to come from the call.
    EXPECT_EQ(VrError::eNoError, child->getExitCode(code).getCode());
    EXPECT_EQ(0, code);
}

TEST_F(Processes, SuspendedChildRunsOnlyWhenResumed) {
    vrtest::TempDir dir;
    std::string marker = dir.file("ran");
    auto child = start("/bin/sh", {"-c", ("echo yes > " + marker).c_str()}, true);
    ASSERT_TRUE(child);
    // T is the stopped state. It is checked once without polling, so the child must already be
    // stopped when startProcess returns.
    EXPECT_EQ('T', stateOf(child->getId()));
    // Gives a child that was not really held the time to write the marker, which the next check
    // would then find.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(VrError::eNoError, child->resume().getCode());
    // Only a child that is still held can be resumed, so the second call is refused. The same
    // answer comes below for a child that was never suspended.
    EXPECT_EQ(VrError::eBadStatus, child->resume().getCode());
    vruint8 code = 1;
    EXPECT_EQ(VrError::eNoError, exitCodeOf(child, code).getCode());
    EXPECT_EQ(0, code);
    EXPECT_EQ("yes\n", vrtest::readFile(marker));

    auto running = start("/bin/true", {});
    EXPECT_EQ(VrError::eBadStatus, running->resume().getCode());
}

TEST_F(Processes, SpawnFailures) {
    std::shared_ptr<vrrt::IProcess> process;
    // Neither path names a file: one is empty and the other ends in a slash. Both count as bad
    // parameters, not as a program that wasn't found.
    for (const char* program : {"", "/usr/bin/"})
        EXPECT_EQ(VrError::eBadParameter, manager->startProcess(process, program, NULL, NULL, NULL, false).getCode());
    // A held start has to report a missing program from startProcess itself, just as a plain one
    // does, and not later from resume(). Error 2 is ENOENT.
    for (bool suspended : {false, true}) {
        VrResult r = manager->startProcess(process, "/no/such/program", NULL, NULL, NULL, suspended);
        EXPECT_EQ(VrError::eNotFound, r.getCode());
        EXPECT_NE(nullptr, strstr(r.getMessage(), "Method \"posix_spawn\" returned CRT error [2]"));
        EXPECT_NE(nullptr, strstr(r.getMessage(), "program path: \"/no/such/program\""));
        EXPECT_FALSE(process);
    }
    VrProcessStdHandles handles;
    // The result must be eBadHandle, and the message must name the file action that failed, so a
    // bad descriptor isn't mistaken for a program that can't be started.
    handles.output = 987;  // not open
    VrResult r = manager->startProcess(process, "/bin/true", NULL, NULL, &handles, false);
    EXPECT_EQ(VrError::eBadHandle, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "posix_spawn_file_actions_adddup2"));

    // A start record with nothing set is a bad parameter, while a command line made only of blanks
    // is present but holds no program, hence eBadFormat.
    VrProcessStartInfo empty;
    EXPECT_EQ(VrError::eBadParameter, manager->startProcess(empty).getCode());
    EXPECT_EQ(VrError::eBadFormat, manager->startProcess(process, "   ").getCode());
}

TEST_F(Processes, SuspendedSpawnsWhoseProgramCannotStartFail) {
    vrtest::TempDir dir;
    // A folder: refused at the spawn, as execve would refuse it.
    std::shared_ptr<vrrt::IProcess> process;
    VrResult r = manager->startProcess(process, dir.path().c_str(), NULL, NULL, NULL, true);
    EXPECT_TRUE(r.isError());
    // 13 is EACCES. Even with a held start this error comes from startProcess, so no handle is
    // left whose resume() would have to report it.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Method \"posix_spawn\" returned CRT error [13]")) << r.getMessage();
    EXPECT_FALSE(process);
    if (process) started.push_back(process->getId());  // stopped for good otherwise

    // An executable file in no format the system runs: known once the child is let go.
    const std::string junk = dir.file("junk");
    // Mode 0755 rules out a missing execute permission, so only the file's content can make the
    // start fail.
    ASSERT_TRUE(vrtest::writeFile(junk, vrtest::notAProgram(), 0755));
    auto child = start(junk, {}, true);
    // The start itself succeeds, because the system looks at the file's format only when the
    // program is executed, which a held child does on resume.
    ASSERT_TRUE(child);
    VrResult resumed = child->resume();
    EXPECT_TRUE(resumed.isError());
    // 8 is ENOEXEC. resume() has to carry the child's failure back under the same method name that
    // a failed plain start uses.
    EXPECT_NE(nullptr, strstr(resumed.getMessage(), "Method \"posix_spawn\" returned CRT error [8]"))
        << resumed.getMessage();
    vruint8 code = 0;
    VrResult exited = child->getExitCode(code);
    // The code is 127, but the result repeats the error from resume(). That sets this case apart
    // from a program that ran and itself returned 127.
    EXPECT_EQ(127, code);
    EXPECT_EQ(resumed.getCode(), exited.getCode());
    EXPECT_NE(VrError::eNoError, exited.getCode());

    // A program that starts is unaffected.
    auto good = start("/bin/true", {}, true);
    ASSERT_TRUE(good);
    EXPECT_EQ(VrError::eNoError, good->resume().getCode());
    EXPECT_EQ(VrError::eNoError, exitCodeOf(good, code).getCode());
    EXPECT_EQ(0, code);
}

TEST_F(Processes, OutputAndErrorToOneFile) {
    vrtest::TempDir dir;
    std::string path = dir.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    VrProcessStdHandles handles;
    handles.output = fd;
    // Both streams share one open file and so one write position. Two separate opens would each
    // start at offset 0, and "err" would overwrite "out".
    handles.error = fd;
    auto child = start("/bin/sh", {"-c", "echo out; echo err >&2"}, false, &handles);
    // The child has its own copies by now, so closing ours doesn't cut off its output.
    close(fd);
    vruint8 code = 1;
    EXPECT_EQ(VrError::eNoError, exitCodeOf(child, code).getCode());
    EXPECT_EQ(0, code);
    EXPECT_EQ("out\nerr\n", vrtest::readFile(path));
}

TEST_F(Processes, SwappedAndClosedHandles) {
    vrtest::TempDir dir;
    std::string outPath = dir.file("o"), errPath = dir.file("e");
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(out >= 0 && err >= 0);
    // Our own standard output and error go to the two files while the child starts with them
    // swapped and its input closed.
    fflush(stdout);
    // Text still in the buffers would otherwise be written after the switch and land in the files
    // compared below.
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    dup2(out, 1);
    dup2(err, 2);
    VrProcessStdHandles swapped;
    swapped.input = -1;
    // Copying 2 onto 1 and then 1 onto 2 would leave both streams on the same file. The swap only
    // works if one of them is first saved to a spare descriptor.
    swapped.output = 2;
    swapped.error = 1;
    std::shared_ptr<vrrt::IProcess> child;
    std::list<VrString> arguments = {"-c", "echo to-out; echo to-err >&2; if [ -e /dev/fd/0 ]; then echo in-open; fi"};
    VrResult r = manager->startProcess(child, "/bin/sh", &arguments, NULL, &swapped, false);
    // Our own streams are restored before anything is asserted, so that a failure message reaches
    // the real output and not the test's files.
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(out);
    close(err);
    ASSERT_EQ(VrError::eNoError, r.getCode());
    started.push_back(child->getId());
    vruint8 code = 1;
    EXPECT_EQ(VrError::eNoError, exitCodeOf(child, code).getCode());
    // The child's error is our descriptor 1, which pointed to the file "o" at the start, so
    // "to-err" ends up there and "to-out" in "e".
    EXPECT_EQ("to-err\n", vrtest::readFile(outPath));
    // This also proves that the input was closed: the script would have added "in-open" to its
    // standard output, which is this file.
    EXPECT_EQ("to-out\n", vrtest::readFile(errPath));
}

TEST_F(Processes, EnvironmentAndCommandLine) {
    vrtest::TempDir dir;
    std::string path = dir.file("env");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    VrProcessStdHandles handles;
    handles.output = fd;
    // The list replaces the whole environment and isn't merged with ours, so HOME comes out as
    // "unset" below.
    std::list<VrString> environment = {"ONLY=this one", "PATH=/bin:/usr/bin"};
    // After -c and the script, the shell takes "sh" as $0 and "a b" as $1. The expected "1:a b"
    // shows that an argument with a blank arrives in one piece.
    std::list<VrString> arguments = {"-c", "echo \"$ONLY\"; echo \"${HOME-unset}\"; echo \"$#:$1\"", "sh", "a b"};
    std::shared_ptr<vrrt::IProcess> process;
    ASSERT_EQ(VrError::eNoError,
              manager->startProcess(process, "/bin/sh", &arguments, &environment, &handles, false).getCode());
    started.push_back(process->getId());
    close(fd);
    vruint8 code = 1;
    EXPECT_EQ(VrError::eNoError, exitCodeOf(process, code).getCode());
    EXPECT_EQ("this one\nunset\n1:a b\n", vrtest::readFile(path));

    // The command-line form splits at blanks outside quotes; the record form does the same.
    std::string marker = dir.file("marker file");
    VrProcessStartInfo info;
    std::shared_ptr<vrrt::IProcess> fromRecord;
    // The record keeps the address of fromRecord, and startProcess stores the handle there, so the
    // variable has to outlive that call.
    info.setProcessOut(&fromRecord);
    // The file name contains a blank. Without the quotes touch would get two names, and the marker
    // would not exist.
    info.setCommandLine(("/usr/bin/touch \"" + marker + "\"").c_str());
    ASSERT_EQ(VrError::eNoError, manager->startProcess(info).getCode());
    ASSERT_TRUE(fromRecord);
    started.push_back(fromRecord->getId());
    EXPECT_EQ(VrError::eNoError, exitCodeOf(fromRecord, code).getCode());
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Without an environment list the child gets ours.
    setenv("VR_PROCESS_TEST", "inherited", 1);
    std::string inherited = dir.file("inherited");
    fd = open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The descriptor set earlier has been closed, so the reused record needs the new one before
    // the next start.
    handles.output = fd;
    arguments = {"-c", "echo $VR_PROCESS_TEST"};
    ASSERT_EQ(VrError::eNoError, manager->startProcess(process, "/bin/sh", &arguments, NULL, &handles, false).getCode());
    started.push_back(process->getId());
    close(fd);
    EXPECT_EQ(VrError::eNoError, exitCodeOf(process, code).getCode());
    EXPECT_EQ("inherited\n", vrtest::readFile(inherited));
    // Removed again so that later tests in this program don't inherit it.
    unsetenv("VR_PROCESS_TEST");
}

TEST_F(Processes, GetEnvironmentSnapshot) {
    setenv("VR_SNAPSHOT", "a=b", 1);
    std::shared_ptr<vrrt::IProcessEnvironment> environment;
    ASSERT_EQ(VrError::eNoError, manager->getEnvironment(environment).getCode());
    VrString value;
    ASSERT_EQ(VrError::eNoError, environment->getValue("VR_SNAPSHOT", value).getCode());
    // The value itself contains '=', so an entry must be split at its first '=': "VR_SNAPSHOT=a=b"
    // gives "a=b".
    EXPECT_STREQ("a=b", value.c_str());
    setenv("VR_SNAPSHOT", "changed", 1);
    environment->getValue("VR_SNAPSHOT", value);
    // The environment object holds a copy from the time of getEnvironment(), so the later setenv
    // doesn't show through.
    EXPECT_STREQ("a=b", value.c_str());
    unsetenv("VR_SNAPSHOT");
}

TEST_F(Processes, FindsLongNamesByTheirFullName) {
    vrtest::TempDir dir;
    // Longer than the kernel's 15 characters, and unique to this run.
    std::string name = "vr-long-sleeper-" + std::to_string(getpid());
    std::string copy = dir.file(name);
    std::filesystem::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    auto first = start(copy, {"30"});
    auto second = start(copy, {"30"});
    ASSERT_TRUE(reachesState(first->getId(), "RSD") && reachesState(second->getId(), "RSD"));

    std::list<vrint32> pids;
    for (bool sameSession : {false, true}) {
        // The search adds to the list and leaves what is there, so without this the second round
        // would see the pids of the first as well.
        pids.clear();
        std::string upper = name;
        // An upper-case name has to find the lower-case file, since the search ignores case.
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(VrError::eNoError, manager->findProcessesByName(upper.c_str(), sameSession, pids).getCode());
        // The order of the found pids isn't part of the contract, so both lists are sorted before
        // they are compared.
        pids.sort();
        std::list<vrint32> expected = {first->getId(), second->getId()};
        expected.sort();
        EXPECT_EQ(expected, pids);
    }
    pids.clear();
    // The first 15 characters, "vr-long-sleeper", are what the kernel's short name holds. They
    // must not match, because the search compares the full name.
    EXPECT_EQ(VrError::eNotFound, manager->findProcessesByName(name.substr(0, 15).c_str(), false, pids).getCode());
    EXPECT_TRUE(pids.empty());

    vrint32 pid = 0;
    // The single-process form refuses to choose between two matches. Once the second child is
    // ended and collected, the same call gives the first.
    EXPECT_EQ(VrError::eTooMany, manager->findProcessByName(name.c_str(), false, pid).getCode());
    second->terminate();
    vruint8 code;
    exitCodeOf(second, code);
    EXPECT_EQ(VrError::eNoError, manager->findProcessByName(name.c_str(), false, pid).getCode());
    EXPECT_EQ(first->getId(), pid);

    // Ids already in the list count as found.
    pids = {12345};
    EXPECT_EQ(VrError::eNoError, manager->findProcessesByName("no-such-process-name", false, pids).getCode());
    EXPECT_EQ(1u, pids.size());
}

TEST_F(Processes, OwnZombieAndStoppedProcessesAreLeftOut) {
    // Our own executable's name never finds us.
    std::string self;
    ASSERT_EQ(0, vrplatform::executablePathOf(getpid(), self));
    std::string ownName = self.substr(self.rfind('/') + 1);
    std::list<vrint32> pids;
    // The result isn't checked, because another process may run under the same name. Only our own
    // pid must be absent.
    manager->findProcessesByName(ownName.c_str(), false, pids);
    EXPECT_EQ(pids.end(), std::find(pids.begin(), pids.end(), static_cast<vrint32>(getpid())));

    vrtest::TempDir dir;
    // The remainder has at most five digits, so the name stays within 11 characters and fits the
    // kernel's short name uncut.
    std::string name = "vrzomb" + std::to_string(getpid() % 100000);
    std::string copy = dir.file(name);
    std::filesystem::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    auto zombie = start(copy, {"0"});
    auto stopped = start(copy, {"30"}, true);
    // This wait sees the end of the child but doesn't collect it, which is why the child can be
    // seen as a zombie next. exitCodeOf() here would remove it.
    EXPECT_EQ(VrError::eNoError, manager->waitForExit(zombie->getId(), 10000).getCode());
    ASSERT_TRUE(reachesState(zombie->getId(), "Z"));
    ASSERT_EQ('T', stateOf(stopped->getId()));
    pids.clear();
    // Both processes are still in the process table, one as a zombie and one stopped, yet neither
    // counts as found.
    EXPECT_EQ(VrError::eNotFound, manager->findProcessesByName(name.c_str(), false, pids).getCode());

    ASSERT_EQ(VrError::eNoError, stopped->resume().getCode());
    ASSERT_TRUE(reachesState(stopped->getId(), "RSD"));
    pids.clear();
    EXPECT_EQ(VrError::eNoError, manager->findProcessesByName(name.c_str(), false, pids).getCode());
    EXPECT_EQ(std::list<vrint32>{stopped->getId()}, pids);
}

TEST_F(Processes, OpenedProcessesAndTheCurrentOne) {
    auto child = start("/bin/sleep", {"30"});
    std::shared_ptr<vrrt::IProcess> opened;
    ASSERT_EQ(VrError::eNoError, manager->openProcess(child->getId(), opened).getCode());
    vruint8 code;
    // A handle opened by id can't collect an exit status, even for our own child. That takes the
    // handle startProcess gave.
    EXPECT_EQ(VrError::eNoAccess, opened->getExitCode(code).getCode());
    EXPECT_EQ(VrError::eBadStatus, opened->resume().getCode());
    EXPECT_EQ(VrStatus::eYes, opened->isInCurrentSession().getCode());
    // The child runs as our user, so the expected answer depends on whether the tests run as root.
    EXPECT_EQ(geteuid() == 0 ? VrStatus::eYes : VrStatus::eNo, opened->isRootUser().getCode());
    vrint32 sid = 0;
    EXPECT_EQ(VrError::eNoError, opened->getSessionId(sid).getCode());
    EXPECT_EQ(getsid(0), sid);
    vrint64 unused;
    EXPECT_EQ(VrError::eNotImplemented, opened->reservedQuery(unused).getCode());
    EXPECT_EQ(VrError::eNotImplemented, opened->reservedCall().getCode());
    EXPECT_EQ(VrError::eNoError, opened->terminate().getCode());
    EXPECT_EQ(VrError::eNoError, opened->wait(10000).getCode());
    // The starting handle collects the child, and only then is the pid gone, so both lookups below
    // answer eNotFound.
    exitCodeOf(child, code);
    EXPECT_EQ(VrError::eNotFound, manager->openProcess(child->getId(), opened).getCode());
    EXPECT_EQ(VrError::eNotFound, manager->isInCurrentSession(child->getId()).getCode());

    std::shared_ptr<vrrt::IProcess> current;
    ASSERT_EQ(VrError::eNoError, manager->getCurrentProcess(current).getCode());
    EXPECT_EQ(getpid(), current->getId());
    EXPECT_EQ(VrStatus::eYes, current->isInCurrentSession().getCode());
    // Calls that would end, resume or wait for ourselves are refused with one common code. If
    // terminate() acted, the test run would end here.
    for (VrResultCode c : {current->resume().getCode(), current->wait(0).getCode(), current->terminate().getCode(),
                           current->getExitCode(code).getCode(), current->reservedCall().getCode()})
        EXPECT_EQ(VrProcessError::eCurrentProcess, c);
    EXPECT_EQ(VrError::eNoError, current->getSessionId(sid).getCode());
    EXPECT_EQ(getsid(0), sid);
    EXPECT_EQ(VrStatus::eYes, manager->isInCurrentSession(getpid()).getCode());
    EXPECT_EQ(geteuid() == 0 ? VrStatus::eYes : VrStatus::eNo, manager->isPrivileged().getCode());
}

TEST(ProcessList, SnapshotsAndRecords) {
    std::shared_ptr<VrOsProcInfos> all;
    ASSERT_EQ(VrError::eNoError, getOsProcessInfos(eOsProcAll, 0, false, all).getCode());
    EXPECT_NE(all->end(), std::find_if(all->begin(), all->end(),
                                       [](const kinfo_proc* p) { return p->pid == getpid(); }));
    std::shared_ptr<const kinfo_proc> own;
    ASSERT_EQ(VrError::eNoError, getOsProcessInfo(getpid(), own).getCode());
    EXPECT_EQ(getpid(), own->pid);
    EXPECT_EQ(geteuid(), own->effectiveUid);
    // We are running while we read our own record, so no other state is expected.
    EXPECT_EQ('R', own->state);
    // 0x3FFFFFFF is 1073741823, far above the highest pid Linux gives out (4194304), so no process
    // can have it.
    EXPECT_EQ(VrError::eNotFound, getOsProcessInfo(0x3FFFFFFF, own).getCode());

    // The password entry's name; a user id without one (containers often run so) has none.
    VrString user;
    const passwd* entry = getpwuid(getuid());
    EXPECT_EQ(entry != NULL ? VrError::eNoError : VrError::eSomeError, getCurrentUserName(user, false).getCode());
    EXPECT_STREQ(entry != NULL ? entry->pw_name : "", user.c_str());
    // With true the call succeeds even for a user without a password entry, and the name left by
    // the call before must be gone.
    EXPECT_EQ(VrError::eNoError, getCurrentUserName(user, true).getCode());
    EXPECT_EQ(0u, user.length());
}

}  // namespace
