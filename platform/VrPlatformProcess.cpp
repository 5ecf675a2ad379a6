#include "VrPlatformProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vrplatform {

namespace {

// Reads a small /proc file whole. ESRCH when the process is gone.
int readProcFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ESRCH : errno;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return e == ENOENT ? ESRCH : e;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

std::string procPath(int32_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The status fields the process list needs: "Uid:" real and effective.
bool parseUids(const std::string& status, uint32_t& real, uint32_t& effective) {
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    unsigned long r = 0, e = 0;
    if (sscanf(status.c_str() + at + 5, "%lu %lu", &r, &e) != 2) return false;
    real = static_cast<uint32_t>(r);
    effective = static_cast<uint32_t>(e);
    return true;
}

}  // namespace

bool isLiveState(char state) {
    return state == 'R' || state == 'S' || state == 'D' || state == 'I';
}

int readProcess(int32_t pid, ProcessRecord& out) {
    if (pid <= 0) return ESRCH;
    std::string stat, status;
    int e = readProcFile(procPath(pid, "stat"), stat);
    if (e != 0) return e;
    // "pid (name) S ...": the name may hold blanks and ")", so it ends at the last ")".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return EIO;
    e = readProcFile(procPath(pid, "status"), status);
    if (e != 0) return e;
    ProcessRecord record;
    record.pid = pid;
    record.name = stat.substr(open + 1, close - open - 1);
    record.state = stat[close + 2];
    if (!parseUids(status, record.realUid, record.effectiveUid)) return EIO;
    out = record;
    return 0;
}

int listProcesses(std::vector<ProcessRecord>& out) {
    out.clear();
    DIR* dir = opendir("/proc");
    if (dir == NULL) return errno;
    while (struct dirent* entry = readdir(dir)) {
        char* end = NULL;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
        ProcessRecord record;
        // A process that ends while the table is read is simply not in it.
        if (readProcess(static_cast<int32_t>(pid), record) == 0) out.push_back(record);
    }
    closedir(dir);
    return 0;
}

int executablePathOf(int32_t pid, std::string& out) {
    out.clear();
    if (pid <= 0) return ESRCH;
    char buffer[PATH_MAX];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), buffer, sizeof(buffer));
    if (n < 0) return errno == ENOENT ? ESRCH : errno;
    if (static_cast<size_t>(n) >= sizeof(buffer)) return ENAMETOOLONG;
    out.assign(buffer, static_cast<size_t>(n));
    static const char kDeleted[] = " (deleted)";
    const size_t mark = sizeof(kDeleted) - 1;
    if (out.size() > mark && out.compare(out.size() - mark, mark, kDeleted) == 0) out.resize(out.size() - mark);
    return 0;
}

int loginSessionOf(int32_t pid, LoginSession& out) {
    ProcessRecord record;
    int e = readProcess(pid, record);
    if (e != 0) return e;
    out = LoginSession();
    out.realUid = record.realUid;
    std::string text;
    if (readProcFile(procPath(pid, "sessionid"), text) == 0) {
        unsigned long id = strtoul(text.c_str(), NULL, 10);
        // All ones: the process belongs to no audited login.
        if (id != 0xFFFFFFFFul && !text.empty()) {
            out.hasSessionId = true;
            out.sessionId = static_cast<uint32_t>(id);
        }
    }
    return 0;
}

bool sameLogin(const LoginSession& a, const LoginSession& b) {
    if (a.hasSessionId && b.hasSessionId) return a.sessionId == b.sessionId;
    return a.realUid == b.realUid;
}

int waitForProcessExitByPolling(int32_t pid, int64_t timeoutMs) {
    if (pid <= 0) return EINVAL;
    const int64_t start = monotonicMs();
    bool first = true;
    for (;;) {
        ProcessRecord record;
        int e = readProcess(pid, record);
        if (e == ESRCH) return first ? ESRCH : 0;
        if (e == 0 && (record.state == 'Z' || record.state == 'X')) return 0;
        first = false;
        if (timeoutMs >= 0 && monotonicMs() - start >= timeoutMs) return ETIMEDOUT;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

int waitForProcessExit(int32_t pid, int64_t timeoutMs) {
    if (pid <= 0) return EINVAL;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ENOSYS) return waitForProcessExitByPolling(pid, timeoutMs);
        return errno;
    }
    const int64_t deadline = timeoutMs >= 0 ? monotonicMs() + timeoutMs : 0;
    int result = 0;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - monotonicMs();
            wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = errno;
        } else if (n == 0) {
            if (timeoutMs >= 0 && monotonicMs() < deadline) continue;
            result = ETIMEDOUT;
        }
        break;
    }
    close(fd);
    return result;
}

namespace {

// Resolves a program name without "/" against this process's PATH, as execvp would.
int resolveOnPath(const char* name, std::string& out) {
    if (strchr(name, '/') != NULL) {
        out = name;
        return 0;
    }
    const char* path = getenv("PATH");
    std::string folders = path != NULL ? path : "/bin:/usr/bin";
    int last = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            out = candidate;
            return 0;
        }
        if (errno == EACCES) last = EACCES;
        if (end == std::string::npos) return last;
        start = end + 1;
    }
}

