/*
 * Starts, finds, watches and kills processes through the vrplatform calls, and hands out handles
 * for working on one process. The start calls here end in spawnProcess, which flattens program,
 * arguments and environment into C arrays and wraps the new pid in a VrMacProcess. That handle
 * keeps the manager alive and sends wait and terminate back to it by pid, while resume and
 * getExitCode reap the child themselves and cache its status under the handle's mutex. The manager
 * must already be owned by a shared_ptr when it spawns or opens a process, since both call
 * shared_from_this.
 */
#include "VrMacProcessManager.h"

#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// ---------------------------------------------------------------------------------------------
// Process list

namespace {

// A snapshot together with the records its pointers point into.
class VrOsProcInfosWithBuffer : public VrOsProcInfos {
public:
    // The array gets its final size before the first pointer is taken, so no pointer goes stale.
    // The records are moved out of the caller's vector, whose contents must not be relied on
    // afterwards. The deleter is needed because the memory comes from new[], which a plain
    // shared_ptr<kinfo_proc> would release with delete.
    explicit VrOsProcInfosWithBuffer(std::vector<kinfo_proc>& records)
        : _buffer(new kinfo_proc[records.size()], VrArrayOfByteDeleter()) {
        for (size_t i = 0; i < records.size(); ++i) {
            _buffer.get()[i] = std::move(records[i]);
            push_back(&_buffer.get()[i]);
        }
    }

private:
    std::shared_ptr<kinfo_proc> _buffer;
};

// 1000 * 1000 nanoseconds are one millisecond. A signal can cut the pause short, as the call is
// not repeated.
void sleepOneMillisecond() {
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
}

// The session of pid (0: the running process).
VrResult sessionIdOf(pid_t pid, vrint32& sessionId) {
    pid_t sid = getsid(pid);
    if (sid < 0) return VR_RESULT_WRAP(VrResult("getsid", errno));
    sessionId = static_cast<vrint32>(sid);
    return VrResult(VrError::eNoError);
}

// The name a process is known by: its command name, or, when the kernel may have cut that, the
// file name of its executable. A process whose executable cannot be read keeps its command name.
std::string processName(const kinfo_proc& record) {
    if (record.name.size() < vrplatform::kCommandNameMax) return record.name;
    std::string path;
    if (vrplatform::executablePathOf(record.pid, path) != 0 || path.empty()) return record.name;
    // For "/usr/lib/long-daemon" the last slash is at 8, so the name starts at 9: "long-daemon". A
    // path without a slash is the name itself.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The selector and withArgument must agree: all processes without an argument, or one pid with it.
// Other pairs give eBadParameter. infos is assigned only on success.
VrResult getOsProcessInfos(vrint32 selector, vrint32 argument, bool withArgument,
                           std::shared_ptr<VrOsProcInfos>& infos) {
    std::vector<kinfo_proc> records;
    if (selector == eOsProcAll && !withArgument) {
        int e = vrplatform::listProcesses(records);
        if (e != 0) return VR_RESULT_WRAP(VrResult("sysctl", e));
    } else if (selector == eOsProcPid && withArgument) {
        kinfo_proc record;
        int e = vrplatform::readProcess(argument, record);
        // ESRCH means there is no such process, so callers get eNotFound to test for instead of a
        // system error.
        if (e == ESRCH) return VrResult(VrError::eNotFound);
        if (e != 0) return VR_RESULT_WRAP(VrResult("sysctl", e));
        records.push_back(record);
    } else {
        return VR_RESULT_NEW(VrError::eBadParameter);
    }
    // A successful snapshot therefore holds at least one record, and getOsProcessInfo may call
    // front() without a check.
    if (records.empty()) return VrResult(VrError::eNotFound);
    infos = std::make_shared<VrOsProcInfosWithBuffer>(records);
    return VrResult(VrError::eNoError);
}

VrResult getOsProcessInfo(vrint32 pid, std::shared_ptr<const kinfo_proc>& info) {
    std::shared_ptr<VrOsProcInfos> infos;
    VR_RETURN_IF_FAILED(getOsProcessInfos(eOsProcPid, pid, true, infos));
    // The record shares the ownership of the whole snapshot.
    info = std::shared_ptr<const kinfo_proc>(infos, infos->front());
    return VrResult(VrError::eNoError);
}

// Compares names without regard to case and appends the matches. The final answer looks at the
// whole list, so pids should be empty on entry: entries already in it would turn "none found" into
// success.
VrResult VrMacProcessManager::findProcessesByName(const VrString& name, bool sameSessionOnly,
                                                  std::list<vrint32>& pids) {
    const vrint32 ownPid = static_cast<vrint32>(getpid());
    vrplatform::LoginSession ownSession;
    if (sameSessionOnly) {
        // Read once before the scan, so that failing to learn our own session is an error and not
        // an empty search result.
        int e = vrplatform::loginSessionOf(ownPid, ownSession);
        if (e != 0) return VR_RESULT_WRAP(VrResult("getsid", e));
    }
    std::shared_ptr<VrOsProcInfos> infos;
    VR_RETURN_IF_FAILED(getOsProcessInfos(eOsProcAll, 0, false, infos));
    for (const kinfo_proc* record : *infos) {
        // Leaving out our own pid lets a program look for another instance of itself without
        // finding itself.
        if (record->pid == 0 || record->pid == ownPid) continue;
        // State and pid come from the snapshot, so a process returned here may have ended by the
        // time the caller uses its pid.
        if (!vrplatform::isLiveState(record->state)) continue;
        // The name first: it rules out nearly every process without reading anything more.
        if (strcasecmp(processName(*record).c_str(), name.c_str()) != 0) continue;
        if (sameSessionOnly) {
            vrplatform::LoginSession session;
            // A process gone meanwhile has no session, so it is not ours.
            if (vrplatform::loginSessionOf(record->pid, session) != 0 || !vrplatform::sameLogin(session, ownSession))
                continue;
        }
        pids.push_back(record->pid);
    }
    return VrResult(pids.empty() ? VrError::eNotFound : VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// VrMacProcessManager

VrMacProcessManager::VrMacProcessManager()
    : VrProcessManagerImpl(static_cast<vrint32>(getpid())), _spawn(&VrMacProcessManager::spawnProcess) {}

// An entry that setFromText refuses fails the whole call, and environment is assigned only when
// every entry was taken. A spawn without an environment of its own depends on this call and fails
// with it.
VrResult VrMacProcessManager::getEnvironment(std::shared_ptr<vrrt::IProcessEnvironment>& environment) {
    char** block = vrplatform::environmentBlock();
    if (block == NULL) return VR_RESULT_NEW(VrError::eNotFound);
    auto parsed = std::make_shared<VrProcessEnvironment>();
    for (char** entry = block; *entry != NULL; ++entry) VR_RETURN_IF_FAILED(parsed->setFromText(*entry));
    environment = parsed;
    return VrResult(VrError::eNoError);
}

// A program path wins over a command line: with both set, the command line is not looked at.
// Arguments from the record count only beside a program path, since a command line brings its own.
VrResult VrMacProcessManager::startProcess(const VrProcessStartInfo& info) {
    VrString program;
    std::list<VrString> arguments;
    const std::list<VrString>* argumentList = NULL;
    if (info.getProgramPath() != NULL) {
        program = *info.getProgramPath();
        argumentList = info.getArguments();
    } else if (info.getCommandLine() != NULL) {
        VR_RETURN_IF_FAILED(splitCommandLine(*info.getCommandLine(), program, arguments));
        argumentList = &arguments;
    } else {
        return VR_RESULT_NEW(VrError::eBadParameter);
    }
    std::shared_ptr<vrrt::IProcess> local;
    // Without a slot from the caller the handle is destroyed on return. Whoever wants to resume
    // the child or learn its exit code through the handle must therefore set one.
    std::shared_ptr<vrrt::IProcess>& out = info.getProcessOut() != NULL ? *info.getProcessOut() : local;
    vrrt::IProcessManager& self = *this;
    return self.startProcess(out, program, argumentList, info.getEnvironment(), info.getStdHandles(),
                             info.getStartSuspended());
}

VrResult VrMacProcessManager::startProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& program,
                                           const std::list<VrString>* arguments,
                                           const std::list<VrString>* environment,
                                           const VrProcessStdHandles* handles, bool startSuspended) {
    // _spawn was set to spawnProcess in the constructor. The last argument leaves searchPath off.
    return (this->*_spawn)(process, program, arguments, environment, handles, startSuspended, false);
}

// The NULLs mean that the child gets this process's environment and no handle redirection; it is
// not started suspended.
VrResult VrMacProcessManager::startProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& commandLine) {
    VrString program;
    std::list<VrString> arguments;
    VR_RETURN_IF_FAILED(splitCommandLine(commandLine, program, arguments));
    return (this->*_spawn)(process, program, &arguments, NULL, NULL, false, false);
}

namespace {

// Redirection steps are reported under the name of the matching posix_spawn file action. All other
// steps count as posix_spawn itself.
const char* spawnStepName(vrplatform::SpawnStep step) {
    switch (step) {
        case vrplatform::eSpawnDup: return "posix_spawn_file_actions_adddup2";
        case vrplatform::eSpawnClose: return "posix_spawn_file_actions_addclose";
        default: return "posix_spawn";
    }
}

// The result of a spawn that failed at step with errno e.
VrResult spawnFailure(vrplatform::SpawnStep step, int e, const char* program) {
    VrResult failed("posix_spawn", e);
    if (step != vrplatform::eSpawnExec && step != vrplatform::eSpawnStart) failed = VrResult(spawnStepName(step), e);
    // ENOENT alone does not say which file is missing, so the path is added to the text.
    if (e == ENOENT) failed.appendFormat("program path: \"%s\"", program);
    return failed;
}

// NULL-terminated pointers into a list of strings that outlives them.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    // The pointers go into the strings' own buffers, so texts must not grow or change while they
    // are in use. An empty string still gives a valid pointer, to its terminator.
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(&text[0]);
    out.push_back(NULL);
    return out;
}

}  // namespace

VrResult VrMacProcessManager::spawnProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& program,
                                           const std::list<VrString>* arguments,
                                           const std::list<VrString>* environment,
                                           const VrProcessStdHandles* handles, bool startSuspended,
                                           bool searchPath) {
    // A path ending in "/" can only name a directory, so it is refused before anything is set up.
    if (program.length() == 0 || program.endsWith("/") == VrStatus::eYes)
        return VR_RESULT_NEW(VrError::eBadParameter);

    // Declared outside the block because environment may point at it until the texts are copied
    // below.
    std::list<VrString> ownEnvironment;
    if (environment == NULL) {
        std::shared_ptr<vrrt::IProcessEnvironment> current;
        VR_RETURN_IF_FAILED(getEnvironment(current));
        VR_RETURN_IF_FAILED(current->toStrings(ownEnvironment));
        environment = &ownEnvironment;
    }
    // The program is its own first argument: "/bin/ls" with the list {"-l"} gives two texts and,
    // with the closing NULL, three argv pointers.
    std::vector<std::string> argvTexts(1, program.c_str());
    if (arguments != NULL)
        for (const VrString& argument : *arguments) argvTexts.push_back(argument.c_str());
    // An empty list is not the same as NULL: it yields an envp holding just the closing NULL, so
    // no variables are passed on.
    std::vector<std::string> envTexts;
    for (const VrString& entry : *environment) envTexts.push_back(entry.c_str());
    // Taken only when both text vectors are complete, as a later push_back could move the strings
    // and leave these pointers dangling.
    std::vector<char*> argv = pointersTo(argvTexts), envp = pointersTo(envTexts);

    // Must live until the spawn call, because the request keeps only a pointer to it. The index is
    // the child's descriptor: 0 input, 1 output, 2 error.
    int handleArray[3];
    vrplatform::SpawnRequest request;
    request.path = argvTexts[0].c_str();
    request.argv = argv.data();
    request.envp = envp.data();
    if (handles != NULL) {
        handleArray[0] = handles->input;
        handleArray[1] = handles->output;
        handleArray[2] = handles->error;
        request.handles = handleArray;
        request.flags = handles->spawnFlags;
    }
    request.searchPath = searchPath;
    request.startStopped = startSuspended;

    pid_t pid = -1;
    vrplatform::SpawnStep step = vrplatform::eSpawnStart;
    // Stays -1 when there is no report to read. Otherwise the descriptor belongs to this function
    // until the child's handle adopts it.
    int execReport = -1;
    int e = vrplatform::spawnProcess(request, pid, step, &execReport);
    if (e != 0) return VR_RESULT_WRAP(spawnFailure(step, e, program.c_str()));
    std::shared_ptr<VrMacProcess> child;
    // Making the handle can throw while the descriptor has no owner yet, so it is closed here
    // before the exception goes on.
    try {
        child = std::make_shared<VrMacProcess>(static_cast<vrint32>(pid), shared_from_this(), true, startSuspended);
    } catch (...) {
        if (execReport >= 0) close(execReport);
        throw;
    }
    // A child started suspended reports whether its program started once resume lets it go.
    if (execReport >= 0) child->adoptExecReport(execReport, program);
    process = child;
    return VrResult(VrError::eNoError);
}

