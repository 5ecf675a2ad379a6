#pragma once
// The process manager of this platform (the Linux build of the classes named after their
// macOS origin): spawning with redirected handles, waiting for exit, killing, session and
// privilege questions, handles on other processes and on the running one, and the process list.
#include <sys/types.h>

#include <memory>
#include <vector>

#include "VrMutex.h"
#include "VrPlatformProcess.h"
#include "VrProcessManager.h"

// The kernel's record of one process.
typedef vrplatform::ProcessRecord kinfo_proc;

// Frees what new[] made.
struct VrArrayOfByteDeleter {
    template <class T>
    void operator()(T* p) const { delete[] p; }
};

// A snapshot of the process table: pointers into storage its owner keeps.
class VrOsProcInfos : public std::vector<const kinfo_proc*> {
public:
    virtual ~VrOsProcInfos() {}
};

// Selectors of getOsProcessInfos.
enum : vrint32 { eOsProcAll = 0, eOsProcPid = 1 };

// All processes (selector 0) or the one whose id is the argument (selector 1). 2008 when the
// table or the process is not there.
VrResult getOsProcessInfos(vrint32 selector, vrint32 argument, bool withArgument,
                           std::shared_ptr<VrOsProcInfos>& infos);
VrResult getOsProcessInfo(vrint32 pid, std::shared_ptr<const kinfo_proc>& info);

// Login name of the real user; with the flag set, the name stays empty.
VrResult getCurrentUserName(VrString& name, bool flag);

class VrMacProcessManager : public VrProcessManagerImpl, public std::enable_shared_from_this<VrMacProcessManager> {
public:
    VrMacProcessManager();

    VrResult getEnvironment(std::shared_ptr<vrrt::IProcessEnvironment>& environment) override;
    using VrProcessManagerImpl::startProcess;
    VrResult startProcess(const VrProcessStartInfo& info) override;
    VrResult startProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& program,
                          const std::list<VrString>* arguments, const std::list<VrString>* environment,
                          const VrProcessStdHandles* handles, bool startSuspended) override;
    VrResult startProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& commandLine) override;
    VrResult openProcess(vrint32 pid, std::shared_ptr<vrrt::IProcess>& process) override;
    VrResult waitForExit(vrint32 pid, vruint32 timeoutMs) override;
    VrResult terminate(vrint32 pid) override;
    VrResult findProcessesByName(const VrString& name, bool sameSessionOnly, std::list<vrint32>& pids) override;
    VrResult isInCurrentSession(vrint32 pid) override;
    VrResult isRootUser() override;
    VrResult isPrivileged() override;
    VrResult reservedProcessQuery(vrint32 pid, vrint64& out) override;
    VrResult reservedCurrentProcessQuery(vrint64& out) override;
    VrResult createCurrentProcess(std::shared_ptr<vrrt::IProcess>& process) override;

    VrResult spawnProcess(std::shared_ptr<vrrt::IProcess>& process, const VrString& program,
                          const std::list<VrString>* arguments, const std::list<VrString>* environment,
                          const VrProcessStdHandles* handles, bool startSuspended, bool searchPath);

private:
    typedef VrResult (VrMacProcessManager::*SpawnFunction)(std::shared_ptr<vrrt::IProcess>&, const VrString&,
                                                            const std::list<VrString>*,
                                                            const std::list<VrString>*,
                                                            const VrProcessStdHandles*, bool, bool);
    SpawnFunction _spawn;
};

// A process other than the running one.
class VrMacProcess : public vrrt::IProcess {
public:
    VrMacProcess(vrint32 pid, const std::shared_ptr<VrMacProcessManager>& manager, bool isChild, bool suspended);
    ~VrMacProcess() override;

    // A child started suspended: the pipe on which it reports, once resumed, whether program
    // started (see vrplatform::readExecReport). The handle owns fd.
    void adoptExecReport(int fd, const VrString& program);

    // Lets a suspended child go. When its program does not start, the answer is the spawn's
    // failure ("posix_spawn" with the errno), which getExitCode then gives with the code 127.
    VrResult resume() override;
    vrint32 getId() override { return _pid; }
    VrResult getSessionId(vrint32& sessionId) override;
    VrResult isInCurrentSession() override;
    VrResult isRootUser() override;
    VrResult isPrivileged() override;
    VrResult reservedCall() override;
    VrResult wait(vruint32 timeoutMs) override;
    VrResult terminate() override;
    // Only for children: the exit status once it has ended (the signal number and 3502 when a
    // signal ended it), 3500 while it runs.
    VrResult getExitCode(vruint8& exitCode) override;
    VrResult reservedQuery(vrint64& out) override;
    VrResult getOsProcessInfo(std::shared_ptr<const kinfo_proc>& info);

private:
    std::shared_ptr<VrMacProcessManager> _manager;
    vrint32 _pid;
    VrThreadMutex _mutex;
    bool _suspended;
    bool _isChild;
    bool _exited;
    vruint8 _exitCode;
    VrResult _exitResult;
    int _execReport;  // -1 when there is no report to read
    VrString _program;
};

// The running process.
class VrMacCurrentProcess : public VrCurrentProcess {
public:
    explicit VrMacCurrentProcess(VrMacProcessManager* manager);

    VrResult resume() override;
    vrint32 getId() override { return _pid; }
    VrResult getSessionId(vrint32& sessionId) override;
    VrResult isInCurrentSession() override;
    VrResult isRootUser() override;
    VrResult isPrivileged() override;
    VrResult reservedCall() override;
    VrResult wait(vruint32 timeoutMs) override;
    VrResult terminate() override;
    VrResult getExitCode(vruint8& exitCode) override;
    VrResult reservedQuery(vrint64& out) override;

private:
    vrint32 _pid;
    [[maybe_unused]] VrMacProcessManager* _manager;  // not owned
};
