#pragma once
// MAC addresses of the machine's Ethernet interfaces, as twelve lower-case hexadecimal digits,
// in a fixed order; the encrypted configuration entries key themselves with the first one.
#include <array>
#include <list>
#include "VrPlatformEthernet.h"
#include "VrString.h"

class VrHardwareInfo {
public:
    typedef std::array<vruint8, 6> MacAddress;

    // Empties out, then appends every address found (built-in interfaces only when asked);
    // 2008 when there is none.
    static VrResult getMacAddresses(std::list<VrString>& out, bool builtInOnly);
    static VrResult getMacAddresses(std::list<VrString>& out, bool builtInOnly,
                                    const vrplatform::EthernetInterfaceSource& source);

    // a before b when any byte of a is below the byte at the same place of b. Not a strict
    // order, so the result depends on the sorting steps, which sortAddresses fixes.
    static bool comesBefore(const MacAddress& a, const MacAddress& b);
    // The stable merge sort whose steps decide which address comes first.
    static void sortAddresses(std::list<MacAddress>& addresses);
    static VrString toText(const MacAddress& address);
};
