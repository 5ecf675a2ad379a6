/*
 * Tells which kind of link carries the machine's default route, and waits until that may have
 * changed. readLinkType opens a short-lived netlink socket, dumps the links and then the routes,
 * takes the default route of lowest priority value whose interface is up and running, IPv4 before
 * IPv6, and classifies that interface by its sysfs folder. waitForChange blocks on a separate
 * socket subscribed to the change groups and on an eventfd that wake writes to. open must succeed
 * before waitForChange can wait, while reading the state needs no open and shares no descriptor
 * with the waiting thread.
 */
#include "VrLinkState.h"

// glibc's net/if.h before the kernel headers, which then leave out their copies of its types.
#include <net/if.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace vrplatform {

namespace {

bool readSmallFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    out.clear();
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        // The size is tested before the append, so at most 65536 bytes plus one buffer are kept; a
        // longer file is cut there and still counts as read.
        if (n == 0 || out.size() > 65536) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// lstat does not follow links, so a symbolic link counts as present whatever its target.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The value of KEY= in a uevent file.
std::string ueventValue(const std::string& text, const char* key) {
    const std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // For DEVTYPE in "DEVTYPE=wlan" the prefix is 8 long and the line ends at 12, which leaves
        // the 4 characters "wlan". Matching only at a line start keeps a longer key with the same
        // ending from being taken.
        if (text.compare(pos, prefix.size(), prefix) == 0) return text.substr(pos + prefix.size(), end - pos - prefix.size());
        pos = end + 1;
    }
    return std::string();
}

// groups is a bit mask of notification groups; 0 gives a socket that carries only the answers to
// its own requests.
int openNetlink(unsigned groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local;
    std::memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One dump request answered message by message; false on any failure, an interrupted dump
// included (the caller asks again). Only the kernel's answers (port 0) count.
bool dump(int fd, uint16_t type, unsigned char family, uint32_t seq,
          const std::function<void(const nlmsghdr*)>& onMessage) {
    // The body is a union because each dump type has its own header struct; nlmsg_len is set to
    // the one in use, not to the size of the union.
    struct {
        nlmsghdr header;
        union {
            rtmsg route;
            ifinfomsg link;
            nhmsg nexthop;
        } body;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    if (type == RTM_GETROUTE) {
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.body.route.rtm_family = family;
    } else if (type == RTM_GETNEXTHOP) {
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(nhmsg));
        request.body.nexthop.nh_family = family;
    } else {
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        request.body.link.ifi_family = family;
    }
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
        return false;

    std::vector<char> buffer(32768);
    for (;;) {
        sockaddr_nl from;
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC returns the full size of the datagram even when it did not fit, so a size
        // above the buffer's reveals a cut message and fails the dump.
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<size_t>(n) > buffer.size()) return false;
        if (fromLength != sizeof(from) || from.nl_pid != 0) continue;
        const size_t length = static_cast<size_t>(n);
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
            // A length below the header size would stall the walk and one past the datagram would
            // read beyond it; the rest of this datagram is then dropped and the next one read.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - offset) break;
            offset += NLMSG_ALIGN(h->nlmsg_len);
            // A dump given up halfway can leave answers queued on the socket; its number differs
            // from the current one, so they are passed over.
            if (h->nlmsg_seq != seq) continue;
            // Tested before NLMSG_DONE, so that an interruption flagged on the last message also
            // fails the dump.
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            onMessage(h);
        }
    }
}

// One candidate way out. A multipath route gives one entry per hop, all with the same priority,
// and a lower priority value is preferred.
struct DefaultRoute {
    uint32_t priority;
    int ifindex;      // 0 when the route names a nexthop object instead
    uint32_t nexthop;
};

