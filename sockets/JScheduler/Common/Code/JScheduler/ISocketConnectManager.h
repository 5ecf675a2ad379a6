#pragma once
// The source of a connected socket for whoever needs one, with one report to a listener; and
// the asynchronous address source it connects to, and the maker of its sockets. Scheduler
// thread only.
#include <cstdint>
#include <memory>
#include "JDnsUtil.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;
class JSocket;

class ISocketConnectManagerListener {
public:
    virtual ~ISocketConnectManagerListener() {}
    virtual void onSocketConnected(const std::shared_ptr<JSocket>& socket) = 0;
    virtual void onSocketConnectFailed(const VrResult& result) = 0;
};

// Told the addresses an address source finds.
class IAddressTarget {
public:
    virtual ~IAddressTarget() {}
    virtual void addIpv4(IPV4 address) = 0;
    virtual void addIpv6(const IPV6& address) = 0;
    // The source is done; a failure means it could not deliver an address.
    virtual void addressesDone(const VrResult& result) = 0;
};

class IAddressSource {
public:
    virtual ~IAddressSource() {}
    virtual void start(IScheduler* scheduler, const std::weak_ptr<IAddressTarget>& target) = 0;
    virtual void cancel() = 0;
};

class IJSocketCreator {
public:
    virtual ~IJSocketCreator() {}
    // A new, opened and configured socket of the family; empty when none can be made.
    virtual std::shared_ptr<JSocket> createSocket(int family) = 0;
};

class ISocketConnectManager {
public:
    virtual ~ISocketConnectManager() {}
    // port in host byte order.
    virtual void setAddressSource(const std::shared_ptr<IAddressSource>& source, uint16_t port) = 0;
    // ORed into the flags given to every socket the manager makes.
    virtual void setFlags(uint32_t flags) = 0;
    virtual void start(IScheduler* scheduler, const std::weak_ptr<ISocketConnectManagerListener>& listener) = 0;
    // Closes and drops the held socket.
    virtual void releaseSocket() = 0;
    // Stops the attempt without telling the listener.
    virtual void cancel() = 0;
};

typedef std::shared_ptr<ISocketConnectManager> ISocketConnectManagerPtr;

}  // namespace jscheduler
}  // namespace sockets
