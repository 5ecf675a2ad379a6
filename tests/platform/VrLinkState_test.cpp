/*
 * Checks how network interfaces are sorted into link types and how the netlink source finds the
 * default route's interface and reports changes. Classification runs on a made-up sysfs tree, so
 * it needs no real devices. The live source is compared with a separate reading of the proc route
 * files, and then driven through route and carrier changes in a network namespace. There the tests
 * change the network with ip commands and block on the source's notifications until the expected
 * state is read, with a watchdog thread bounding the wait. A source must be opened before it can
 * deliver changes, and once woken it delivers no more.
 */
#include "VrLinkState.h"

#include <net/if.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <mutex>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VrNetnsTestUtil.h"
#include "VrTestSupport.h"

namespace {

using vrplatform::classifyInterface;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// One row describes the sysfs folder to build for an interface. NULL leaves a file out altogether,
// which is a different case from an empty file.
struct FakeInterface {
    const char* name;
    const char* type;            // NULL: no "type" file
    const char* uevent;          // NULL: no uevent file
    std::vector<const char*> marks;  // empty files or folders that mark the kind
};

TEST(VrLinkState, ClassifiesInterfacesFromSysfs) {
    vrtest::TempDir root;
    // The number in a type file does not settle the kind alone. eth0 and tap0 both have type 1,
    // but tun_flags moves tap0 to 4; wwan0 and wg0 both have 65534, and DEVTYPE separates them
    // into 3 and 4. Without a readable numeric type the result is -1, even when DEVTYPE=wlan is
    // present, as noType shows.
    const std::vector<std::pair<FakeInterface, int32_t>> cases = {
        {{"eth0", "1\n", "INTERFACE=eth0\nIFINDEX=2\n", {}}, 1},
        {{"wlan0", "1\n", "DEVTYPE=wlan\nINTERFACE=wlan0\n", {}}, 2},
        {{"wlp2s0", "1\n", "INTERFACE=wlp2s0\n", {"wireless"}}, 2},
        {{"wlx", "1\n", NULL, {"phy80211"}}, 2},
        {{"mon0", "803\n", NULL, {}}, 2},
        {{"bnep0", "1\n", "DEVTYPE=bluetooth\n", {}}, 2},
        {{"wwan0", "65534\n", "DEVTYPE=wwan\n", {}}, 3},
        {{"rmnet0", "519\n", NULL, {}}, 3},
        {{"ppp0", "512\n", NULL, {}}, 4},
        {{"tun0", "65534\n", NULL, {"tun_flags"}}, 4},
        {{"tap0", "1\n", NULL, {"tun_flags"}}, 4},
        {{"wg0", "65534\n", "DEVTYPE=wireguard\nINTERFACE=wg0\n", {}}, 4},
        {{"br0", "1\n", "DEVTYPE=bridge\n", {}}, 1},
        {{"gre1", "778\n", NULL, {}}, 1},
        {{"noType", NULL, "DEVTYPE=wlan\n", {}}, -1},
        {{"badType", "x\n", NULL, {}}, -1},
    };
    for (const auto& c : cases) {
        const std::string folder = root.file(c.first.name);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        if (c.first.type) writeFile(folder + "/type", c.first.type);
        if (c.first.uevent) writeFile(folder + "/uevent", c.first.uevent);
        // The marks are written empty, so their presence is all that a classification can go by.
        for (const char* mark : c.first.marks) writeFile(folder + "/" + mark, "");
    }
    for (const auto& c : cases) EXPECT_EQ(c.second, classifyInterface(root.path(), c.first.name)) << c.first.name;

    // Names that are no interface name never leave the root.
    writeFile(root.file("type"), "1\n");
    // The type file just written into the root makes this check bite: "", "." and "eth0/.." would
    // all resolve to the root folder, and without a check of the name its type 1 would be read as
    // an interface.
    for (const char* bad : {"", ".", "..", "eth0/..", "../x"}) EXPECT_EQ(-1, classifyInterface(root.path(), bad)) << bad;
    EXPECT_EQ(-1, classifyInterface(root.file("missing"), "eth0"));
}

// sysfs "flags" leaves IFF_RUNNING out; the kernel sets it for the operational states up and
// unknown.
bool interfaceUpAndRunning(const std::string& name) {
    std::ifstream flagsIn("/sys/class/net/" + name + "/flags");
    std::ifstream stateIn("/sys/class/net/" + name + "/operstate");
    unsigned flags = 0;
    std::string state;
    // The flags file holds text such as 0x1003, which std::hex reads with its prefix. An interface
    // that has vanished, or whose files cannot be read, counts as not running.
    if (!(flagsIn >> std::hex >> flags) || !(stateIn >> state)) return false;
    return (flags & IFF_UP) && (state == "up" || state == "unknown");
}

// The interface of the first usable default route the proc files list, IPv4 before IPv6.
std::string defaultInterfaceFromProc() {
    std::ifstream v4("/proc/net/route");
    std::string line;
    // The first line of the IPv4 route file holds column titles and is dropped; the IPv6 file
    // below has none.
    std::getline(v4, line);
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refs, use, metric, mask;
        fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
        unsigned long f = std::stoul(flags, NULL, 16);
        // A default route has destination and mask both zero. Bit 0x1 marks a route that is up and
        // 0x200 one that rejects traffic, so flags 0003 pass and 0201 do not. A route on an
        // interface that is not running is passed over and the search goes on.
        if (destination == "00000000" && mask == "00000000" && (f & 0x1) && !(f & 0x200) &&
            interfaceUpAndRunning(iface))
            return iface;
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, nextHop, metric, refs, use, flags, iface;
        fields >> destination >> length >> source >> sourceLength >> nextHop >> metric >> refs >> use >> flags >> iface;
        unsigned long f = std::stoul(flags, NULL, 16);
        // The address is printed as 32 hex digits without colons, and the prefix length in hex
        // too, so ::/0 reads as 32 zeros and "00".
        if (destination == std::string(32, '0') && length == "00" && (f & 0x1) && !(f & 0x200) &&
            interfaceUpAndRunning(iface))
            return iface;
    }
    // An empty name means that no usable default route exists; it is not an error.
    return std::string();
}

