/*
 * Links the creation, sharing and end of plugins through weak references and a notifying deleter.
 * CPluginHost asks a registrant to create the plugin and remembers the instance weakly. When the
 * last strong reference to an instance with a CDeleteNotifier goes, the notifier calls the
 * registrant's deleteObject, which tells the host, destroys the object and tells the host again.
 * installPlugin must come before creation, as it sets the listener that deleteObject calls.
 */
#pragma once
// Keeps the process's plugins by name: a registrant offers a plugin, the host creates it on the
// first request, hands the same instance out while it lives, and hears when it ends.
#include <list>
#include <memory>

#include "CListenersManager.h"
#include "IPlugin.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

class IPluginRegistrant;

class IPluginHost {
public:
    virtual ~IPluginHost() {}
    virtual VrResult getPlugin(const VrString& name, std::shared_ptr<IPlugin>& out) = 0;
    virtual VrResult setModuleFlags(bool, bool, bool) = 0;
    virtual VrResult broadcast(const char* text, vruint32 value) = 0;
};

// The two calls bracket the destruction: the host announces the unloading in the first and gives
// back the process reference in the second.
class IDeleteListener {
public:
    virtual ~IDeleteListener() {}
    virtual void onBeforeDelete(IPluginRegistrant* registrant) = 0;
    virtual void onAfterDelete(IPluginRegistrant* registrant) = 0;
};

class IPluginRegistrant {
public:
    virtual ~IPluginRegistrant() {}
    virtual VrResult createPlugin(std::shared_ptr<IPlugin>& out) = 0;
    virtual void setDeleteListener(IDeleteListener* listener) = 0;
    virtual VrString getName() = 0;
    virtual bool isWaitForDelete() = 0;
    virtual VrResult releasePlugin() = 0;
};

class IDeleter {
public:
    virtual ~IDeleter() {}
    virtual void deleteObject(void* object) = 0;
};

// The methods match the listeners manager's callback shape and run on its thread pool, so a plugin
// may already be gone when onPluginLoaded arrives.
class IPluginHostListener {
public:
    virtual ~IPluginHostListener() {}
    virtual VrResult onPluginLoaded(const VrString& pluginName) = 0;
    virtual VrResult onPluginUnloaded(const VrString& pluginName) = 0;
};

// addRef may refuse, and the plugin is then not created; each successful addRef is matched by one
// release.
class IProcessRefCountListener {
public:
    virtual ~IProcessRefCountListener() {}
    virtual VrResult addRef() = 0;
    virtual void release() = 0;
};

// A shared-pointer deleter that tells an IDeleter of the object's end instead of deleting it.
template <typename DeleterPtr>
class CDeleteNotifier {
public:
    explicit CDeleteNotifier(const DeleterPtr& deleter) : _deleter(deleter) {}
    template <typename T>
    void operator()(T* object) {
        DeleterPtr deleter;
        // The reference moves to a local because this functor sits in the shared pointer's control
        // block, which lasts as long as any weak reference. Left there, it would keep the
        // registrant alive too. The local holds the registrant until deleteObject has returned.
        deleter.swap(_deleter);
        if (deleter) deleter->deleteObject(static_cast<void*>(object));
    }

private:
    DeleterPtr _deleter;
};

class CPluginHost : public IPluginHost, public IDeleteListener, private VrNoncopyable {
public:
    CPluginHost();
    ~CPluginHost() override;

    VrResult installPlugin(const std::shared_ptr<IPluginRegistrant>& registrant);
    VrResult getPlugin(const VrString& name, std::shared_ptr<IPlugin>& out) override;
    // Nothing in this process takes module flags: 2000.
    VrResult setModuleFlags(bool, bool, bool) override;
    VrResult broadcast(const char* text, vruint32 value) override;
    void onBeforeDelete(IPluginRegistrant* registrant) override;
    void onAfterDelete(IPluginRegistrant* registrant) override;

