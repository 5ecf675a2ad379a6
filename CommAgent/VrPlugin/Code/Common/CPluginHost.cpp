/*
 * Creates plugins on demand, shares the living instance and reports loading and unloading to
 * listeners. getPlugin takes a process reference for a plugin that the process waits for, and
 * onAfterDelete gives it back once the instance is destroyed. _mutex guards the plugin list, and a
 * second mutex guards the lazily made listeners manager. Locks nest in the order _mutex,
 * _mutexGetListenersManager, then the application's thread-pool mutex.
 */
#include "CPluginHost.h"

#include "CPluginApplication.h"

CPluginHost::CPluginHost()
    : _mutex("CPluginHost::_mutex"), _refCountListener(NULL), _mutexGetListenersManager("CPluginHost::_mutexGetListenersManager") {}

// Both members are moved to locals under their locks and destroyed after the locks are released.
// Locals end in reverse order, so the entries with their registrants go before the listeners
// manager.
CPluginHost::~CPluginHost() {
    std::unique_ptr<CListenersManager<IPluginHostListener>> manager;
    std::list<Entry> entries;
    {
        VrScopedLock lock(_mutexGetListenersManager);
        manager.swap(_listenersManager);
    }
    {
        VrScopedLock lock(_mutex);
        entries.swap(_plugins);
    }
}

VrResult CPluginHost::installPlugin(const std::shared_ptr<IPluginRegistrant>& registrant) {
    if (!registrant) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrScopedLock lock(_mutex);
    VrString name = registrant->getName();
    for (const Entry& e : _plugins)
        if (e.registrant->getName() == name) return VR_RESULT_NEW(VrError::eExists);
    // Set before the entry can be found by getPlugin, because an instance's end is reported
    // through this listener.
    registrant->setDeleteListener(this);
    Entry e;
    e.registrant = registrant;
    _plugins.push_back(e);
    return VrResult(VrError::eNoError);
}

VrResult CPluginHost::getPlugin(const VrString& name, std::shared_ptr<IPlugin>& out) {
    VrScopedLock lock(_mutex);
    for (Entry& e : _plugins) {
        if (e.registrant->getName() != name) continue;
        // The host's reference is weak, so a plugin that everyone has let go of fails to lock here
        // and a new instance is created below.
        std::shared_ptr<IPlugin> live = e.plugin.lock();
        if (live) {
            out = live;
            return VrResult(VrError::eNoError);
        }
        bool counted = e.registrant->isWaitForDelete() && _refCountListener;
        if (counted) {
            // Taken before creation, so that a process already quitting refuses the plugin instead
            // of starting it. If createPlugin then fails, the reference is given back at once,
            // since no instance exists whose end would do it.
            VrResult r = _refCountListener->addRef();
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
        std::shared_ptr<IPlugin> created;
        VrResult r = e.registrant->createPlugin(created);
        if (r.isError()) {
            if (counted) _refCountListener->release();
            return VR_RESULT_WRAP(r);
        }
        e.plugin = created;
        out = created;
        CListenersManager<IPluginHostListener>* manager = getListenersManager();
        // Posted only for a newly created instance, not when a living one is handed out again.
        if (manager) manager->notify(&IPluginHostListener::onPluginLoaded, name);
        return VrResult(VrError::eNoError);
    }
    return VR_RESULT_NEW(VrError::eNotFound);
}

VrResult CPluginHost::setModuleFlags(bool, bool, bool) { return VrResult(VrError::eNoError); }

// Delivers on the caller's thread with _mutex held, and only to plugins that are alive; it creates
// none. Plugins without the sink interface are passed over, and the results of onBroadcast are
// ignored.
VrResult CPluginHost::broadcast(const char* text, vruint32 value) {
    if (text == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrScopedLock lock(_mutex);
    VrString message(text);
    for (Entry& e : _plugins) {
        std::shared_ptr<IPlugin> live = e.plugin.lock();
        if (!live) continue;
        std::shared_ptr<IPluginBroadcastSink> sink;
        if (queryInterface<IPluginBroadcastSink>(live, sink).getCode() != VrError::eNoError || !sink) continue;
        (void)sink->onBroadcast(message, value);
    }
    return VrResult(VrError::eNoError);
}

void CPluginHost::onBeforeDelete(IPluginRegistrant* registrant) {
    VrScopedLock lock(_mutex);
    VrString name = registrant->getName();
    CListenersManager<IPluginHostListener>* manager = getListenersManager();
    if (manager) manager->notify(&IPluginHostListener::onPluginUnloaded, name);
    for (Entry& e : _plugins) {
        if (e.registrant->getName() != name) continue;
        // Another thread may have made a new instance since the old one's count reached zero:
        // only a reference that no longer locks is cleared.
        if (!e.plugin.lock()) e.plugin.reset();
        break;
    }
}

// Runs after the object is destroyed, so the last plugin's destructor has finished before release
// can set the quit event.
void CPluginHost::onAfterDelete(IPluginRegistrant* registrant) {
    if (registrant->isWaitForDelete() && _refCountListener) _refCountListener->release();
}

CListenersManager<IPluginHostListener>* CPluginHost::getListenersManager() {
    VrScopedLock lock(_mutexGetListenersManager);
    if (!_listenersManager) {
        CPluginApplication* app = CPluginApplication::getGlobal();
        // The manager keeps the pool it is given on this first call; later calls return the same
        // manager.
        std::shared_ptr<VrDynamicThreadPool> pool = app ? app->getThreadPool() : std::shared_ptr<VrDynamicThreadPool>();
        _listenersManager.reset(new CListenersManager<IPluginHostListener>("CPluginHost::_listenersManager", pool));
    }
    return _listenersManager.get();
}
