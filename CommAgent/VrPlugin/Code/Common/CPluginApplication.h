#pragma once
// The process-wide object of the plugin framework: the plugin host, the registrants, the process
// reference count with its quit event, the parsed command line, a lazily made thread pool and
// the log name of the process.
#include <list>
#include <memory>

#include "CPluginHost.h"
#include "VrDynamicThreadPool.h"
#include "VrEvent.h"
#include "VrQueryString.h"

class ILogFile {
public:
    virtual ~ILogFile() {}
};

// Names the process in the log: the option "ModuleName" or the executable's name, with "_%02u"
// and the option "Index" when that is above 0. With inExecutableFolder, the process first moves
// to the executable's folder.
class CLogFileCreator : public ILogFile {
public:
    explicit CLogFileCreator(bool inExecutableFolder);
    // There is no log module to remove here: logs its trace and answers 2007.
    VrResult uninstall();
};

class CPluginApplication : public IProcessRefCountListener {
public:
    CPluginApplication();
    ~CPluginApplication() override;

    VrResult addRef() override;
    void release() override;
    // The options in name order as "name=value" joined by "&"; empty values left out.
    virtual VrResult getCommandLine(VrString& out);
    // 2008 for an absent (or empty) option.
    virtual VrResult getCommandLineValue(const VrString& name, VrString& value);
    virtual VrResult setModuleFlags(bool a, bool b, bool c);
    virtual std::shared_ptr<VrDynamicThreadPool> getThreadPool();
    virtual bool isQuitting();

    VrResult addPluginRegistrant(const std::shared_ptr<IPluginRegistrant>& registrant);
    VrResult loadPlugins();
    CPluginHost& getPluginHost() { return _pluginHost; }
    VrResult shutdown();

    bool isRunningAsService() const { return _runningAsService; }
    vruint32 getRefCount();

    static CPluginApplication* getGlobal();
    static vrint32 getGlobalIndex();

private:
    void initialize();

    std::shared_ptr<VrDynamicThreadPool> _threadPool;
    std::shared_ptr<CLogFileCreator> _logFileCreator;
    VrEvent _evQuit;
    CPluginHost _pluginHost;
    VrMutex _mutexRefCount;
    vruint32 _refCount;
    std::list<std::shared_ptr<IPluginRegistrant>> _registrants;
    bool _runningAsService;
    VrQueryString _options;
    VrResult _lastResult;
    VrMutex _tpoolMutex;
};

// The plugin of that name through the process's plugin application; 2020 without one.
VrResult getPluginByName(const VrString& name, std::shared_ptr<IPlugin>& out);
