/*
 * A forked child enters the new namespaces, prepares them and calls the body, while the parent
 * gathers its text through a pipe and turns its exit status into the outcome. The parent reads to
 * end of file before it waits, so a long report cannot leave the child stuck on a full pipe. The
 * namespaces go away with their last process, which is why no code here undoes the mounts or
 * deletes the veth pair.
 */
#include "VrNetnsTestUtil.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VrTestSupport.h"

extern char** environ;

namespace vrtest {

int runQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, NULL, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A command ended by a signal has no exit status and also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Must differ from 0 and 1, the statuses that carry the body's answer.
const int kSkip = 77;

int childBody(int fd, const std::string& mountPoint,
              const std::function<bool(const std::string&, const std::function<void(const std::string&)>&)>& body) {
    auto say = [fd](const std::string& text) {
        std::string line = text + "\n";
        (void)!write(fd, line.data(), line.size());
    };
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        say(std::string("cannot make network and mount namespaces: ") + strerror(errno));
        return kSkip;
    }
    // Private propagation comes first, or the new mount could spread to the parent's namespace.
    // Sysfs shows the network namespace it was mounted from, so this has to follow unshare.
    if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("sysfs", mountPoint.c_str(), "sysfs", 0, NULL) != 0) {
        say(std::string("cannot mount sysfs in the new namespaces: ") + strerror(errno));
        return kSkip;
    }
    if (runQuiet({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0) {
        say("cannot make a veth pair (ip link add v0 type veth peer name v1)");
        return kSkip;
    }
    return body(mountPoint + "/class/net", say) ? 0 : 1;
}

}  // namespace

NetnsOutcome runInNetworkNamespace(
    const std::function<bool(const std::string&, const std::function<void(const std::string&)>&)>& body) {
    TempDir mountPoint;
    int fds[2];
    if (pipe(fds) != 0) return {NetnsOutcome::eFailed, "pipe failed"};
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {NetnsOutcome::eFailed, "fork failed"};
    }
    if (pid == 0) {
        close(fds[0]);
        // _exit runs no destructors, so the child does not remove the TempDir that the parent
        // still owns.
        _exit(childBody(fds[1], mountPoint.path(), body));
    }
    // While the parent held this write end, read would never report end of file.
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        report.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return {NetnsOutcome::eFailed, report + "child ended by a signal"};
    if (WEXITSTATUS(status) == kSkip) return {NetnsOutcome::eSkipped, report};
    return {WEXITSTATUS(status) == 0 ? NetnsOutcome::ePassed : NetnsOutcome::eFailed, report};
}

}  // namespace vrtest
