#pragma once
// Name lookups for code on a scheduler thread: the blocking JDnsUtil::ipFromString runs as an
// inter-thread task on the scheduler's pool and reports back on the scheduler thread to a weakly
// held IDnsQueryListener. JDnsResolveHelperBase and JDnsResolveRefHelper package this for owner
// classes: a helper holds at most one lookup; starting another cancels the one before.
#include <memory>
#include <new>
#include "IScheduler.h"
#include "JDnsUtil.h"
#include "JInterThreadTask.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {

// Called on the scheduler thread.
class IDnsQueryListener {
public:
    virtual ~IDnsQueryListener() {}
    virtual void resolved(const TIpv4List& ipv4, const TIpv6List& ipv6) = 0;
    virtual void failed(const VrResult& result) = 0;
};

class JDnsQueryTaskBase : public JInterThreadTask {
public:
    JDnsQueryTaskBase() {}

    // Pool thread: the lookup of the host into the two lists.
    VrResult executeBlocking() override;
    // Stops the completion from reporting to anybody.
    virtual void clearListener() = 0;

    // Set before the task is handed to the scheduler.
    void setHost(const VrString& host) { _host = host; }
    const VrString& getHost() const { return _host; }
    // Read on the scheduler thread once the completion runs.
    const TIpv4List& getIpv4() const { return _ipv4; }
    const TIpv6List& getIpv6() const { return _ipv6; }

private:
    VrString _host;
    TIpv4List _ipv4;
    TIpv6List _ipv6;
};

class JDnsQueryRefTask : public JDnsQueryTaskBase {
public:
    void clearListener() override { _listener.reset(); }
    // The completion: failed with the lookup's failure, else resolved with the lists; nothing
    // when the listener has gone or was cleared.
    void executeTask(IScheduler* scheduler) override;
    void setListener(const std::weak_ptr<IDnsQueryListener>& listener) { _listener = listener; }

private:
    std::weak_ptr<IDnsQueryListener> _listener;
};

typedef std::shared_ptr<JDnsQueryRefTask> JDnsQueryRefTaskPtr;

class JDnsResolveHelperBase : public IDnsQueryListener {
public:
    JDnsResolveHelperBase() {}
    ~JDnsResolveHelperBase() override {}

    // Scheduler thread. A numeric IPv4 or IPv6 address is reported through resolved before
    // this returns; a name starts a lookup (cancelling one still running) whose outcome arrives
    // later through resolved or failed. 2000 in both cases. When no lookup can be started (no
    // memory, or an owner that is no longer held by a shared pointer), the failure is answered
    // here and nothing is reported later.
    VrResult resolve(const VrString& host, IScheduler* scheduler);
    // Ends a running lookup early: its outcome is never reported.
    void cancel(IScheduler* scheduler);
    // Drops the held task without cancelling it (from resolved or failed).
    void releaseQuery() { _query.reset(); }
    bool isResolving() const { return _query != nullptr; }

protected:
    // A new task whose listener is this helper, held weakly. May throw (std::bad_weak_ptr,
    // std::bad_alloc); resolve catches it.
    virtual void createQueryTask(JDnsQueryRefTaskPtr& out) = 0;

private:
    JDnsResolveHelperBase(const JDnsResolveHelperBase&) = delete;
    JDnsResolveHelperBase& operator=(const JDnsResolveHelperBase&) = delete;

    JDnsQueryRefTaskPtr _query;
};

// For an owner T that derives from this helper and from std::enable_shared_from_this<T>, and
// implements resolved and failed. The task holds the owner weakly, so a lookup that ends after
// the owner is gone reports to nobody.
template <class T>
class JDnsResolveRefHelper : public JDnsResolveHelperBase {
protected:
    void createQueryTask(JDnsQueryRefTaskPtr& out) override {
        // Throws std::bad_weak_ptr when the owner is not (or no longer) held by a shared pointer.
        std::shared_ptr<T> owner(static_cast<T*>(this)->weak_from_this());
        _owner = owner;
        std::shared_ptr<IDnsQueryListener> listener(owner, static_cast<IDnsQueryListener*>(this));
        out = std::make_shared<JDnsQueryRefTask>();
        out->setListener(listener);
    }

private:
    std::weak_ptr<T> _owner;
};

}  // namespace jscheduler
}  // namespace sockets
