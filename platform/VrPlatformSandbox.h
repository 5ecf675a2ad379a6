#pragma once
// Children that run work we do not trust: started with an empty environment (or only what the
// caller names), "/" as their
// folder, no new privileges, resource limits, and no descriptors but one socket (their standard
// input and output) and /dev/null (read only) as standard error. Killed and waited for through
// a pidfd, so a signal never reaches a recycled process id.
// Calls answer 0 or an errno value.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vrplatform {

struct SandboxLimits {
    uint64_t cpuSeconds = 2;                  // SIGXCPU after this much CPU time, SIGKILL a second later
    uint64_t addressSpace = 256ull << 20;     // bytes of virtual memory
    bool noFileWrites = true;                 // a file size limit of 0
};

struct SandboxChild {
    pid_t pid = -1;
    int pidfd = -1;
    int io = -1;   // our end of the child's standard input and output (a stream socket)
};

// Starts path with argv and envp (NULL: an empty environment); on failure nothing is left
// running or open. The child confines itself further (VrSandboxConfine.h).
int spawnSandboxed(const char* path, char* const* argv, const SandboxLimits& limits, SandboxChild& out,
                   char* const* envp = NULL);

// SIGKILL through the pidfd; 0 when sent or when the process has already ended.
int killSandboxed(int pidfd);

// Waits for the child to end and reaps it: exitCode is its exit status, or 128 + the signal
// that ended it.
int reapSandboxed(pid_t pid, int& exitCode);

}  // namespace vrplatform
