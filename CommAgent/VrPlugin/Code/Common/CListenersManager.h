/*
 * Fans one notification out to many listeners as pool tasks. addListener gives each listener an
 * entry with its own executor over the shared pool, which keeps that listener's callbacks in
 * order, and notify posts one task to each filled entry. A task reaches its listener through two
 * weak links, first the Holder owned by the entry and then the listener itself, so removing the
 * entry or ending the listener turns waiting tasks into no-ops. One mutex guards the entries while
 * they are added, removed or posted to, and the task does not take it.
 */
#pragma once
// Listeners held weakly, each called on a thread pool: one listener's callbacks one after
// another in posting order, different listeners in parallel, never on the poster's thread.
#include <memory>
#include <vector>

#include "VrAssert.h"
#include "VrDynamicThreadPool.h"
#include "VrLog.h"
#include "VrMutex.h"
#include "VrThreadPoolCompositeExtension.h"

class CListenersManagerBaseConfiguration {
public:
    virtual ~CListenersManagerBaseConfiguration() {}
};

template <typename L, typename Pool>
class CListenersManagerCommonBase {
public:
    virtual ~CListenersManagerCommonBase() {}
    virtual VrResult removeListenerById(vruint32 cookie) = 0;
    virtual VrResult removeListener(const std::shared_ptr<L>& listener) = 0;
};

template <typename L, typename Pool>
class CListenersManagerBase : public CListenersManagerCommonBase<L, Pool>, public CListenersManagerBaseConfiguration {
public:
    // Callbacks must have exactly this shape, one string in and a VrResult out, as the methods of
    // IPluginHostListener have.
    typedef VrResult (L::*Method)(const VrString&);

    // The entry is the lasting owner of its Holder, so dropping the entry expires the weak
    // reference in each task still queued for it.
    struct Holder {
        explicit Holder(const std::shared_ptr<L>& l) : listener(l) {}
        std::weak_ptr<L> listener;
    };

    class CPointedParameterCallbackTask : public VrTask {
    public:
        CPointedParameterCallbackTask(Method method, const std::shared_ptr<const VrString>& parameter,
                                      const std::weak_ptr<Holder>& holder)
            : VrTask("Callback", 0), _method(method), _parameter(parameter), _holder(holder) {}
        // Both locked references stay on the stack during the call, so the listener cannot be
        // destroyed in the middle of its callback. A removal that comes after the two checks does
        // not stop a callback already under way.
        VrResult execute(VrThread*) override {
            std::shared_ptr<Holder> holder = _holder.lock();
            if (!holder) return VrResult(VrError::eNoError);
            std::shared_ptr<L> listener = holder->listener.lock();
            if (!listener) return VrResult(VrError::eNoError);
            VrResult r = ((*listener).*_method)(*_parameter);
            // A failing callback is only logged; the task itself still reports success.
            if (r.isError()) vrLogResultText(2, "Callback", r, "Listener callback failed");
            return VrResult(VrError::eNoError);
        }

    private:
        Method _method;
        std::shared_ptr<const VrString> _parameter;
        std::weak_ptr<Holder> _holder;
    };

    CListenersManagerBase(const char* name, const std::shared_ptr<Pool>& pool)
        : _name(name), _lock((VrString(name) + "::_lock").c_str()), _pool(pool) {}

    ~CListenersManagerBase() override {
        // Entries go after the lock is released: a listener's end may call back in.
        std::vector<Entry> doomed;
        {
            VrScopedLock lock(_lock);
            doomed.swap(_entries);
        }
    }

    // Holds the listener weakly; answers its cookie, the position plus 1.
    vruint32 addListener(const std::shared_ptr<L>& listener) {
        VrScopedLock lock(_lock);
        Entry e;
        e.holder = std::make_shared<Holder>(listener);
        // A separate executor per listener lets a slow one delay only its own queue.
        e.executor = std::make_shared<VrThreadPoolCompositeExtension>(_pool);
        // New entries go to the end and emptied slots are not reused, so cookies stay valid: with
        // cookies 1, 2 and 3 given out and 2 removed, the next listener gets 4.
        _entries.push_back(e);
        return static_cast<vruint32>(_entries.size());
    }

    VrResult removeListenerById(vruint32 cookie) override {
        VrScopedLock lock(_lock);
        // Zero is refused first, because cookie - 1 would wrap around. A second removal with the
        // same cookie finds an empty holder and also gives eNotFound.
        if (cookie == 0 || cookie > _entries.size() || !_entries[cookie - 1].holder)
            return VR_RESULT_NEW(VrError::eNotFound);
        _entries[cookie - 1] = Entry();
        return VrResult(VrError::eNoError);
    }

    VrResult removeListener(const std::shared_ptr<L>& listener) override {
        VrScopedLock lock(_lock);
        for (Entry& e : _entries) {
            // Only the first match is removed, so a listener added twice needs two removals. A
            // null argument matches the first entry whose listener has already ended.
            if (e.holder && e.holder->listener.lock() == listener) {
                e = Entry();
                return VrResult(VrError::eNoError);
            }
        }
        return VR_RESULT_NEW(VrError::eNotFound);
    }

    void notify(Method method, const VrString& parameter) {
        VR_REQUIRE(method != NULL);
        VrScopedLock lock(_lock);
        // One copy is shared by all the tasks, since the caller's string may be gone by the time
        // they run.
        std::shared_ptr<const VrString> shared = std::make_shared<const VrString>(parameter);
        for (Entry& e : _entries) {
            if (!e.holder) continue;
            std::shared_ptr<VrTask> task = std::make_shared<CPointedParameterCallbackTask>(method, shared, e.holder);
            (void)e.executor->execute(task);
        }
    }

    const VrString& getName() const { return _name; }

private:
    struct Entry {
        std::shared_ptr<Holder> holder;
        std::shared_ptr<VrThreadPoolCompositeExtension> executor;
    };

    // The index is the cookie minus 1, so elements must be blanked and not erased.
    std::vector<Entry> _entries;
    VrString _name;
    VrMutex _lock;
    std::shared_ptr<Pool> _pool;
};

template <typename L, typename Pool>
class TListenersManager : public CListenersManagerBase<L, Pool> {
public:
    TListenersManager(const char* name, const std::shared_ptr<Pool>& pool) : CListenersManagerBase<L, Pool>(name, pool) {}
};

template <typename L>
class CListenersManager : public TListenersManager<L, VrDynamicThreadPool> {
public:
    CListenersManager(const char* name, const std::shared_ptr<VrDynamicThreadPool>& pool)
        : TListenersManager<L, VrDynamicThreadPool>(name, pool) {}
};
