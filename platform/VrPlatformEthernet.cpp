/*
 * Walks a folder laid out like sysfs, keeps the Ethernet entries that have a device behind them,
 * and finds a hardware address for each. The driver's permanent address is asked for first through
 * an ioctl; the text in the "address" file is parsed only when that yields nothing usable. An
 * interface without either goes into the problem list and the walk goes on. Random UUIDs are made
 * separately from the kernel's random source.
 */
#include "VrPlatformEthernet.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrplatform {

namespace {

const char* kSystemRoot = "/sys/class/net";
const int kEthernetType = 1;  // ARPHRD_ETHER
const size_t kMaxAddressLength = 32;  // kMaxAddressLength of the kernel

bool readFirstLine(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, out);
    return !in.bad();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The last element of a link's target ("usb" for .../bus/usb).
std::string linkBaseName(const std::string& path) {
    // One byte is kept back because readlink does not terminate what it writes.
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return std::string();
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool allZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Reads one two-digit group per round and demands a colon between groups, so "aabb" fails. The
// result is built in a local vector and swapped in at the end, which leaves out untouched when the
// text is refused.
bool parseHardwareAddress(const std::string& text, std::vector<uint8_t>& out) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (i + 2 > text.size()) return false;
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
        if (i < text.size()) {
            // A colon must be followed by another group: in "aa:" the colon at index 2 is the last
            // character, so the text is refused.
            if (text[i] != ':' || i + 1 == text.size()) return false;
            ++i;
        }
    }
    if (bytes.empty()) return false;
    out.swap(bytes);
    return true;
}

EthernetInterfaceSource::EthernetInterfaceSource(const std::string& root) : _root(root) {}

EthernetInterfaceSource::~EthernetInterfaceSource() {}

std::vector<uint8_t> EthernetInterfaceSource::permanentAddress(const std::string& name) const {
    std::vector<uint8_t> address;
    // The ioctl looks a name up on the running machine, so for another tree it would answer about
    // the wrong interface. The length limit keeps room in ifr_name for the terminating zero.
    if (_root != kSystemRoot || name.size() >= IFNAMSIZ) return address;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return address;
    // The kernel writes the address bytes right after the header.
    alignas(struct ethtool_perm_addr) uint8_t buffer[sizeof(struct ethtool_perm_addr) + kMaxAddressLength];
    memset(buffer, 0, sizeof(buffer));
    struct ethtool_perm_addr* request = reinterpret_cast<struct ethtool_perm_addr*>(buffer);
    request->cmd = ETHTOOL_GPERMADDR;
    // Going in, size is the room after the header; coming back, it is the length of the address,
    // hence the check before the bytes are copied.
    request->size = kMaxAddressLength;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(buffer);
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && request->size <= kMaxAddressLength) {
        const uint8_t* bytes = buffer + sizeof(struct ethtool_perm_addr);
        address.assign(bytes, bytes + request->size);
    }
    close(fd);
    return address;
}

int EthernetInterfaceSource::list(std::vector<EthernetInterface>& out, std::vector<std::string>& problems) const {
    out.clear();
    problems.clear();
    DIR* dir = opendir(_root.c_str());
    if (!dir) return errno ? errno : ENOENT;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string base = _root + "/" + name;
        std::string typeText;
        if (!readFirstLine(base + "/type", typeText)) continue;
        char* end = NULL;
        long type = strtol(typeText.c_str(), &end, 10);
        if (end == typeText.c_str() || type != kEthernetType) continue;
        // Bridges, tunnels, veth pairs and other virtual interfaces have no device.
        if (!exists(base + "/device")) continue;

        EthernetInterface info;
        info.name = name;
        // The subsystem link ends in the bus name, such as "usb" or "pci". An unreadable link
        // gives an empty string, so that device counts as built in.
        info.builtIn = linkBaseName(base + "/device/subsystem") != "usb";
        std::vector<uint8_t> permanent = permanentAddress(name);
        // An address of only zeros is treated like a missing one and leads to the current address.
        if (!permanent.empty() && !allZero(permanent)) {
            info.address.swap(permanent);
        } else {
            std::string text;
            if (!readFirstLine(base + "/address", text) || !parseHardwareAddress(text, info.address)) {
                problems.push_back(name + ": no readable address");
                continue;
            }
        }
        out.push_back(info);
    }
    return 0;
}

bool randomUuid(uint8_t out[16]) {
    // Filled locally, so out stays unchanged when getrandom fails.
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may deliver fewer bytes than asked; the next round fetches the rest.
        got += static_cast<size_t>(n);
    }
    // The high four bits of byte 6 become 4 and the top two bits of byte 8 become 10: 0xff turns
    // into 0x4f and 0xbf. The other 122 bits stay random.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    memcpy(out, bytes, sizeof(bytes));
    return true;
}

}  // namespace vrplatform
