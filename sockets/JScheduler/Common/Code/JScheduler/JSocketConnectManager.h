#pragma once
// Sources of a connected socket for the stages that talk over it. The stages ask the manager
// they were given; the simple manager hands out a socket that is already connected.
#include <memory>
#include "JDnsUtil.h"
#include "JSocket.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;

class IAddressTarget {
public:
    virtual ~IAddressTarget() {}
    virtual void addIpv4(IPV4 address) = 0;
    virtual void addIpv6(const IPV6& address) = 0;
    virtual void addressesDone(const VrResult& result) = 0;
};

class IAddressSource {
public:
    virtual ~IAddressSource() {}
    virtual void start(IScheduler* scheduler, const std::weak_ptr<IAddressTarget>& target) = 0;
    virtual void cancel() = 0;
};

class ISocketConnectManagerListener {
public:
    virtual ~ISocketConnectManagerListener() {}
    virtual void onSocketConnected(const std::shared_ptr<JSocket>& socket) = 0;
    virtual void onSocketConnectFailed(const VrResult& result) = 0;
};

class ISocketConnectManager {
public:
    virtual ~ISocketConnectManager() {}
    virtual void setAddressSource(const std::shared_ptr<IAddressSource>& source, vruint16 port) = 0;
    virtual void setFlags(vruint32 flags) = 0;
    virtual void start(IScheduler* scheduler, const std::weak_ptr<ISocketConnectManagerListener>& listener) = 0;
    virtual void releaseSocket() = 0;
    virtual void cancel() = 0;
};

typedef std::shared_ptr<ISocketConnectManager> ISocketConnectManagerPtr;

// Over a socket that is already connected (a kept connection).
class JSocketSimpleManager : public ISocketConnectManager {
public:
    void setSocket(const std::shared_ptr<JSocket>& socket) { _socket = socket; }
    void setAddressSource(const std::shared_ptr<IAddressSource>&, vruint16) override {}
    void setFlags(vruint32) override {}
    void start(IScheduler*, const std::weak_ptr<ISocketConnectManagerListener>& listener) override {
        std::shared_ptr<ISocketConnectManagerListener> l = listener.lock();
        if (l) l->onSocketConnected(_socket);
    }
    void releaseSocket() override {}
    void cancel() override {}

private:
    std::shared_ptr<JSocket> _socket;
};

}  // namespace jscheduler
}  // namespace sockets
