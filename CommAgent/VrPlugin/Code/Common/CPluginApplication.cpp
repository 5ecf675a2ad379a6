/*
 * Holds the process-wide plugin state and ties the lives of counted plugins to the quit event. The
 * constructor publishes the object in gApplication and makes it the host's reference-count
 * listener; registrants are then added, loadPlugins installs them, and the host creates a plugin
 * when it is first asked for. The host calls addRef and release for plugins that the process waits
 * for, and the count falling to zero sets _evQuit, after which addRef refuses. The count and the
 * thread pool have a mutex each.
 */
#include "CPluginApplication.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "CommandLine.h"
#include "FunctionTracer.h"
#include "VrDirectory.h"
#include "VrFileSpec.h"
#include "VrLog.h"

namespace {

std::atomic<CPluginApplication*> gApplication{nullptr};
std::atomic<vrint32> gIndex{0};

// The pool outlives the application until exit, as a task may still be finishing on it.
std::shared_ptr<VrDynamicThreadPool>& processPool() {
    // Allocated with new and not deleted, so no static destructor drops the last reference to the
    // pool at exit.
    static std::shared_ptr<VrDynamicThreadPool>* pool = new std::shared_ptr<VrDynamicThreadPool>();
    return *pool;
}

}  // namespace

CLogFileCreator::CLogFileCreator(bool inExecutableFolder) {
    VrString exe;
    if (inExecutableFolder) {
        // The move to the executable's folder is best effort: a failure of either call is ignored
        // and the current folder stays as it was.
        if (getExecutablePath(exe).isSuccess()) (void)VrDirectory::setCurrent(VrFileSpec::getPart(VrFileSpec::eFolderPath, exe));
    } else {
        VrString current;
        VrResult r = VrDirectory::getCurrent(current);
        if (r.isError()) vrLogResultText(2, "init", r, "Failed to read the current folder");
    }
    vrLog(0, "init", NULL, "log dir received");

    VrQueryString options;
    parseCommandLine(options, NULL);
    VrString name;
    if (options.getValue("ModuleName", name).isError() || name.length() == 0) {
        // The path has been read already if inExecutableFolder was set; otherwise it is fetched
        // here, and only when ModuleName gives no name.
        if (exe.length() == 0) (void)getExecutablePath(exe);
        name = VrFileSpec::getPart(VrFileSpec::eBaseName, exe);
    }
    VrString index;
    if (options.getValue("Index", index).isSuccess() && index.length() != 0) {
        vrint32 n = 0;
        // Text that is not a number, zero and negative values add no suffix. Index 3 turns the
        // name "Agent" into "Agent_03", and 123 gives "Agent_123", as the width is only a minimum.
        if (index.toInt32(&n, 10).isSuccess() && n > 0) {
            VrString suffix;
            suffix.format(16, "_%02u", static_cast<vruint32>(n));
            name.append(suffix);
        }
    }
    vrLogSetAppName(name.c_str());
}

VrResult CLogFileCreator::uninstall() {
    FunctionTracer trace("%s", "uninstall");
    return VrResult(VrError::eNotInitialized);
}

// _evQuit is manual-reset and starts unset. The tryWait calls in addRef and isQuitting must not
// consume it, because once set it has to stay set for every later check.
CPluginApplication::CPluginApplication()
    : _evQuit("CPLuginApplication::_evQuit", VrEvent::eManualReset, false),
      _mutexRefCount("CPluginApplication::_mutexRefCount"),
      _refCount(0),
      _runningAsService(false),
      _lastResult(VrError::eNoError),
      _tpoolMutex("CPLuginApplication::_tpoolMutex") {
    _logFileCreator.reset(new (std::nothrow) CLogFileCreator(true));
    if (!_logFileCreator) vrLog(3, NULL, NULL, "failed to allocate log file object");
    initialize();
}

void CPluginApplication::initialize() {
    _refCount = 0;
    _runningAsService = false;
    _lastResult = VrResult(VrError::eNoError);
    vrLogSetDebugEnabled(true);
    vrLogSetThreadTextEnabled(true);
    VrQueryString options;
    parseCommandLine(options, NULL);
    VrString value;
    // atoi gives 0 for text that does not start with a number. Without the option, gIndex keeps
    // its earlier value.
    if (options.getValue("Index", value).isSuccess() && value.length() != 0) gIndex = atoi(value.c_str());
    if (options.getValue("RunningAsService", value).isSuccess() &&
        value.compareIgnoreCase("YES", VrString::npos).getCode() == VrStatus::eEqualTo)
        _runningAsService = true;
    // From here on the host can count plugins into this object's reference count.
    _pluginHost.setRefCountListener(this);
    gApplication = this;
}

CPluginApplication::~CPluginApplication() {
    CPluginApplication* self = this;
    // Cleared only if it still points to this object, so an application constructed later stays
    // published.
    gApplication.compare_exchange_strong(self, nullptr);
    // Needed before the members go: _mutexRefCount is declared after _pluginHost and is therefore
    // destroyed before it, so the host must not call release on this object any more.
    _pluginHost.setRefCountListener(NULL);
}

