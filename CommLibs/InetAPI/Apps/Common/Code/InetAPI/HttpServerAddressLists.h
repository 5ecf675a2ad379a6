#pragma once
// The HTTP client library's server record: per server an entry in each of three text lists
// (a third text, the host name, the IPv4 text), and a port list the caller fills itself.
#include <vector>
#include "VrString.h"
#include "VrTypes.h"

namespace comm {
namespace http {

class HttpServerAddressLists {
public:
    HttpServerAddressLists() {}
    HttpServerAddressLists(const HttpServerAddressLists& other) = default;
    HttpServerAddressLists& operator=(const HttpServerAddressLists& other) {
        if (this == &other) return *this;
        thirdTexts = other.thirdTexts;
        hostNames = other.hostNames;
        ipv4Texts = other.ipv4Texts;
        ports = other.ports;
        return *this;
    }

    // One entry in each text list; the port goes to ports by the caller.
    void addServer(const VrString& ipv4Text, const VrString& hostName, const VrString& third) {
        ipv4Texts.push_back(ipv4Text);
        hostNames.push_back(hostName);
        thirdTexts.push_back(third);
    }
    size_t getServerCount() const { return hostNames.size(); }

    std::vector<VrString> thirdTexts;
    std::vector<VrString> hostNames;
    std::vector<VrString> ipv4Texts;
    std::vector<vruint32> ports;
};

}  // namespace http
}  // namespace comm