// Our own pid gives the current-process handle, which refuses wait and terminate. For other pids
// the lookup only proves that the process exists at this moment. The handle is not marked as a
// child, so its getExitCode answers eNoAccess.
VrResult VrMacProcessManager::openProcess(vrint32 pid, std::shared_ptr<vrrt::IProcess>& process) {
    if (pid <= 0) return VR_RESULT_NEW(VrError::eBadParameter);
    if (pid == _currentProcessId) return getCurrentProcess(process);
    std::shared_ptr<const kinfo_proc> info;
    VR_RETURN_IF_FAILED(getOsProcessInfo(pid, info));
    process = std::make_shared<VrMacProcess>(pid, shared_from_this(), false, false);
    return VrResult(VrError::eNoError);
}

VrResult VrMacProcessManager::waitForExit(vrint32 pid, vruint32 timeoutMs) {
    // Process ids of 0 and below name process groups, ours among them.
    if (pid <= 0) return VR_RESULT_NEW(VrError::eBadParameter);
    // Widening to 64 bits keeps long timeouts positive: 3000000000 ms would not fit a signed
    // 32-bit number, and negative is reserved for waiting without limit.
    int64_t timeout = timeoutMs == vrrt::kProcessWaitForever ? -1 : static_cast<int64_t>(timeoutMs);
    int e = vrplatform::waitForProcessExit(pid, timeout);
    if (e == ETIMEDOUT) return VrResult(VrError::eTimeout);
    if (e != 0) return VR_RESULT_WRAP(VrResult("kevent", e));
    sleepOneMillisecond();
    return VrResult(VrError::eNoError);
}