    CListenersManager<IPluginHostListener>* getListenersManager();
    // The pointer is not owned. Whoever sets it must clear it before the listener ends, as
    // CPluginApplication does in its destructor.
    void setRefCountListener(IProcessRefCountListener* listener) { _refCountListener = listener; }

private:
    // The registrant is owned and the plugin is not, so an entry can outlast many instances of its
    // plugin.
    struct Entry {
        std::weak_ptr<IPlugin> plugin;
        std::shared_ptr<IPluginRegistrant> registrant;
    };

    std::unique_ptr<CListenersManager<IPluginHostListener>> _listenersManager;
    std::list<Entry> _plugins;
    VrMutex _mutex;
    IProcessRefCountListener* _refCountListener;
    VrMutex _mutexGetListenersManager;
};

class CPluginRegistrantBase : public IPluginRegistrant {
public:
    CPluginRegistrantBase(const char* name, bool deleteObject, bool waitForDelete)
        : _deleteObject(deleteObject), _waitForDelete(waitForDelete), _name(name), _deleteListener(NULL) {}

    void setDeleteListener(IDeleteListener* listener) override { _deleteListener = listener; }
    VrString getName() override { return _name; }
    bool isWaitForDelete() override { return _waitForDelete; }

protected:
    bool _deleteObject;
    // Makes the host count an instance in the process reference count. The count is given back
    // only by way of deleteObject, so the flag belongs with instances that end through a
    // CDeleteNotifier.
    bool _waitForDelete;
    VrString _name;
    IDeleteListener* _deleteListener;
};

// Creates T; with deleteObject set, instances end through a CDeleteNotifier, so the host hears
// of their end; without it, the registrant keeps one reference until releasePlugin.
template <typename T>
class CPluginRegistrant : public CPluginRegistrantBase,
                          public IDeleter,
                          public std::enable_shared_from_this<CPluginRegistrant<T>> {
public:
    CPluginRegistrant(const char* name, bool deleteObject, bool waitForDelete)
        : CPluginRegistrantBase(name, deleteObject, waitForDelete) {}

    VrResult createPlugin(std::shared_ptr<IPlugin>& out) override {
        if (_deleteObject) {
            // Shares ownership with the registrant while pointing at its IDeleter base, so each
            // instance keeps its registrant alive. The registrant itself must be owned by a
            // shared_ptr for shared_from_this to work.
            std::shared_ptr<IDeleter> self(this->shared_from_this(), static_cast<IDeleter*>(this));
            T* object = new (std::nothrow) T();
            if (!object) return VR_RESULT_NEW(VrError::eNoMemory);
            out = std::shared_ptr<T>(object, CDeleteNotifier<std::shared_ptr<IDeleter>>(self));
        } else {
            std::shared_ptr<T> object(new (std::nothrow) T());
            if (!object) return VR_RESULT_NEW(VrError::eNoMemory);
            // This reference keeps the host's weak one valid, so getPlugin returns the same
            // instance until releasePlugin, even when nobody else holds it. Such an instance ends
            // with an ordinary delete and the host is not told.
            _plugin = object;
            out = object;
        }
        return VrResult(VrError::eNoError);
    }

    VrResult releasePlugin() override {
        // Has no effect on instances made with a delete notifier, as _plugin is empty for them.
        _plugin.reset();
        return VrResult(VrError::eNoError);
    }

    void deleteObject(void* object) override {
        _deleteListener->onBeforeDelete(this);
        // The cast is valid because the notifier was given a T* and turned exactly that into
        // void*. A pointer to a base class could have a different address.
        if (object && destroysObjects()) delete static_cast<T*>(object);
        _deleteListener->onAfterDelete(this);
    }

protected:
    // Separate from _deleteObject so that a subclass which creates instances with a notifier in
    // its own way can still have them freed.
    virtual bool destroysObjects() const { return _deleteObject; }

    std::shared_ptr<T> _plugin;
};
