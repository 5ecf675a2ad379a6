#pragma once
// The "SOCKS" stage of a connection plan: asks a SOCKS 4 proxy, to which "TCP connect" has
// connected the socket, to open a TCP connection to the real server. The server's IPv4 address
// is found on this machine (the proxy never resolves names), the CONNECT request carries the
// local login name as user id, and the proxy's 8-byte reply decides. Nothing beyond those 8
// bytes is read: what follows belongs to the next stage. No time-out of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ISocketEvent.h"
#include "JConnectorStageBase.h"
#include "JUnifiedAddressSource.h"
#include "VrMemBlock.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

// The proxy's reply, gathered in pieces of any size; judged only once all 8 bytes are in.
class JSocks4Reply {
public:
    static const size_t kSize = 8;

    JSocks4Reply() : _count(0) {}
    void reset() { _count = 0; }
    // Where the next bytes go and how many may come (never past the 8th byte).
    uint8_t* space() { return _bytes + _count; }
    size_t wanted() const { return kSize - _count; }
    // n bytes were placed at space(); more than wanted() is a caller's fault and is cut.
    void received(size_t n) { _count += n < wanted() ? n : wanted(); }
    bool isComplete() const { return _count == kSize; }
    size_t getCount() const { return _count; }
    // 2000 when the proxy granted the connection, else 4002 with the reply's meaning. Port and
    // address bytes are not looked at.
    VrResult judge() const;

private:
    uint8_t _bytes[kSize];
    size_t _count;
};

// The CONNECT request: 04 01, port and IPv4 address in network order, user id, 00.
VrResult buildSocks4Request(jscheduler::IPV4 address, uint16_t port, const VrString& userId, VrMemBlock& out);

// Gives the user id; the process's login name unless a test says otherwise.
typedef std::function<VrResult(VrString&)> JUserNameSource;

class JSocksProxyConnectorStage : public JConnectStageBase,
                                  public jscheduler::IAddressTarget,
                                  private jscheduler::ISocketEvent {
public:
    // resolveByName and noFallback for the address source (IPv4 is always asked for).
    JSocksProxyConnectorStage(bool resolveByName, bool noFallback);
    ~JSocksProxyConnectorStage() override;

    // Also switches socket monitoring off and cancels a lookup still running, so a late
    // address sends nothing.
    void cancel() override;

    void setUserNameSource(const JUserNameSource& source) { _userNameSource = source; }

    // Address deliveries, on the scheduler's thread.
    virtual void sendRequest(jscheduler::IPV4 address);
    virtual void onIpv6Address(const jscheduler::IPV6& address);
    virtual void onAddressFailure(const VrResult& result);
    // One readiness report: takes what is waiting of the reply, decides at 8 bytes.
    virtual void readReply();

    // IAddressTarget
    void addIpv4(jscheduler::IPV4 address) override { sendRequest(address); }
    void addIpv6(const jscheduler::IPV6& address) override { onIpv6Address(address); }
    void addressesDone(const VrResult& result) override;

    // ISocketEvent: whatever the mask (the stage asks for readable events only).
    void handleSocketEvent(const jscheduler::JSocketPtr& socket, vruint32 mask) override;

    size_t getReplyCount() const { return _reply.getCount(); }

protected:
    void startStage() override;

private:
    JSocksProxyConnectorStage(const JSocksProxyConnectorStage&) = delete;
    JSocksProxyConnectorStage& operator=(const JSocksProxyConnectorStage&) = delete;

    VrResult monitorReadable();

    const bool _lookupByName;
    const bool _noAddressFallback;
    JUnifiedAddressSourcePtr _addressSource;
    JSocks4Reply _reply;
    bool _requestSent;
    JUserNameSource _userNameSource;
};

typedef std::shared_ptr<JSocksProxyConnectorStage> JSocksProxyConnectorStagePtr;

}  // namespace jinet
}  // namespace sockets