struct ChildFailure {
    int step;
    int error;
};

// Runs in the child between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void runChild(const char* path, const SpawnRequest& request, int reportFd, const sigset_t& mask) {
    ChildFailure failure = {eSpawnStart, 0};
    // Handlers of the parent must not run here: caught signals go back to their defaults before
    // the parent's signal mask comes back.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL) continue;
        struct sigaction reset;
        memset(&reset, 0, sizeof(reset));
        reset.sa_handler = SIG_DFL;
        sigaction(sig, &reset, NULL);
    }
    sigprocmask(SIG_SETMASK, &mask, NULL);

    if ((request.flags & POSIX_SPAWN_SETSID) != 0 && setsid() < 0) failure = {eSpawnStart, errno};
    if (failure.error == 0 && (request.flags & POSIX_SPAWN_SETPGROUP) != 0 && setpgid(0, 0) != 0)
        failure = {eSpawnStart, errno};

    if (failure.error == 0 && request.handles != NULL) {
        // Every source is first copied above the standard descriptors, so that one source may
        // feed two handles and handles may be swapped; all duplications happen before any close.
        int copies[3] = {-1, -1, -1};
        for (int n = 0; n < 3 && failure.error == 0; ++n) {
            int h = request.handles[n];
            if (h == n || h == -1) continue;
            copies[n] = fcntl(h, F_DUPFD_CLOEXEC, 3);
            if (copies[n] < 0) failure = {eSpawnDup, errno};
        }
        for (int n = 0; n < 3 && failure.error == 0; ++n)
            if (copies[n] >= 0 && dup2(copies[n], n) < 0) failure = {eSpawnDup, errno};
        if (failure.error == 0) {
            for (int n = 0; n < 3; ++n)
                if (request.handles[n] == -1) close(n);
            for (int n = 0; n < 3; ++n) {
                int h = request.handles[n];
                if (h > 2) close(h);
                if (copies[n] >= 0) close(copies[n]);
            }
        }
    }
    if (failure.error == 0) {
        if (request.startStopped) kill(getpid(), SIGSTOP);
        execve(path, request.argv, request.envp);
        failure = {eSpawnExec, errno};
    }
    // The parent may have stopped listening (a child started stopped): a broken pipe must not
    // kill us before we exit with 127.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, NULL);
    ssize_t unused = write(reportFd, &failure, sizeof(failure));
    (void)unused;
    _exit(127);
}

// One report of the child, retried on EINTR: true when a whole failure record came.
bool readChildFailure(int fd, ChildFailure& failure) {
    ssize_t n;
    do {
        n = read(fd, &failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(failure));
}

}  // namespace

int readExecReport(int fd, SpawnStep& failedStep) {
    failedStep = eSpawnStart;
    if (fd < 0) return 0;
    ChildFailure failure = {eSpawnStart, 0};
    bool failed = readChildFailure(fd, failure);
    close(fd);
    if (!failed) return 0;
    failedStep = static_cast<SpawnStep>(failure.step);
    return failure.error;
}

int spawnProcess(const SpawnRequest& request, pid_t& pid, SpawnStep& failedStep, int* execReport) {
    pid = -1;
    failedStep = eSpawnStart;
    if (execReport != nullptr) *execReport = -1;
    if (request.path == NULL || request.argv == NULL || request.envp == NULL) return EINVAL;
    std::string path;
    if (request.searchPath) {
        failedStep = eSpawnExec;
        int e = resolveOnPath(request.path, path);
        if (e != 0) return e;
    } else {
        path = request.path;
    }
    // A stopped child cannot tell us before it is let go that its program will not start: what
    // can be seen now is refused now, the rest comes through execReport.
    if (request.startStopped) {
        failedStep = eSpawnExec;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        if (access(path.c_str(), X_OK) != 0) return errno;
        failedStep = eSpawnStart;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    pid_t child = fork();
    if (child != 0) pthread_sigmask(SIG_SETMASK, &mask, NULL);
    if (child < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (child == 0) {
        close(report[0]);
        runChild(path.c_str(), request, report[1], mask);
    }
    close(report[1]);

    ChildFailure failure = {eSpawnStart, 0};
    bool failed = false;
    if (request.startStopped) {
        // Until it has stopped, a SIGCONT could come too early and leave it stopped for good.
        siginfo_t info;
        int rc;
        do {
            memset(&info, 0, sizeof(info));
            rc = waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 && info.si_code != CLD_STOPPED) {
            failed = readChildFailure(report[0], failure);
        } else if (rc == 0 && execReport != nullptr) {
            // Stopped before its exec: the report comes after the SIGCONT.
            *execReport = report[0];
            report[0] = -1;
        }
    } else {
        failed = readChildFailure(report[0], failure);
    }
    if (report[0] >= 0) close(report[0]);
    if (failed) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        failedStep = static_cast<SpawnStep>(failure.step);
        return failure.error;
    }
    pid = child;
    return 0;
}

char** environmentBlock() { return environ; }

}  // namespace vrplatform
