/*
 * Separates callers from the platform's process code through three abstract classes. A caller
 * takes the manager, starts or opens a process through it and then works with the shared handle it
 * gets back, or uses the manager's calls that take a process id directly. Results come back
 * through reference parameters, while the returned VrResult tells whether they were filled.
 */
#pragma once
// The process manager's interfaces: the manager itself, a handle on one process and a process
// environment. Predicates answer VrStatus::eYes / eNo in the result's code.
#include <list>
#include <memory>

#include "VrResult.h"
#include "VrString.h"

// Forward declarations are enough here, because both types appear only by reference or pointer.
class VrProcessStartInfo;
struct VrProcessStdHandles;

namespace vrrt {

class IProcess {
public:
    virtual VrResult resume() = 0;
    virtual vrint32 getId() = 0;
    virtual VrResult getSessionId(vrint32& sessionId) = 0;
    virtual VrResult isInCurrentSession() = 0;
    virtual VrResult isRootUser() = 0;
    virtual VrResult isPrivileged() = 0;
    virtual VrResult reservedCall() = 0;
    virtual VrResult wait(vruint32 timeoutMs) = 0;
    virtual VrResult terminate() = 0;
    // Eight bits wide, so only values 0 to 255 can be reported.
    virtual VrResult getExitCode(vruint8& exitCode) = 0;
    virtual VrResult reservedQuery(vrint64& out) = 0;
    virtual ~IProcess() {}
};

class IProcessEnvironment {
public:
    // Appends "NAME=value" per entry, in name order.
    virtual VrResult toStrings(std::list<VrString>& out) = 0;
    // Appends to out, as toStrings does, so a caller who wants only these names passes an empty
    // list.
    virtual VrResult getNames(std::list<VrString>& out) = 0;
    // 2008 when absent; the output is then untouched.
    virtual VrResult getValue(const VrString& name, VrString& value) = 0;
    virtual VrResult setValue(const VrString& name, const VrString& value) = 0;
    // Removing a name that is not set counts as success.
    virtual VrResult removeValue(const VrString& name) = 0;
    virtual ~IProcessEnvironment() {}
};

// Time-outs in milliseconds; this value waits without limit.
const vruint32 kProcessWaitForever = 0xFFFFFFFFu;

class IProcessManager {
public:
    virtual vrint32 getCurrentProcessId() = 0;
    virtual VrResult getEnvironment(std::shared_ptr<IProcessEnvironment>& environment) = 0;
    virtual VrResult startProcess(const VrProcessStartInfo& info) = 0;
    virtual VrResult startProcess(std::shared_ptr<IProcess>& process, const VrString& program,
                                  const std::list<VrString>* arguments, const std::list<VrString>* environment,
                                  const VrProcessStdHandles* handles, bool startSuspended) = 0;
    virtual VrResult startProcess(std::shared_ptr<IProcess>& process, const VrString& commandLine) = 0;
    // For callers who need no handle: the process starts running at once, since nobody could
    // resume it.
    virtual VrResult startProcess(const VrString& program, const std::list<VrString>* arguments,
                                  const std::list<VrString>* environment, const VrProcessStdHandles* handles) = 0;
    virtual VrResult startProcess(const VrString& commandLine) = 0;
    virtual VrResult openProcess(vrint32 pid, std::shared_ptr<IProcess>& process) = 0;
    // Callers share one object for as long as somebody holds it.
    virtual VrResult getCurrentProcess(std::shared_ptr<IProcess>& process) = 0;
    virtual VrResult waitForExit(vrint32 pid, vruint32 timeoutMs) = 0;
    virtual VrResult terminate(vrint32 pid) = 0;
    virtual VrResult findProcessesByName(const VrString& name, bool sameSessionOnly, std::list<vrint32>& pids) = 0;
    // Succeeds only for exactly one match; none and several are different errors, and pid is then
    // left alone. Use findProcessesByName where several are expected.
    virtual VrResult findProcessByName(const VrString& name, bool sameSessionOnly, vrint32& pid) = 0;
    virtual VrResult isInCurrentSession(vrint32 pid) = 0;
    virtual VrResult isRootUser() = 0;
    virtual VrResult isPrivileged() = 0;
    virtual VrResult makeCommandLine(const VrString& program, const VrString& arguments, VrString& out) = 0;
    virtual VrResult makeCommandLine(const VrString& program, const std::list<VrString>& arguments,
                                     VrString& out) = 0;
    // PATH folders come before the current directory, and path is written only when a file is
    // found. With both switches false there is nowhere to look, and the answer is not found.
    virtual VrResult findExecutable(const VrString& name, VrString& path, bool searchPath,
                                    bool searchCurrentDirectory) = 0;
    virtual VrResult reservedProcessQuery(vrint32 pid, vrint64& out) = 0;
    virtual VrResult reservedCurrentProcessQuery(vrint64& out) = 0;
    virtual ~IProcessManager() {}
    // The factory behind getCurrentProcess.
    virtual VrResult createCurrentProcess(std::shared_ptr<IProcess>& process) = 0;
};

}  // namespace vrrt