// To kill, 0 means our own process group and -1 every process we may signal, so the check must
// come first. The call does not wait for the process to end.
VrResult VrMacProcessManager::terminate(vrint32 pid) {
    if (pid <= 0) return VR_RESULT_NEW(VrError::eBadParameter);
    if (kill(pid, SIGKILL) != 0) return VR_RESULT_WRAP(VrResult("kill", errno));
    return VrResult(VrError::eNoError);
}

// The answer is a status, eYes or eNo; a session that cannot be read is an error and never eNo.
VrResult VrMacProcessManager::isInCurrentSession(vrint32 pid) {
    if (pid <= 0) return VR_RESULT_NEW(VrError::eBadParameter);
    vrplatform::LoginSession theirs, ours;
    int e = vrplatform::loginSessionOf(pid, theirs);
    // Runs only if the first lookup worked, so e keeps the first failure.
    if (e == 0) e = vrplatform::loginSessionOf(static_cast<vrint32>(getpid()), ours);
    if (e != 0) return VR_RESULT_WRAP(VrResult("getsid", e));
    return VrResult(vrplatform::sameLogin(theirs, ours) ? VrStatus::eYes : VrStatus::eNo);
}

// The effective user decides, so a set-user-ID root program counts as root whoever started it.
VrResult VrMacProcessManager::isRootUser() { return VrResult(geteuid() == 0 ? VrStatus::eYes : VrStatus::eNo); }

