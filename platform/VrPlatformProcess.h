#pragma once
// Linux process services behind the process manager: the process table from /proc, the login
// session of a process, waiting for a process to end (pidfd), and spawning children with
// redirected standard handles, optionally stopped before their program starts.
// Calls answer 0 or an errno value.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrplatform {

struct ProcessRecord {
    int32_t pid = 0;
    char state = '?';        // the state letter of /proc/<pid>/stat
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    std::string name;        // the kernel's command name, cut at 15 characters
};

// Whether a state letter is a live process (running, sleeping, in disk wait, idle); zombies,
// dead and stopped or traced processes are not.
bool isLiveState(char state);

// Longest command name the kernel keeps; a name of this length may have been cut.
const size_t kCommandNameMax = 15;

// Every process in /proc, in /proc's order; processes that vanish while they are read are left
// out.
int listProcesses(std::vector<ProcessRecord>& out);

// One process; ESRCH when there is none.
int readProcess(int32_t pid, ProcessRecord& out);

// Target of /proc/<pid>/exe, without the " (deleted)" mark of a removed file.
int executablePathOf(int32_t pid, std::string& out);

// A key that is equal for two processes of the same login: the audit session id when the
// kernel keeps one for both, else the real user id.
struct LoginSession {
    bool hasSessionId = false;
    uint32_t sessionId = 0;
    uint32_t realUid = 0;
};
int loginSessionOf(int32_t pid, LoginSession& out);
bool sameLogin(const LoginSession& a, const LoginSession& b);

// Waits until the process has ended (a zombie counts as ended). timeoutMs < 0 waits without
// limit. 0 when it ended, ETIMEDOUT when the time ran out, ESRCH when there is no such process.
int waitForProcessExit(int32_t pid, int64_t timeoutMs);
// The same by looking at the process every few milliseconds, for kernels without pidfds.
int waitForProcessExitByPolling(int32_t pid, int64_t timeoutMs);

// Standard handles of a child: a handle equal to its own descriptor keeps it, -1 closes it,
// any other descriptor is duplicated onto it (and then closed in the child when above 2).
struct SpawnRequest {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const int* handles = nullptr;   // three descriptors, or null for no redirection
    int flags = 0;                  // POSIX_SPAWN_SETSID and POSIX_SPAWN_SETPGROUP are honoured
    bool searchPath = false;        // look a path without "/" up in the PATH of this process
    bool startStopped = false;      // the child stops itself before its program starts
};

enum SpawnStep { eSpawnStart = 0, eSpawnDup = 1, eSpawnClose = 2, eSpawnExec = 3 };

// Starts the child. On failure answers the errno and sets failedStep. A child started stopped
// has stopped when this returns; SIGCONT lets it start its program. Whether that program could
// be started is known only then: with execReport given, a child started stopped hands the read
// end of its report pipe there (close-on-exec) for readExecReport after the SIGCONT; without
// it, the pipe is closed and an exec failure shows only as exit status 127. A path that is not
// a regular file is refused at once (EACCES, as execve does).
int spawnProcess(const SpawnRequest& request, pid_t& pid, SpawnStep& failedStep, int* execReport = nullptr);

// Reads what a child started stopped reports once it was let go: 0 when its program started
// (the pipe closed on exec), else the errno of the failed step (the child then exits with 127).
// Retries on EINTR; closes fd.
int readExecReport(int fd, SpawnStep& failedStep);

// The process's environment block (environ).
char** environmentBlock();

}  // namespace vrplatform