// Works on whatever network the machine has, with or without a default route. The proc files and
// the source are read at different moments, so the comparison relies on the routes staying the
// same in between.
TEST(VrLinkState, RealSourceAgreesWithProcRoutes) {
    vrplatform::NetlinkLinkStateSource source;
    std::string name;
    ASSERT_TRUE(source.readDefaultInterface(name));
    EXPECT_EQ(defaultInterfaceFromProc(), name);
    int32_t type = -1;
    ASSERT_TRUE(source.readLinkType(type));
    // Without a default route both reads still succeed, and the link type is 0 rather than the -1
    // of an unclassifiable interface.
    if (name.empty()) {
        EXPECT_EQ(0, type);
    } else {
        EXPECT_EQ(classifyInterface("/sys/class/net", name), type);
    }
}

TEST(VrLinkState, WakeEndsTheWaitForGood) {
    vrplatform::NetlinkLinkStateSource source;
    std::string why;
    ASSERT_TRUE(source.open(why)) << why;
    // The wake may arrive before or during the wait, and either order must end it. The second wait
    // below gets no new wake, so it returns only if the first one lasts.
    std::thread waker([&] { source.wake(); });
    EXPECT_FALSE(source.waitForChange());
    waker.join();
    EXPECT_FALSE(source.waitForChange());
}

TEST(VrLinkState, UnopenedSourceHasNoChanges) {
    vrplatform::NetlinkLinkStateSource source;
    // The wait must return at once here; if it blocked, nothing in this test would end it.
    EXPECT_FALSE(source.waitForChange());
}

// --- In a network namespace of its own -------------------------------------------------------

// Waits through the source's change notifications until the link reads as type want on the
// interface wantName (any with an empty name). A watchdog wakes the source (for good) only when
// the bound passes.
bool waitForLink(vrplatform::NetlinkLinkStateSource& source, int32_t want, const std::string& wantName,
                 const std::function<void(const std::string&)>& say) {
    int32_t type = -1;
    std::string name;
    // type and name live outside the lambda so that the failure message can show the last values
    // read.
    auto reached = [&] {
        return source.readLinkType(type) && type == want && source.readDefaultInterface(name) &&
               (wantName.empty() || name == wantName);
    };
    // The state may already be right when the call starts, and then no further notification need
    // come.
    if (reached()) return true;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(m);
        // The predicate covers a done flag set before this wait begins, as well as spurious
        // wakeups. After 20 seconds the wake makes waitForChange return false and ends the loop
        // below. As that lasts, later waits on the same source can then succeed only if their
        // state is already reached.
        if (!cv.wait_for(hold, std::chrono::seconds(20), [&] { return done; })) source.wake();
    });
    bool ok = false;
    while (!ok && source.waitForChange()) ok = reached();
    {
        // Setting done under the mutex keeps the change from falling between the watchdog's test
        // of the flag and its sleep, where the notification would be lost and the join would last
        // until the bound.
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_all();
    // The watchdog uses m, cv, done and source by reference, so it must end before this function
    // returns.
    watchdog.join();
    if (!ok) say("type " + std::to_string(type) + " on \"" + name + "\" instead of " + std::to_string(want));
    return ok;
}