void collectDefaultRoutes(const nlmsghdr* h, unsigned char family, std::vector<DefaultRoute>& out) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const rtmsg* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_family != family || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    // This header field is one byte wide; RTA_TABLE carries the full 32-bit number and replaces it
    // when present.
    uint32_t table = r->rtm_table;
    uint32_t priority = 0;
    uint32_t nexthop = 0;
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(r); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_TABLE && size >= 4) {
            std::memcpy(&table, RTA_DATA(a), 4);
        } else if (a->rta_type == RTA_PRIORITY && size >= 4) {
            std::memcpy(&priority, RTA_DATA(a), 4);
        } else if (a->rta_type == RTA_NH_ID && size >= 4) {
            std::memcpy(&nexthop, RTA_DATA(a), 4);
        } else if (a->rta_type == RTA_OIF && size >= 4) {
            int index;
            std::memcpy(&index, RTA_DATA(a), 4);
            interfaces.push_back(index);
        } else if (a->rta_type == RTA_MULTIPATH) {
            const char* p = static_cast<const char*>(RTA_DATA(a));
            size_t left = size;
            while (left >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, p, sizeof(hop));
                // The hop's length covers its nested attributes, so it must span at least the
                // struct and stay within what is left.
                if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
                interfaces.push_back(hop.rtnh_ifindex);
                size_t step = RTNH_ALIGN(hop.rtnh_len);
                // Alignment can carry the step past the end after the last hop; leaving here keeps
                // the unsigned left from wrapping.
                if (step >= left) break;
                p += step;
                left -= step;
            }
        }
    }
    // Checked only after the walk, since RTA_TABLE may come after the other attributes.
    if (table != RT_TABLE_MAIN) return;
    for (int index : interfaces) out.push_back(DefaultRoute{priority, index, 0});
    // The object's id counts only when the route listed no interface itself; otherwise its devices
    // would be entered twice.
    if (interfaces.empty() && nexthop != 0) out.push_back(DefaultRoute{priority, 0, nexthop});
}

// A nexthop object: its device, or the members of its group.
struct Nexthop {
    // Stays 0 when the message names no device, which the resolving step reads as nothing to use.
    int ifindex = 0;
    std::vector<uint32_t> members;
};

void collectNexthop(const nlmsghdr* h, std::map<uint32_t, Nexthop>& out) {
    if (h->nlmsg_type != RTM_NEWNEXTHOP || h->nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg))) return;
    const nhmsg* message = static_cast<const nhmsg*>(NLMSG_DATA(h));
    uint32_t id = 0;
    Nexthop hop;
    int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(nhmsg)));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(message) +
                                                            NLMSG_ALIGN(sizeof(nhmsg)));
         RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == NHA_ID && size >= 4) {
            std::memcpy(&id, RTA_DATA(a), 4);
        } else if (a->rta_type == NHA_OIF && size >= 4) {
            std::memcpy(&hop.ifindex, RTA_DATA(a), 4);
        } else if (a->rta_type == NHA_GROUP) {
            const char* p = static_cast<const char*>(RTA_DATA(a));
            for (size_t at = 0; at + sizeof(nexthop_grp) <= size; at += sizeof(nexthop_grp)) {
                nexthop_grp member;
                std::memcpy(&member, p + at, sizeof(member));
                hop.members.push_back(member.id);
            }
        }
    }
    // Without an id no route could refer to the object, so it is not kept.
    if (id != 0) out[id] = hop;
}