CPluginApplication* CPluginApplication::getGlobal() { return gApplication.load(); }

vrint32 CPluginApplication::getGlobalIndex() { return gIndex.load(); }

VrResult CPluginApplication::addRef() {
    VrScopedLock lock(_mutexRefCount);
    // The check and the increment share the mutex under which release sets the event, so no
    // reference can slip in between the last release and the quit signal.
    if (_evQuit.tryWait().getCode() == VrStatus::eYes)
        return VR_RESULT_WRAP(VrResult(VrError::eBadStatus, "The process is already shutting down"));
    ++_refCount;
    return VrResult(VrError::eNoError);
}

void CPluginApplication::release() {
    vrLog(0, NULL, NULL, "release");
    VrScopedLock lock(_mutexRefCount);
    // A surplus release neither wraps the unsigned count nor sets the event. After two addRef
    // calls, the second release takes the count from 1 to 0 and signals quit.
    if (_refCount == 0) return;
    if (--_refCount == 0) _evQuit.set();
}

vruint32 CPluginApplication::getRefCount() {
    VrScopedLock lock(_mutexRefCount);
    return _refCount;
}

bool CPluginApplication::isQuitting() { return _evQuit.tryWait().getCode() == VrStatus::eYes; }

VrResult CPluginApplication::getCommandLine(VrString& out) {
    VrQueryString options;
    parseCommandLine(options, NULL);
    VrQueryString filled;
    for (const auto& p : options.getParameters())
        if (p.second.length() != 0) filled[p.first] = p.second;
    out = filled.encode(false);
    return VrResult(VrError::eNoError);
}

VrResult CPluginApplication::getCommandLineValue(const VrString& name, VrString& value) {
    // The options are cached on first use, built from the text of getCommandLine, which drops
    // empty values. If no option has a value the cache stays empty, and the command line is parsed
    // again on the next call.
    if (_options.isEmpty() == VrStatus::eYes) {
        VrString text;
        VrResult r = getCommandLine(text);
        if (r.isError()) return VR_RESULT_WRAP(r);
        _options.update(text, false);
    }
    return _options.getValue(name, value);
}

VrResult CPluginApplication::setModuleFlags(bool a, bool b, bool c) {
    (void)_pluginHost.setModuleFlags(a, b, c);
    return VrResult(VrError::eNoError);
}

std::shared_ptr<VrDynamicThreadPool> CPluginApplication::getThreadPool() {
    VrScopedLock lock(_tpoolMutex);
    // Created on first demand, under the lock so that two callers cannot make two pools. The
    // second reference in processPool keeps the pool object alive after shutdown lets go of
    // _threadPool.
    if (!_threadPool) {
        _threadPool = std::make_shared<VrDynamicThreadPool>("CPluginApplication", 3, 10, 30);
        processPool() = _threadPool;
    }
    return _threadPool;
}

VrResult CPluginApplication::addPluginRegistrant(const std::shared_ptr<IPluginRegistrant>& registrant) {
    _registrants.push_back(registrant);
    return VrResult(VrError::eNoError);
}

// Installs the registrants without creating any plugin; that waits for the first getPlugin. One
// that fails, for example a null one or a duplicate name, is logged and the rest still go in, so
// the result is success either way.
VrResult CPluginApplication::loadPlugins() {
    for (const auto& registrant : _registrants) {
        VrResult r = _pluginHost.installPlugin(registrant);
        if (r.isError()) vrLogResultText(3, "loadPlugins", r, "Failed to install a plugin");
    }
    return VrResult(VrError::eNoError);
}

// Plugins are released before the pool stops, so the pool still works while they end.
// releasePlugin drops only the registrant's own reference; a plugin held elsewhere lives on.
VrResult CPluginApplication::shutdown() {
    if (_logFileCreator) (void)_logFileCreator->uninstall();
    for (const auto& registrant : _registrants) {
        if (!registrant) continue;
        VrResult r = registrant->releasePlugin();
        if (r.isError()) vrLogResultText(2, "shutdown", r, "Failed to release a plugin");
    }
    std::shared_ptr<VrDynamicThreadPool> pool;
    {
        VrScopedLock lock(_tpoolMutex);
        // Taken out under the lock but stopped outside it, so a task that calls getThreadPool
        // meanwhile does not block on _tpoolMutex while stop runs.
        pool.swap(_threadPool);
    }
    if (pool) (void)pool->stop();
    return VrResult(VrError::eNoError);
}

VrResult getPluginByName(const VrString& name, std::shared_ptr<IPlugin>& out) {
    CPluginApplication* app = CPluginApplication::getGlobal();
    if (!app) return VrResult(VrError::eUnexpected);
    return app->getPluginHost().getPlugin(name, out);
}
