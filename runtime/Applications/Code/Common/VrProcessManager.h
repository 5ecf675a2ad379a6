#pragma once
// The process-wide process manager (a singleton made by the runtime initialisers), the
// platform-neutral part of its operations, process environments, start-up records and the
// command-line splitter.
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "VrProcessInterfaces.h"

// Standard handles of a child: a handle equal to its own descriptor (0, 1, 2) keeps it, -1
// closes it in the child, any other descriptor is duplicated onto it.
struct VrProcessStdHandles {
    vrint16 spawnFlags = 0;
    vrint32 input = 0;
    vrint32 output = 1;
    vrint32 error = 2;
};

// What the record form of startProcess starts. Optional fields answer null when absent.
class VrProcessStartInfo {
public:
    void setProcessOut(std::shared_ptr<vrrt::IProcess>* out) { _processOut = out; }
    std::shared_ptr<vrrt::IProcess>* getProcessOut() const { return _processOut; }
    void setCommandLine(const VrString& commandLine) {
        _hasCommandLine = true;
        _commandLine = commandLine;
    }
    const VrString* getCommandLine() const { return _hasCommandLine ? &_commandLine : NULL; }
    void setProgramPath(const VrString& path) {
        _hasProgramPath = true;
        _programPath = path;
    }
    const VrString* getProgramPath() const { return _hasProgramPath ? &_programPath : NULL; }
    void setArguments(const std::list<VrString>& arguments) {
        _hasArguments = true;
        _arguments = arguments;
    }
    const std::list<VrString>* getArguments() const { return _hasArguments ? &_arguments : NULL; }
    void setEnvironment(const std::list<VrString>& environment) {
        _hasEnvironment = true;
        _environment = environment;
    }
    const std::list<VrString>* getEnvironment() const { return _hasEnvironment ? &_environment : NULL; }
    void setStdHandles(const VrProcessStdHandles& handles) {
        _hasStdHandles = true;
        _stdHandles = handles;
    }
    const VrProcessStdHandles* getStdHandles() const { return _hasStdHandles ? &_stdHandles : NULL; }
    void setStartSuspended(bool suspended) { _startSuspended = suspended; }
    bool getStartSuspended() const { return _startSuspended; }

private:
    std::shared_ptr<vrrt::IProcess>* _processOut = NULL;
    bool _hasCommandLine = false;
    VrString _commandLine;
    bool _hasProgramPath = false;
    VrString _programPath;
    bool _hasArguments = false;
    std::list<VrString> _arguments;
    bool _hasEnvironment = false;
    std::list<VrString> _environment;
    bool _hasStdHandles = false;
    VrProcessStdHandles _stdHandles;
    bool _startSuspended = false;
};

// Name -> value, names case-sensitive in byte order. One thread at a time.
class VrProcessEnvironment : public vrrt::IProcessEnvironment {
public:
    VrResult toStrings(std::list<VrString>& out) override;
    VrResult getNames(std::list<VrString>& out) override;
    VrResult getValue(const VrString& name, VrString& value) override;
    VrResult setValue(const VrString& name, const VrString& value) override;
    VrResult removeValue(const VrString& name) override;
    // One "NAME=value" text: 2005 for NULL, 2017 without "=", with an empty name or with a
    // blank, newline, carriage return or tab in the name.
    VrResult setFromText(const char* text);

private:
    std::map<VrString, VrString> _values;
};

// Splits a command line at blanks and control characters outside double quotes; the first
// token is the program. Quotes at the ends of each token are trimmed. 2017 without a token.
VrResult splitCommandLine(const VrString& commandLine, VrString& program, std::list<VrString>& arguments);

// Base of the current-process handle.
class VrCurrentProcess : public vrrt::IProcess {};

// The operations that need no system call of their own.
class VrProcessManagerImpl : public vrrt::IProcessManager {
public:
    vrint32 getCurrentProcessId() override { return _currentProcessId; }
    using vrrt::IProcessManager::startProcess;
    VrResult startProcess(const VrString& program, const std::list<VrString>* arguments,
                          const std::list<VrString>* environment, const VrProcessStdHandles* handles) override;
    VrResult startProcess(const VrString& commandLine) override;
    VrResult getCurrentProcess(std::shared_ptr<vrrt::IProcess>& process) override;
    VrResult findProcessByName(const VrString& name, bool sameSessionOnly, vrint32& pid) override;
    VrResult makeCommandLine(const VrString& program, const VrString& arguments, VrString& out) override;
    VrResult makeCommandLine(const VrString& program, const std::list<VrString>& arguments,
                             VrString& out) override;
    VrResult findExecutable(const VrString& name, VrString& path, bool searchPath,
                            bool searchCurrentDirectory) override;
    ~VrProcessManagerImpl() override;

protected:
    explicit VrProcessManagerImpl(vrint32 currentProcessId);

    vrint32 _currentProcessId;

private:
    // Holds no reference: the handle lives while a caller keeps one.
    std::mutex _currentProcessLock;
    std::weak_ptr<vrrt::IProcess> _currentProcess;
};

// Holder of the process-wide manager.
class VrProcessManager {
public:
    static VrResult init();
    // Empty before init and after shutdown.
    static std::shared_ptr<vrrt::IProcessManager> getInstance();
    static VrResult shutdown();
};
