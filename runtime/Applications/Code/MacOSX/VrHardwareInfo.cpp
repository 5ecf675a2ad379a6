/*
 * Lists the machine's Ethernet interfaces through an EthernetInterfaceSource, brings each address
 * to six bytes, sorts the addresses and hands them out as text. comesBefore can hold both ways
 * round for one pair, so which address comes first depends on the exact split and merge steps of
 * sortAddresses and on the order in which the source lists the interfaces.
 */
#include "VrHardwareInfo.h"
#include <iterator>
#include <vector>

bool VrHardwareInfo::comesBefore(const MacAddress& a, const MacAddress& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        // A greater byte does not end the scan: 01 05 comes before 02 03 by its first byte, and 02
        // 03 comes before 01 05 by its second. A list of just these two is therefore reversed
        // whichever way it arrives.
        if (a[i] < b[i]) return true;
    }
    return false;
}

void VrHardwareInfo::sortAddresses(std::list<MacAddress>& addresses) {
    size_t n = addresses.size();
    if (n <= 1) return;
    if (n == 2) {
        if (comesBefore(addresses.back(), addresses.front())) addresses.reverse();
        return;
    }
    std::list<MacAddress> right;
    // The left part keeps n / 2 elements, so of five addresses two stay and three move.
    right.splice(right.begin(), addresses, std::next(addresses.begin(), static_cast<long>(n / 2)), addresses.end());
    sortAddresses(addresses);
    sortAddresses(right);
    std::list<MacAddress>::iterator left = addresses.begin();
    while (left != addresses.end() && !right.empty()) {
        if (comesBefore(right.front(), *left)) {
            // The whole run of right elements that come before *left moves in one splice; equal
            // addresses stay behind left.
            std::list<MacAddress>::iterator runEnd = right.begin();
            while (runEnd != right.end() && comesBefore(*runEnd, *left)) ++runEnd;
            addresses.splice(left, right, right.begin(), runEnd);
        } else {
            ++left;
        }
    }
    addresses.splice(addresses.end(), right);
}

VrString VrHardwareInfo::toText(const MacAddress& a) {
    VrString text;
    (void)text.format("%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

VrResult VrHardwareInfo::getMacAddresses(std::list<VrString>& out, bool builtInOnly) {
    vrplatform::EthernetInterfaceSource source;
    return getMacAddresses(out, builtInOnly, source);
}

VrResult VrHardwareInfo::getMacAddresses(std::list<VrString>& out, bool builtInOnly,
                                         const vrplatform::EthernetInterfaceSource& source) {
    out.clear();
    std::vector<vrplatform::EthernetInterface> interfaces;
    std::vector<std::string> problems;
    int err = source.list(interfaces, problems);
    if (err != 0) {
        return VrResult(VrError::eSomeError, "Failed to list the network interfaces in %s, err=%d",
                        source.root().c_str(), err);
    }
    for (const std::string& problem : problems) {
        VrResult(VrError::eSomeError, "Failed to get MAC address from ethernet controller (%s)", problem.c_str())
            .logWarning(NULL);
    }
    std::list<MacAddress> addresses;
    for (const vrplatform::EthernetInterface& info : interfaces) {
        if (builtInOnly && !info.builtIn) continue;
        // Zero-filled first, so a shorter address ends in zero bytes; a longer one is cut to six.
        MacAddress address = {};
        for (size_t i = 0; i < address.size() && i < info.address.size(); ++i) address[i] = info.address[i];
        addresses.push_back(address);
    }
    if (addresses.empty()) return VR_RESULT_NEW(VrError::eNotFound);
    sortAddresses(addresses);
    for (const MacAddress& address : addresses) out.push_back(toText(address));
    return VrResult(VrError::eNoError);
}
