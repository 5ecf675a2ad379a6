#pragma once
// The seccomp filter a sandboxed child puts on itself before it touches untrusted input (the PAC
// evaluator does so first thing). Once installed it lasts for the process and cannot be lifted;
// any call outside the list fails with EPERM, and a call through another architecture's table
// kills the process.
//
// Allowed: read and readv on descriptor 0, write and writev on 1 and 2 (its socket and standard
// error), close, memory (mmap and mprotect without PROT_EXEC, munmap, mremap, brk, madvise),
// futex, the clocks, getpid and gettid, signals to itself only (kill, tkill, tgkill),
// rt_sigreturn and rt_sigprocmask, exit and exit_group. So: no file opened, created, truncated, removed or
// renamed, no folder made, no socket made or connected, no fork, clone or exec, no signal to
// another process, no ptrace, no privileges.
namespace vrplatform {

// 0, or an errno value when the filter could not be installed (the caller then must not go on).
int confineSandboxed();

}  // namespace vrplatform