// Routes through nexthop objects become routes through the objects' devices (a group's
// members in order); false when the objects cannot be read.
bool resolveNexthops(int fd, uint32_t& seq, std::vector<DefaultRoute>& routes) {
    bool any = false;
    for (const DefaultRoute& route : routes) any = any || route.nexthop != 0;
    // Kernels without nexthop objects are not sent a request they would refuse, as long as no
    // route names one.
    if (!any) return true;
    std::map<uint32_t, Nexthop> hops;
    if (!dump(fd, RTM_GETNEXTHOP, AF_UNSPEC, ++seq, [&](const nlmsghdr* h) { collectNexthop(h, hops); })) return false;
    std::vector<DefaultRoute> resolved;
    for (const DefaultRoute& route : routes) {
        if (route.nexthop == 0) {
            resolved.push_back(route);
            continue;
        }
        auto hop = hops.find(route.nexthop);
        // Routes and objects come from separate dumps, so an object may be gone by now; its route
        // is dropped.
        if (hop == hops.end()) continue;
        if (hop->second.ifindex != 0) resolved.push_back(DefaultRoute{route.priority, hop->second.ifindex, 0});
        // A route of priority 100 through a group of objects 3 and 5 becomes two routes of
        // priority 100, on the device of 3 and then of 5. Only one level is followed: a member
        // that is itself a group without a device adds nothing.
        for (uint32_t member : hop->second.members) {
            auto inner = hops.find(member);
            if (inner != hops.end() && inner->second.ifindex != 0)
                resolved.push_back(DefaultRoute{route.priority, inner->second.ifindex, 0});
        }
    }
    routes.swap(resolved);
    return true;
}

struct LinkInfo {
    unsigned flags;
    std::string name;
};

void collectLink(const nlmsghdr* h, std::map<int, LinkInfo>& out) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    LinkInfo link;
    link.flags = info->ifi_flags;
    int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == IFLA_IFNAME) {
            const char* text = static_cast<const char*>(RTA_DATA(a));
            // The payload size bounds the name, whether or not a NUL ends it.
            link.name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
        }
    }
    out[info->ifi_index] = link;
}

// One attempt at the interface of the usable default route; false when a dump failed.
bool findDefaultInterface(int fd, uint32_t& seq, std::string& name) {
    std::map<int, LinkInfo> links;
    if (!dump(fd, RTM_GETLINK, AF_UNSPEC, ++seq, [&](const nlmsghdr* h) { collectLink(h, links); })) return false;
    // The families are not compared with each other: a usable IPv4 route of priority 600 wins over
    // an IPv6 route of priority 100.
    for (unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
        std::vector<DefaultRoute> routes;
        if (!dump(fd, RTM_GETROUTE, family, ++seq,
                  [&](const nlmsghdr* h) { collectDefaultRoutes(h, family, routes); }))
            return false;
        if (!resolveNexthops(fd, seq, routes)) return false;
        // The sort is stable so that routes of equal priority, such as the hops of one multipath
        // route, keep the order of the dump.
        std::stable_sort(routes.begin(), routes.end(),
                         [](const DefaultRoute& a, const DefaultRoute& b) { return a.priority < b.priority; });
        for (const DefaultRoute& route : routes) {
            auto link = links.find(route.ifindex);
            if (link == links.end()) continue;
            // Both bits are needed: an Ethernet route of priority 100 that is up but not running
            // gives way to a running wireless one of 600.
            if ((link->second.flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)) {
                name = link->second.name;
                return true;
            }
        }
    }
    // Finding no usable route is an answer, not a failure, so the result is true with an empty
    // name.
    name.clear();
    return true;
}

}  // namespace

int32_t classifyInterface(const std::string& root, const std::string& name) {
    // The name becomes one path component, so anything that could lead out of root is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -1;
    const std::string folder = root + "/" + name;
    std::string typeText;
    if (!readSmallFile(folder + "/type", typeText)) return -1;
    char* end = NULL;
    errno = 0;
    long arphrd = std::strtol(typeText.c_str(), &end, 10);
    if (end == typeText.c_str() || errno != 0) return -1;

    // These marks are tested before the type number because tap and Wi-Fi interfaces commonly
    // report the same number as Ethernet.
    if (exists(folder + "/tun_flags")) return kLinkVpn;
    if (exists(folder + "/wireless") || exists(folder + "/phy80211")) return kLinkWireless;
    std::string uevent;
    // A failed read is ignored: an empty devtype matches none of the tests below and the type
    // number decides.
    readSmallFile(folder + "/uevent", uevent);
    const std::string devtype = ueventValue(uevent, "DEVTYPE");
    if (devtype == "wlan" || devtype == "bluetooth") return kLinkWireless;
    if (devtype == "wwan") return kLinkCellular;
    if (devtype == "wireguard" || devtype == "ppp") return kLinkVpn;
    switch (arphrd) {
    case ARPHRD_PPP:
        return kLinkVpn;
    case ARPHRD_RAWIP:
        return kLinkCellular;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return kLinkWireless;
    default:
        return kLinkEthernet;
    }
}

