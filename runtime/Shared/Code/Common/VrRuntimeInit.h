#pragma once
// Process-wide start-up and shut-down of runtime components.
//
// Each component registers an initialiser with a priority during static initialisation:
//
//     static VrResult threadModuleInit();   // may call CRuntimeInit::registerShutdown
//     static const bool s_registered = (vrrt::CRuntimeInit::registerInitializer(3, &threadModuleInit), true);
//
// The first live vrrt::CRuntimeInit runs the initialisers in ascending priority (equal priorities
// in registration order) and stops at the first failure; every holder checks initResult(). The
// release of the last one runs the registered shut-down functions, the last registered first.
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include "VrResult.h"

namespace vrrt {

typedef VrResult (*RuntimeInitializerFunction)();
typedef VrResult (*RuntimeShutdownFunction)();

namespace detail {

class RuntimeInitializersStoreImpl;

class RuntimeInitializersStore {
public:
    RuntimeInitializersStore();
    ~RuntimeInitializersStore();

    // Runs after every initialiser already registered with the same priority.
    void registerInitializer(vruint32 priority, RuntimeInitializerFunction initializer);
    void registerShutdown(RuntimeShutdownFunction shutdown);
    // Runs the initialisers once; the outcome is kept for initResult.
    void initialize();
    // 2000, or the kept failure wrapped with "Error returned"; 2004 without a store.
    VrResult initResult() const;
    // Runs the shut-down functions, newest first; a failing one is logged and the rest still run.
    void shutdown();

private:
    RuntimeInitializersStore(const RuntimeInitializersStore&) = delete;
    RuntimeInitializersStore& operator=(const RuntimeInitializersStore&) = delete;

    RuntimeInitializersStoreImpl* _impl;
};

// Out-of-line parts of CRuntimeInitT.
void requireInitializerPriority(vruint32 priority);
void logUncheckedRuntimeInit();

}  // namespace detail

// Tag of the process's real runtime; tests instantiate CRuntimeInitT with tags of their own to
// get a separate store and count.
struct CProductionRuntime {};

// One reference to the initialised runtime.
template <class Runtime, class Store>
class CRuntimeInitT {
public:
    CRuntimeInitT() : _checked(false) {
        boost::lock_guard<boost::mutex> guard(_lock());
        vruint32& count = _refCount();
        if (count++ == 0) _initializerStore().initialize();
    }

    ~CRuntimeInitT() {
        if (!_checked) detail::logUncheckedRuntimeInit();
        boost::lock_guard<boost::mutex> guard(_lock());
        vruint32& count = _refCount();
        if (count <= 1) {
            count = 0;
            _initializerStore().shutdown();
        } else {
            --count;
        }
    }

    VrResult initResult() {
        _checked = true;
        boost::lock_guard<boost::mutex> guard(_lock());
        return _initializerStore().initResult();
    }

    // Priority 0 is a broken requirement (assertion logged, VrRequireException thrown).
    // Registration takes no lock: it happens during static initialisation or inside an
    // initialiser, which already runs under the guard.
    static void registerInitializer(vruint32 priority, RuntimeInitializerFunction initializer) {
        detail::requireInitializerPriority(priority);
        _initializerStore().registerInitializer(priority, initializer);
    }
    static void registerShutdown(RuntimeShutdownFunction shutdown) { _initializerStore().registerShutdown(shutdown); }

private:
    CRuntimeInitT(const CRuntimeInitT&) = delete;
    CRuntimeInitT& operator=(const CRuntimeInitT&) = delete;

    // Function-local statics: usable from any static initialiser, whatever the order of files.
    static boost::mutex& _lock() {
        static boost::mutex lock;
        return lock;
    }
    static vruint32& _refCount() {
        static vruint32 count = 0;
        return count;
    }
    static Store& _initializerStore() {
        static Store store;
        return store;
    }

    bool _checked;
};

typedef CRuntimeInitT<CProductionRuntime, detail::RuntimeInitializersStore> CRuntimeInit;

}  // namespace vrrt
