/*
 * Checks the Ethernet addresses VrHardwareInfo reports, mostly against small directory trees laid
 * out like sysfs, so that the results don't depend on the machine. FakeSysfs writes a tree into a
 * temporary folder, an EthernetInterfaceSource reads it from the given root, and getMacAddresses
 * filters, sorts and formats what it finds. PermanentSource takes permanent addresses from a map
 * instead of the hardware. SortSteps calls the sorting directly, and the last test reads the real
 * system.
 */
#include "VrHardwareInfo.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include "VrTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A sysfs-like tree: <root>/class/net/<name>/{type,address,device -> ../../../devices/<dev>}
// and <root>/devices/<dev>/subsystem -> ../../bus/<bus>.
class FakeSysfs {
public:
    FakeSysfs() : _net(_dir.path() + "/class/net") { fs::create_directories(_net); }
    const std::string& net() const { return _net; }

    // A null address leaves out the address file. A null bus leaves out the device link, which is
    // how a virtual interface such as a bridge looks.
    void add(const std::string& name, int type, const char* address, const char* bus) {
        std::string base = _net + "/" + name;
        fs::create_directories(base);
        std::ofstream(base + "/type") << type << "\n";
        if (address) std::ofstream(base + "/address") << address << "\n";
        if (bus) {
            std::string device = _dir.path() + "/devices/dev-" + name;
            fs::create_directories(device);
            // An existing folder is accepted here, so several interfaces can share one bus.
            fs::create_directories(_dir.path() + "/bus/" + bus);
            // A relative link is resolved from the folder that holds it: two steps up from
            // devices/dev-eth0 is the root, and three from class/net/eth0.
            fs::create_directory_symlink("../../bus/" + std::string(bus), device + "/subsystem");
            fs::create_directory_symlink("../../../devices/dev-" + name, base + "/device");
        }
    }

private:
    // Must stay above _net: members are initialized in the order of declaration, and _net is built
    // from this folder's path.
    vrtest::TempDir _dir;
    std::string _net;
};

class PermanentSource : public vrplatform::EthernetInterfaceSource {
public:
    explicit PermanentSource(const std::string& root) : EthernetInterfaceSource(root) {}
    std::map<std::string, std::vector<uint8_t>> permanent;

protected:
    std::vector<uint8_t> permanentAddress(const std::string& name) const override {
        auto it = permanent.find(name);
        // An empty vector means that no permanent address is known, and the address file is used
        // instead.
        return it == permanent.end() ? std::vector<uint8_t>() : it->second;
    }
};

std::vector<std::string> texts(const std::list<VrString>& list) {
    std::vector<std::string> out;
    for (const VrString& s : list) out.push_back(s.c_str());
    return out;
}

TEST(VrHardwareInfo, PhysicalEthernetOnly) {
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, "00:1b:63:84:45:e6", "pci");
    sysfs.add("lo", 772, "00:00:00:00:00:00", nullptr);
    // br0 and veth1 have the Ethernet type 1 like eth0, so only the missing device link shows that
    // they aren't physical.
    sysfs.add("br0", 1, "02:42:ac:11:00:01", nullptr);
    sysfs.add("veth1", 1, "0a:58:0a:f4:00:01", nullptr);
    sysfs.add("usb0", 1, "00:0e:c6:00:00:01", "usb");
    vrplatform::EthernetInterfaceSource source(sysfs.net());

    // The old entry must vanish, since the call replaces the list and doesn't add to it.
    std::list<VrString> out = {VrString("stale")};
    VrResult r = VrHardwareInfo::getMacAddresses(out, true, source);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(std::vector<std::string>({"001b638445e6"}), texts(out));

    // With false, USB adapters count too. usb0 comes first because the result is sorted by
    // address, and 000ec6 is below 001b63.
    ASSERT_EQ(VrError::eNoError, VrHardwareInfo::getMacAddresses(out, false, source).getCode());
    EXPECT_EQ(std::vector<std::string>({"000ec6000001", "001b638445e6"}), texts(out));
}

TEST(VrHardwareInfo, NoPhysicalInterface) {
    FakeSysfs sysfs;
    sysfs.add("lo", 772, "00:00:00:00:00:00", nullptr);
    sysfs.add("docker0", 1, "02:42:ac:11:00:01", nullptr);
    sysfs.add("usb0", 1, "00:0e:c6:00:00:01", "usb");
    vrplatform::EthernetInterfaceSource source(sysfs.net());
    std::list<VrString> out;
    // usb0 is the only interface with a device, and true leaves out USB, so nothing remains.
    EXPECT_EQ(VrError::eNotFound, VrHardwareInfo::getMacAddresses(out, true, source).getCode());
    EXPECT_TRUE(out.empty());
}

