/*
 * Turns source bits into a short letter code, where each set bit picks the kLetters entry at its
 * own index.
 */
#include "ProxySourceFlags.h"

namespace sockets {
namespace jinet {

namespace {
const char* const kLetters[14] = {"I", "N", "R", "D", "Pi", "Pn", "W", "T", "U", "C", "F", "Pf", "S", "Ps"};
}

VrString ProxySourceFlags::sourceLetters(vruint32 word) {
    if (word == 0) return VrString("_");
    VrString out;
    // The word 0x11 has bits 0 and 4 set and gives "IPi".
    for (int bit = 0; bit < 14; ++bit)
        if (word & (1u << bit)) out += kLetters[bit];
    return out;
}

VrString ProxySourceFlags::toString() const {
    VrString out = sourceLetters(_words[0]);
    // The words {0, 4} give "_;r".
    if (_words[1] != 0) {
        VrString second = sourceLetters(_words[1]);
        second.toLower();
        out += ";";
        out += second;
    }
    return out;
}

}  // namespace jinet
}  // namespace sockets
