#pragma once
// Where a proxy or a connection spec was found: two words of source bits that the proxy sources
// set and OR together (bit 2 the stored proxies, bit 8 manual settings, bit 12 the system proxy
// settings, ...). Stored folded into one word.
#include "VrString.h"
#include "VrTypes.h"

namespace sockets {
namespace jinet {

class ProxySourceFlags {
public:
    ProxySourceFlags() : _words{0, 0} {}
    ProxySourceFlags(vruint32 word0, vruint32 word1) : _words{word0, word1} {}

    ProxySourceFlags& operator|=(const ProxySourceFlags& other) {
        _words[0] |= other._words[0];
        _words[1] |= other._words[1];
        return *this;
    }
    ProxySourceFlags operator|(const ProxySourceFlags& other) const {
        ProxySourceFlags out(*this);
        out |= other;
        return out;
    }
    bool operator==(const ProxySourceFlags& other) const {
        return _words[0] == other._words[0] && _words[1] == other._words[1];
    }
    bool operator!=(const ProxySourceFlags& other) const { return !(*this == other); }

    vruint32 word0() const { return _words[0]; }
    vruint32 word1() const { return _words[1]; }
    // Both words ORed: the stored "ProxySource".
    vruint32 toUInt32() const { return _words[0] | _words[1]; }

    // "_" for 0, else the letters of the set bits 0 to 13 in bit order ("I", "N", "R", "D", "Pi",
    // "Pn", "W", "T", "U", "C", "F", "Pf", "S", "Ps").
    static VrString sourceLetters(vruint32 word);
    // The letters of word 0, then ";" and those of word 1 in lower case when word 1 is not 0.
    VrString toString() const;

private:
    vruint32 _words[2];
};

}  // namespace jinet
}  // namespace sockets