TEST(VrHardwareInfo, UnreadableAddressIsSkipped) {
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, nullptr, "pci");
    sysfs.add("eth1", 1, "garbage", "pci");
    vrplatform::EthernetInterfaceSource source(sysfs.net());
    std::list<VrString> out;
    // An interface without a usable address is skipped and doesn't fail the call. eNotFound comes
    // only because none is left.
    EXPECT_EQ(VrError::eNotFound, VrHardwareInfo::getMacAddresses(out, true, source).getCode());
    sysfs.add("eth2", 1, "00:1b:63:84:45:e6", "pci");
    // The source was made before eth2 existed, so the tree has to be read again on each call.
    ASSERT_EQ(VrError::eNoError, VrHardwareInfo::getMacAddresses(out, true, source).getCode());
    EXPECT_EQ(std::vector<std::string>({"001b638445e6"}), texts(out));
}

TEST(VrHardwareInfo, PermanentAddressWinsAndLengthsAreFitted) {
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, "7e:00:00:00:00:01", "pci");
    sysfs.add("eth1", 1, "00:11:22:33", "pci");
    sysfs.add("eth2", 1, "00:aa:bb:cc:dd:ee:ff:11", "pci");
    PermanentSource source(sysfs.net());
    source.permanent["eth0"] = {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6};
    std::list<VrString> out;
    ASSERT_EQ(VrError::eNoError, VrHardwareInfo::getMacAddresses(out, true, source).getCode());
    // Four bytes are filled up with zeros to six (001122330000), and of eight the first six are
    // kept. eth0 shows its permanent address, not the 7e one from the file.
    EXPECT_EQ(std::vector<std::string>({"001122330000", "001b638445e6", "00aabbccddee"}), texts(out));
}

TEST(VrHardwareInfo, MissingFolderFails) {
    vrplatform::EthernetInterfaceSource source("/nonexistent/class/net");
    std::list<VrString> out;
    VrResult r = VrHardwareInfo::getMacAddresses(out, true, source);
    // A folder that can't be read is a different error from a readable one without a physical
    // interface, which gives eNotFound.
    EXPECT_EQ(VrError::eSomeError, r.getCode());
}

TEST(VrHardwareInfo, SortSteps) {
    typedef VrHardwareInfo::MacAddress M;
    // Two addresses that each come before the other: the two-address step swaps them.
    std::list<M> two = {M{2, 0, 0, 0, 0, 1}, M{1, 0xff, 0, 0, 0, 0}};
    VrHardwareInfo::sortAddresses(two);
    EXPECT_EQ("01ff00000000", std::string(VrHardwareInfo::toText(two.front()).c_str()));

    // Ordinary addresses sort ascending and keep duplicates.
    std::list<M> many = {M{0, 0, 0, 0, 0, 5}, M{0, 0, 0, 0, 0, 3}, M{0, 0, 0, 0, 0, 9},
                         M{0, 0, 0, 0, 0, 3}, M{0, 0, 0, 0, 0, 1}};
    VrHardwareInfo::sortAddresses(many);
    std::vector<int> last;
    // The addresses differ only in the last byte, so comparing that byte is enough.
    for (const M& m : many) last.push_back(m[5]);
    EXPECT_EQ(std::vector<int>({1, 3, 3, 5, 9}), last);

    // Three crossing addresses: halves [a] and [b, c]; b, c swap (c before b), then the run
    // c, b goes in front of a.
    M a{5, 5, 5, 5, 5, 5}, b{9, 1, 9, 9, 9, 9}, c{1, 9, 9, 9, 9, 9};
    std::list<M> three = {a, b, c};
    VrHardwareInfo::sortAddresses(three);
    std::vector<std::string> order;
    for (const M& m : three) order.push_back(VrHardwareInfo::toText(m).c_str());
    // A plain numeric sort would put 0505... between the other two. This order comes from the
    // merge steps, so another sorting method would break the check.
    EXPECT_EQ(std::vector<std::string>({"010909090909", "090109090909", "050505050505"}), order);
}

TEST(VrHardwareInfo, SystemTreeAnswersOrNotFound) {
    // Whatever this machine has: a list of 12-digit texts, or 2008 without a physical NIC.
    std::list<VrString> out;
    VrResult r = VrHardwareInfo::getMacAddresses(out, true);
    if (r.getCode() == VrError::eNotFound) {
        EXPECT_TRUE(out.empty());
    } else {
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        for (const VrString& s : out) EXPECT_EQ(12u, s.length());
    }
}

}  // namespace
