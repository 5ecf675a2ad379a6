#pragma once
// The machine's network link as the link monitor sees it: a unicast default route of the main
// routing table (IPv4, else IPv6) on an interface that is up and running, and the kind of that
// interface as sysfs (/sys/class/net) tells it.
#include <cstdint>
#include <string>

namespace vrplatform {

// Link types, as the link monitor numbers them.
enum : int32_t { kLinkNone = 0, kLinkEthernet = 1, kLinkWireless = 2, kLinkCellular = 3, kLinkVpn = 4 };

// Where the link monitor learns of the link. One watching thread calls waitForChange; any thread
// may call readLinkType and wake.
class ILinkStateSource {
public:
    virtual ~ILinkStateSource() {}
    // Prepares the change notifications; false, with the reason, when none can come.
    virtual bool open(std::string& why) = 0;
    // Blocks until the link may have changed (true); false after wake() or when the notifications
    // have failed for good.
    virtual bool waitForChange() = 0;
    // Makes the pending and every later waitForChange return false.
    virtual void wake() = 0;
    // The current link type, kLinkNone without a usable default route; false when it cannot tell
    // (no netlink socket, a failed dump, an unreadable sysfs entry).
    virtual bool readLinkType(int32_t& type) = 0;
};

// The type of the interface named name from its folder below root: tun/tap (tun_flags), PPP and
// WireGuard 4; wireless (wireless, phy80211, DEVTYPE wlan) and Bluetooth 2; WWAN 3; anything
// else 1. -1 when the name is no plain interface name or its "type" cannot be read.
int32_t classifyInterface(const std::string& root, const std::string& name);

// The real source: an rtnetlink socket on the link and IPv4/IPv6 route groups for the changes,
// an eventfd to stop the wait, and route and link dumps for the state.
class NetlinkLinkStateSource : public ILinkStateSource {
public:
    // sysfsRoot: the folder of the network interfaces; tests hand in a tree of their own.
    explicit NetlinkLinkStateSource(const std::string& sysfsRoot = "/sys/class/net");
    ~NetlinkLinkStateSource() override;
    NetlinkLinkStateSource(const NetlinkLinkStateSource&) = delete;
    NetlinkLinkStateSource& operator=(const NetlinkLinkStateSource&) = delete;

    bool open(std::string& why) override;
    bool waitForChange() override;
    void wake() override;
    bool readLinkType(int32_t& type) override;

    // The interface carrying the usable default route (empty when there is none); false when it
    // cannot tell.
    bool readDefaultInterface(std::string& name);

private:
    std::string _root;
    int _events;  // netlink socket of the change groups, -1 until open
    int _wake;    // eventfd, -1 when it could not be made
};

}  // namespace vrplatform