bool waitForType(vrplatform::NetlinkLinkStateSource& source, int32_t want,
                 const std::function<void(const std::string&)>& say) {
    return waitForLink(source, want, "", say);
}

TEST(VrLinkState, VethPeerDownThenUpInANamespace) {
    VR_RUN_IN_NETNS([](const std::string& root, const std::function<void(const std::string&)>& say) {
        vrplatform::NetlinkLinkStateSource source(root);
        std::string why;
        if (!source.open(why)) {
            say("open: " + why);
            return false;
        }
        bool ok = true;
        int32_t type = -1;
        // This runs before any route is added, so it fixes the starting point: the read succeeds
        // and gives 0.
        if (!source.readLinkType(type) || type != 0) {
            say("without a default route the link must read 0");
            ok = false;
        }
        if (vrtest::runQuiet({"ip", "link", "set", "v1", "up"}) != 0 ||
            vrtest::runQuiet({"ip", "link", "set", "v0", "up"}) != 0 ||
            vrtest::runQuiet({"ip", "route", "add", "default", "dev", "v0"}) != 0) {
            say("ip commands failed");
            return false;
        }
        // The wait stands left of && so that it runs even after an earlier failure, and ok still
        // keeps that failure.
        ok = waitForLink(source, 1, "v0", say) && ok;
        // Taking the peer down removes the carrier from v0. The default route was not deleted by
        // the test, so 0 must come from the interface not running.
        vrtest::runQuiet({"ip", "link", "set", "v1", "down"});
        ok = waitForType(source, 0, say) && ok;
        vrtest::runQuiet({"ip", "link", "set", "v1", "up"});
        ok = waitForType(source, 1, say) && ok;

        if (vrtest::runQuiet({"ip", "route", "del", "default"}) != 0) {
            say("ip route del failed");
            return false;
        }
        ok = waitForType(source, 0, say) && ok;

        // Only an IPv6 default route is usable: the IPv4 one sits on v2, whose peer is down.
        if (vrtest::runQuiet({"ip", "link", "add", "v2", "type", "veth", "peer", "name", "v3"}) != 0 ||
            vrtest::runQuiet({"ip", "link", "set", "v2", "up"}) != 0 ||
            vrtest::runQuiet({"ip", "route", "add", "default", "dev", "v2"}) != 0 ||
            vrtest::runQuiet({"ip", "-6", "route", "add", "default", "dev", "v0"}) != 0) {
            say("ip commands for the IPv6 route failed");
            return false;
        }
        // Both default routes exist now. The IPv4 one would be preferred, but v2 has no carrier,
        // so the answer must pass on to v0.
        ok = waitForLink(source, 1, "v0", say) && ok;
        vrtest::runQuiet({"ip", "-6", "route", "del", "default"});
        // With the IPv6 route gone only the one on v2 is left, which is not usable, so the type
        // falls to 0.
        ok = waitForType(source, 0, say) && ok;
        vrtest::runQuiet({"ip", "route", "del", "default"});

        // The first route again, through a nexthop group.
        if (vrtest::runQuiet({"ip", "nexthop", "add", "id", "1", "dev", "v0"}) != 0 ||
            vrtest::runQuiet({"ip", "nexthop", "add", "id", "2", "group", "1"}) != 0 ||
            vrtest::runQuiet({"ip", "route", "add", "default", "nhid", "2"}) != 0) {
            say("this kernel has no nexthop objects; their part is left out");
            // Returning ok rather than true keeps the failures of the earlier steps.
            return ok;
        }
        // This route names only the group id, so the source has to get from group 2 through
        // nexthop 1 to v0.
        ok = waitForLink(source, 1, "v0", say) && ok;
        vrtest::runQuiet({"ip", "link", "set", "v1", "down"});
        ok = waitForType(source, 0, say) && ok;
        return ok;
    });
}

}  // namespace
