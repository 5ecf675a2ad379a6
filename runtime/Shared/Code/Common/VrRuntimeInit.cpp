/*
 * Keeps the registered start-up and shut-down functions and runs each set in order. Initialisers
 * are used up as they run, and the first failure is kept for later callers of initResult. The
 * store does no locking of its own, so it relies on CRuntimeInitT to hold the guard around
 * initialize, initResult and shutdown.
 */
#include "VrRuntimeInit.h"

#include <list>
#include <map>

#include "VrAssert.h"
#include "VrLog.h"

namespace vrrt {
namespace detail {

class RuntimeInitializersStoreImpl {
public:
    RuntimeInitializersStoreImpl() : initialized(false), shutDown(false), initResult(VrError::eNoError) {}

    bool initialized;
    bool shutDown;
    VrResult initResult;
    // multimap keeps equal keys in insertion order, so equal priorities run as registered.
    std::multimap<vruint32, RuntimeInitializerFunction> initializers;
    std::list<RuntimeShutdownFunction> shutdownFunctions;
};

RuntimeInitializersStore::RuntimeInitializersStore() : _impl(new RuntimeInitializersStoreImpl) {}

RuntimeInitializersStore::~RuntimeInitializersStore() { delete _impl; }

void RuntimeInitializersStore::registerInitializer(vruint32 priority, RuntimeInitializerFunction initializer) {
    _impl->initializers.insert(std::make_pair(priority, initializer));
}

void RuntimeInitializersStore::registerShutdown(RuntimeShutdownFunction shutdown) {
    _impl->shutdownFunctions.push_back(shutdown);
}

void RuntimeInitializersStore::initialize() {
    RuntimeInitializersStoreImpl& impl = *_impl;
    // Shutdown does not reset this flag, so a store starts only once: a holder created after the
    // last release gets eBadState.
    if (impl.initialized) {
        impl.initResult = VrResult(VrError::eBadState, "RuntimeInitializersStore already initialized", __FILE__,
                                   __LINE__, NULL);
        return;
    }
    if (impl.shutDown) {
        impl.initResult =
            VrResult(VrError::eBadState, "RuntimeInitializersStore already shutdown", __FILE__, __LINE__, NULL);
        return;
    }
    // Taken one at a time from the front: an initialiser may register further initialisers,
    // which then run in their place in the order.
    while (!impl.initializers.empty()) {
        std::multimap<vruint32, RuntimeInitializerFunction>::iterator first = impl.initializers.begin();
        RuntimeInitializerFunction initializer = first->second;
        // Erasing invalidates the iterator, hence the copy above. Doing it before the call also
        // means that a NULL entry is already gone when the loop skips it.
        impl.initializers.erase(first);
        if (initializer == NULL) continue;
        VrResult result = initializer();
        if (result.isError()) {
            // Shut-down functions registered so far stay in their list, so shutdown still undoes
            // the steps that succeeded.
            impl.initResult = result;
            break;
        }
    }
    // Drops the initialisers left after a failure; they are never run.
    impl.initializers.clear();
    // Set after a failure too, so a failed start is not retried.
    impl.initialized = true;
}

VrResult RuntimeInitializersStore::initResult() const {
    if (_impl == NULL) return VrResult(VrError::eNoMemory);
    // Wraps a copy at each call, leaving the kept result unchanged however many holders ask.
    if (_impl->initResult.isError()) return VR_RESULT_WRAP(_impl->initResult);
    return _impl->initResult;
}

void RuntimeInitializersStore::shutdown() {
    RuntimeInitializersStoreImpl& impl = *_impl;
    for (std::list<RuntimeShutdownFunction>::reverse_iterator it = impl.shutdownFunctions.rbegin();
         it != impl.shutdownFunctions.rend(); ++it) {
        if (*it == NULL) continue;
        VrResult result = (*it)();
        vrLogResultIfFailed(2, result, __FILE__, __LINE__, NULL);
    }
    impl.shutdownFunctions.clear();
    // Clears a kept start-up failure as well, so initResult reports 2000 after shutdown.
    impl.initResult = VrResult(VrError::eNoError);
    impl.shutDown = true;
}

void requireInitializerPriority(vruint32 priority) { VR_REQUIRE(priority != 0); }

void logUncheckedRuntimeInit() {
    vrLog(2, NULL, NULL, "%s",
          "Please call initResult() to check for failure, immediately after the CRuntimeInit constructor.");
}

}  // namespace detail
}  // namespace vrrt
