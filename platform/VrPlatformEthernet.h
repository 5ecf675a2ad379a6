#pragma once
// Ethernet interfaces of the machine, read from sysfs (/sys/class/net), and random UUIDs.
#include <cstdint>
#include <string>
#include <vector>

namespace vrplatform {

struct EthernetInterface {
    std::string name;
    // The permanent hardware address when the driver reports one, else the current address;
    // the permanent one survives an address change, so keys derived from it stay valid.
    std::vector<uint8_t> address;
    // A physical device that is not attached through USB.
    bool builtIn;
};

class EthernetInterfaceSource {
public:
    // root: the folder of the network interfaces; tests hand in a tree of their own.
    explicit EthernetInterfaceSource(const std::string& root = "/sys/class/net");
    virtual ~EthernetInterfaceSource();

    // Interfaces of type 1 (Ethernet) backed by a physical device, in name order. Answers 0, or
    // the errno of listing the folder. An interface whose address cannot be read is left out
    // and named, with the reason, in problems.
    int list(std::vector<EthernetInterface>& out, std::vector<std::string>& problems) const;

    const std::string& root() const { return _root; }

protected:
    // The driver's permanent address (ethtool); empty when unknown. Asked only for the
    // system's own tree.
    virtual std::vector<uint8_t> permanentAddress(const std::string& name) const;

private:
    std::string _root;
};

// Parses "aa:bb:cc:dd:ee:ff" (any count of two-digit groups); false for other text.
bool parseHardwareAddress(const std::string& text, std::vector<uint8_t>& out);

// 16 random bytes with the version-4 and RFC 4122 variant bits; false without randomness.
bool randomUuid(uint8_t out[16]);

}  // namespace vrplatform
