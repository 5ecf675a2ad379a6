#pragma once
// The address resolver service (408): blocking name lookups on the pool "AddressResolver" (up to
// ten threads, none kept idle, an idle one ending after 30 s), each answer reported to its
// callback on the pool thread. Whoever asked turns that into a task of its own scheduler.
#include <memory>
#include "IJInetService.h"
#include "JDnsUtil.h"
#include "VrNoncopyable.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrTask.h"

class VrDynamicThreadPool;

namespace sockets {
namespace jinet {

// What the resolver reports to, on a pool thread (or on the asking thread when the lookup cannot
// be queued).
class IAddressResolverCallback {
public:
    virtual ~IAddressResolverCallback() {}
    virtual void handleResolved(const VrString& host, const jscheduler::TIpv4List& ipv4,
                                const jscheduler::TIpv6List& ipv6) = 0;
    virtual void handleResolveFailed(const VrString& host, const VrResult& result) = 0;
};

class IAddressResolver : public IJInetService {
public:
    vrint32 getServiceId() override { return JInetServiceId::eAddressResolver; }
    // Queues one lookup and returns at once. The callback is held weakly: one that is gone by
    // the answer hears nothing.
    virtual void resolve(const VrString& host, const std::weak_ptr<IAddressResolverCallback>& callback) = 0;
};

typedef std::shared_ptr<IAddressResolver> IAddressResolverPtr;

class JAddressResolver : public IAddressResolver, private VrNoncopyable {
public:
    JAddressResolver();
    // Stops the pool, waiting for the lookups in progress; released from inside a report on one
    // of the pool's threads, it leaves that to another thread.
    ~JAddressResolver() override;

    void resolve(const VrString& host, const std::weak_ptr<IAddressResolverCallback>& callback) override;
    // Refuses further lookups (each then fails at once) and waits for those in progress; a
    // lookup still queued fails with 3006.
    void stop();

    // One lookup: JDnsUtil::ipFromString on a pool thread. Reports exactly once: its answer, or
    // a failure when it is dropped without having run.
    class ResolverTask : public VrTask {
    public:
        // pool: the pool it is queued in, to recognise its threads.
        ResolverTask(const VrString& host, const std::weak_ptr<IAddressResolverCallback>& callback, const void* pool);
        ~ResolverTask() override;
        VrResult execute(VrThread* thread) override;
        // The failure to queue it is reported by whoever tried.
        void disarm() { _reported = true; }

    private:
        VrString _host;
        std::weak_ptr<IAddressResolverCallback> _callback;
        const void* _pool;
        bool _reported;
    };

private:
    std::unique_ptr<VrDynamicThreadPool> _pool;
};

typedef std::shared_ptr<JAddressResolver> JAddressResolverPtr;

// Creates the resolver and installs it as service 408.
class JAddressResolverInstaller : public JInetInstallableServiceBase {
public:
    // The host's answer; 2004 without memory for the resolver.
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
