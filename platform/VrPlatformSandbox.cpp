/*
 * Starts a program in a confined child process and hands the caller a process id, a pidfd and one
 * end of a socket pair to talk to it. The parent creates the descriptors and blocks signals before
 * forking. The child then resets what it inherited, lowers its limits and replaces itself with
 * execve, so the limits bind the new program. The caller kills through the pidfd, reaps by process
 * id, and closes both descriptors itself.
 */
#include "VrPlatformSandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace vrplatform {

namespace {

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void runSandboxedChild(const char* path, char* const* argv, char* const* envp,
                                    const SandboxLimits& limits, int io, int devNull, const sigset_t& mask) {
    // Ignored signals stay ignored across execve, and a handler of the parent could run here once
    // signals are unblocked below. Both go back to the default first; numbers that sigaction
    // refuses are skipped.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) continue;
        if (current.sa_handler == SIG_DFL) continue;
        struct sigaction reset;
        memset(&reset, 0, sizeof(reset));
        reset.sa_handler = SIG_DFL;
        sigaction(sig, &reset, NULL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)mask;
    sigprocmask(SIG_SETMASK, &none, NULL);
    // Copies above the standard descriptors first: either source may itself be 0, 1 or 2.
    io = fcntl(io, F_DUPFD, 3);
    devNull = fcntl(devNull, F_DUPFD, 3);
    if (io < 0 || devNull < 0) _exit(126);
    // The copies made by dup2 lose close-on-exec, so descriptors 0 to 2 survive execve.
    if (dup2(io, 0) < 0 || dup2(io, 1) < 0 || dup2(devNull, 2) < 0) _exit(126);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    if (chdir("/") != 0) _exit(126);
    struct rlimit cpu = {limits.cpuSeconds, limits.cpuSeconds + 1};
    struct rlimit as = {limits.addressSpace, limits.addressSpace};
    struct rlimit none0 = {0, 0};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CORE, &none0) != 0)
        _exit(126);
    if (limits.noFileWrites && setrlimit(RLIMIT_FSIZE, &none0) != 0) _exit(126);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
    // Ends with the thread that started it, should that thread go without reaping it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    char* const noEnvironment[] = {NULL};
    execve(path, argv, envp != NULL ? envp : noEnvironment);
    // Reached only when execve fails. The parent has no other report of it: spawnSandboxed may
    // already have answered 0, and reapSandboxed then gives 127, while a failed setup step gives
    // 126.
    _exit(127);
}

}  // namespace

int spawnSandboxed(const char* path, char* const* argv, const SandboxLimits& limits, SandboxChild& out,
                   char* const* envp) {
    out = SandboxChild();
    if (path == NULL || argv == NULL) return EINVAL;
    if (access(path, X_OK) != 0) return errno;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) {
        int e = errno;
        close(pair[0]);
        close(pair[1]);
        return e;
    }
    sigset_t all, mask;
    sigfillset(&all);
    // Blocked across the fork so that no handler of the parent runs in the child before its
    // dispositions are reset.
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    pid_t child = fork();
    if (child == 0) runSandboxedChild(path, argv, envp, limits, pair[1], devNull, mask);
    int forkError = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
    // With the parent's copy of the child's end closed, reading io can reach end of file once the
    // child is gone.
    close(pair[1]);
    close(devNull);
    if (child < 0) {
        close(pair[0]);
        return forkError;
    }
    // Our own child cannot be reaped by anyone else before we wait: its id is still its own.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        int e = errno;
        kill(child, SIGKILL);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        close(pair[0]);
        return e;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    out.pid = child;
    out.pidfd = pidfd;
    out.io = pair[0];
    return 0;
}

int killSandboxed(int pidfd) {
    if (pidfd < 0) return EINVAL;
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, NULL, 0) == 0) return 0;
    return errno == ESRCH ? 0 : errno;
}

int reapSandboxed(pid_t pid, int& exitCode) {
    exitCode = -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) exitCode = 128 + WTERMSIG(status);
    return 0;
}

}  // namespace vrplatform