// The eventfd is made here rather than in open, so a wake that comes before open or before the
// wait is kept.
NetlinkLinkStateSource::NetlinkLinkStateSource(const std::string& sysfsRoot)
    : _root(sysfsRoot), _events(-1), _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The watching thread must have left waitForChange before this runs, since it polls both
// descriptors.
NetlinkLinkStateSource::~NetlinkLinkStateSource() {
    if (_events >= 0) ::close(_events);
    if (_wake >= 0) ::close(_wake);
}

bool NetlinkLinkStateSource::open(std::string& why) {
    if (_wake < 0) {
        why = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // A repeated call keeps the socket already open, along with its queued notifications.
    if (_events >= 0) return true;
    _events = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (_events < 0) {
        why = std::string("rtnetlink socket: ") + std::strerror(errno);
        return false;
    }
    // Routes may name nexthop objects; kernels without them refuse the group, which then changes
    // nothing anyway.
    int group = RTNLGRP_NEXTHOP;
    (void)::setsockopt(_events, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group));
    return true;
}

bool NetlinkLinkStateSource::waitForChange() {
    if (_events < 0 || _wake < 0) return false;
    std::vector<char> buffer(16384);
    for (;;) {
        pollfd fds[2] = {{_wake, POLLIN, 0}, {_events, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The eventfd is never read, so once written it stays readable and each later wait ends
        // here. Testing it first lets a wake win over a change that arrives with it.
        if (fds[0].revents != 0) return false;
        if (fds[1].revents & POLLNVAL) return false;
        // POLLERR is an overrun (ENOBUFS): the read below counts it as a change.
        bool changed = false;
        // Empties the queue so that a burst of messages is reported as one change. Their contents
        // are not parsed, because the caller reads the whole state again.
        for (;;) {
            sockaddr_nl from;
            socklen_t fromLength = sizeof(from);
            ssize_t got = ::recvfrom(_events, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    changed = true;  // messages were lost: the state must be read again
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            // Messages from other processes do not count; if nothing else came, the outer loop
            // polls again.
            if (fromLength == sizeof(from) && from.nl_pid == 0) changed = true;
        }
        if (changed) return true;
    }
}

void NetlinkLinkStateSource::wake() {
    if (_wake < 0) return;
    uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(_wake, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
}

bool NetlinkLinkStateSource::readDefaultInterface(std::string& name) {
    // A socket per call lets several threads ask at once without taking each other's answers.
    int fd = openNetlink(0);
    if (fd < 0) return false;
    // Runs on across the attempts, so that answers left over from a failed one are not mistaken
    // for the next one's.
    uint32_t seq = 0;
    bool ok = false;
    // A dump that a concurrent change interrupts is asked again.
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) ok = findDefaultInterface(fd, seq, name);
    ::close(fd);
    return ok;
}

bool NetlinkLinkStateSource::readLinkType(int32_t& type) {
    std::string name;
    if (!readDefaultInterface(name)) return false;
    if (name.empty()) {
        type = kLinkNone;
        return true;
    }
    int32_t kind = classifyInterface(_root, name);
    // An interface can vanish between the dump and the sysfs read; that is reported as unknown,
    // not as kLinkNone, and type is left as it was.
    if (kind < 0) return false;
    type = kind;
    return true;
}

}  // namespace vrplatform