VrResult VrMacProcessManager::isPrivileged() { return isRootUser(); }

VrResult VrMacProcessManager::reservedProcessQuery(vrint32, vrint64&) { return VrResult(VrError::eNotImplemented); }

VrResult VrMacProcessManager::reservedCurrentProcessQuery(vrint64&) { return VrResult(VrError::eNotImplemented); }

// The handle gets a plain pointer and does not keep the manager alive, unlike a VrMacProcess.
VrResult VrMacProcessManager::createCurrentProcess(std::shared_ptr<vrrt::IProcess>& process) {
    process = std::make_shared<VrMacCurrentProcess>(this);
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// VrMacProcess

VrMacProcess::VrMacProcess(vrint32 pid, const std::shared_ptr<VrMacProcessManager>& manager, bool isChild,
                           bool suspended)
    : _manager(manager),
      _pid(pid),
      _suspended(suspended),
      _isChild(isChild),
      _exited(false),
      _exitCode(0),
      _exitResult(VrError::eNotInitialized),
      _execReport(-1) {}

// Closes a report adopted earlier, so the handle owns at most one descriptor. The program name is
// kept for the failure text in resume.
void VrMacProcess::adoptExecReport(int fd, const VrString& program) {
    VrScopedLock lock(_mutex);
    if (_execReport >= 0) close(_execReport);
    _execReport = fd;
    _program = program;
}

VrMacProcess::~VrMacProcess() {
    // Still set only if resume never got to read the report.
    if (_execReport >= 0) close(_execReport);
    // Reaps a child that has already ended; one that still runs is left alone.
    if (_isChild && !_exited) {
        int status;
        waitpid(_pid, &status, WNOHANG);
    }
}

// Works once: the flag is cleared before the signal is sent, so a second call gives eBadStatus
// even if the first one failed. The mutex is held through the report and the reaping, so a
// getExitCode on another thread waits and then sees the final state.
VrResult VrMacProcess::resume() {
    VrScopedLock lock(_mutex);
    if (!_suspended) return VrResult(VrError::eBadStatus);
    _suspended = false;
    if (kill(_pid, SIGCONT) != 0) return VR_RESULT_WRAP(VrResult("kill", errno));
    // Without a report, success only means that the signal was sent.
    if (_execReport < 0) return VrResult(VrError::eNoError);
    vrplatform::SpawnStep step = vrplatform::eSpawnStart;
    int e = vrplatform::readExecReport(_execReport, step);
    // The handle gives up the descriptor here, so neither the destructor nor adoptExecReport
    // closes that number again.
    _execReport = -1;
    if (e == 0) return VrResult(VrError::eNoError);
    // Its program did not start: the child exits with 127 at once. It is reaped here, and its
    // exit status carries the spawn's failure rather than a success.
    VrResult failed = spawnFailure(step, e, _program.c_str());
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(_pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // The status can be collected only once. Caching it lets getExitCode answer from these fields;
    // its own waitpid would find no child any more.
    if (rc == _pid) {
        _exitCode = WIFEXITED(status) ? static_cast<vruint8>(WEXITSTATUS(status)) : static_cast<vruint8>(WTERMSIG(status));
        _exitResult = failed;
        _exited = true;
    }
    return VR_RESULT_WRAP(failed);
}

VrResult VrMacProcess::getSessionId(vrint32& sessionId) { return sessionIdOf(_pid, sessionId); }

VrResult VrMacProcess::isInCurrentSession() { return _manager->isInCurrentSession(_pid); }

// Reads the process record anew on each call, so a process that is gone gives a failure rather
// than eNo.
VrResult VrMacProcess::isRootUser() {
    std::shared_ptr<const kinfo_proc> info;
    VR_RETURN_IF_FAILED(getOsProcessInfo(info));
    return VrResult(info->effectiveUid == 0 ? VrStatus::eYes : VrStatus::eNo);
}

VrResult VrMacProcess::isPrivileged() { return isRootUser(); }

VrResult VrMacProcess::reservedCall() { return VrResult(VrError::eNotImplemented); }

VrResult VrMacProcess::wait(vruint32 timeoutMs) {
    VrResult r = _manager->waitForExit(_pid, timeoutMs);
    // A process that can no longer be found has ended, which is what the caller waited for, so
    // this counts as success.
    if (r.getCode() == VrError::eNotFound) {
        sleepOneMillisecond();
        return VrResult(VrError::eNoError);
    }
    return r;
}

VrResult VrMacProcess::terminate() { return _manager->terminate(_pid); }

// Polls without blocking. The first call that finds the child ended reaps it and caches the
// outcome, and later calls answer from the cache. exitCode is written only once the child has
// ended. The result tells how it ended, not whether it did well: exit(3) gives 3 with eNoError,
// SIGKILL gives 9 with eSignaled.
VrResult VrMacProcess::getExitCode(vruint8& exitCode) {
    if (!_isChild) return VR_RESULT_NEW(VrError::eNoAccess);
    VrScopedLock lock(_mutex);
    if (!_exited) {
        int status = 0;
        pid_t rc;
        do {
            rc = waitpid(_pid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            // There is no such child left to wait for, for instance because its status was
            // collected elsewhere in the process.
            if (errno == ECHILD) return VrResult(VrError::eNotFound);
            return VR_RESULT_WRAP(VrResult("waitpid", errno));
        }
        if (rc == 0) return VrResult(VrProcessError::eStillRunning);
        if (rc != _pid) return VR_RESULT_NEW(VrError::eUnexpected);
        // A stopped child has not been reaped and can go on, so nothing is cached.
        if (WIFSTOPPED(status)) return VrResult(VrProcessError::eStillRunning);
        if (WIFEXITED(status)) {
            // Only the low eight bits of an exit status survive: exit(259) arrives as 3.
            _exitCode = static_cast<vruint8>(WEXITSTATUS(status));
            _exitResult = VrResult(VrError::eNoError);
        } else {
            // Neither stopped nor exited leaves a signal as the cause, so WTERMSIG is valid here.
            int signal = WTERMSIG(status);
            _exitCode = static_cast<vruint8>(signal);
            _exitResult = VrResult(VrProcessError::eSignaled, "process terminated on signal %d", signal);
        }
        _exited = true;
    }
    exitCode = _exitCode;
    return _exitResult;
}

VrResult VrMacProcess::reservedQuery(vrint64& out) {
    VR_RETURN_IF_FAILED(_manager->reservedProcessQuery(_pid, out));
    return VrResult(VrError::eNoError);
}

VrResult VrMacProcess::getOsProcessInfo(std::shared_ptr<const kinfo_proc>& info) {
    // The leading :: is needed because the member of the same name hides the free function.
    VR_RETURN_IF_FAILED(::getOsProcessInfo(_pid, info));
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// VrMacCurrentProcess

VrMacCurrentProcess::VrMacCurrentProcess(VrMacProcessManager* manager)
    : _pid(static_cast<vrint32>(getpid())), _manager(manager) {}

// Like wait, terminate and getExitCode below, refused with eCurrentProcess, so code that may have
// opened its own pid must expect that answer.
VrResult VrMacCurrentProcess::resume() { return VrResult(VrProcessError::eCurrentProcess); }

// 0 makes getsid answer for the calling process.
VrResult VrMacCurrentProcess::getSessionId(vrint32& sessionId) { return sessionIdOf(0, sessionId); }

VrResult VrMacCurrentProcess::isInCurrentSession() { return VrResult(VrStatus::eYes); }

// Asks the system directly instead of reading a process record as VrMacProcess does, so there is
// no failure to report.
VrResult VrMacCurrentProcess::isRootUser() { return VrResult(geteuid() == 0 ? VrStatus::eYes : VrStatus::eNo); }

VrResult VrMacCurrentProcess::isPrivileged() { return isRootUser(); }

VrResult VrMacCurrentProcess::reservedCall() { return VrResult(VrProcessError::eCurrentProcess); }

VrResult VrMacCurrentProcess::wait(vruint32) { return VrResult(VrProcessError::eCurrentProcess); }

VrResult VrMacCurrentProcess::terminate() { return VrResult(VrProcessError::eCurrentProcess); }

VrResult VrMacCurrentProcess::getExitCode(vruint8&) { return VrResult(VrProcessError::eCurrentProcess); }

VrResult VrMacCurrentProcess::reservedQuery(vrint64& out) {
    // Takes the manager from the holder and not from _manager, which is not owned and may be gone.
    // The shared pointer keeps it alive during the query, and after shutdown the answer is
    // eNotImplemented.
    std::shared_ptr<vrrt::IProcessManager> manager = VrProcessManager::getInstance();
    if (!manager) return VR_RESULT_NEW(VrError::eNotImplemented);
    VR_RETURN_IF_FAILED(manager->reservedCurrentProcessQuery(out));
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------

VrResult getCurrentUserName(VrString& name, bool flag) {
    // Cleared first, so the name is also empty when the flag is set or the lookup fails.
    name.clear();
    if (flag) return VrResult(VrError::eNoError);
    // getpwuid_r puts the strings of the entry in here and pw_name points into it, so the name has
    // to be copied before the buffer goes.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = NULL;
    // A user id without an entry returns 0 with found NULL, so both must be checked. getuid gives
    // the real user, not the effective one that isRootUser looks at.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == NULL)
        return VR_RESULT_NEW(VrError::eSomeError);
    return name.assign(found->pw_name);
}
