#pragma once
// Helpers shared by the crypto tests: hex text to bytes and back, and a block that claims a
// size without owning the bytes, so input limits can be checked without allocating them.
#include <string>
#include "VrMemBlock.h"

namespace vrtest {

inline std::string toHex(const uint8_t* data, size_t size) {
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}
inline std::string toHex(const VrMemBlock& block) { return toHex(block.getData(), block.getSize()); }
inline std::string toHex(const std::string& bytes) {
    return toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline VrMemBlock fromHex(const std::string& hex) {
    VrMemBlock block;
    (void)block.resize(hex.size() / 2);
    for (size_t i = 0; i < hex.size() / 2; ++i)
        block.getData()[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return block;
}

inline VrMemBlock bytesOf(const std::string& text) { return VrMemBlock(text.data(), text.size()); }

// Reports a size but holds no bytes: only for checks that refuse the input before reading it.
class HugeBlock : public VrMemBlock {
public:
    explicit HugeBlock(size_t size) : _claimed(size) {}
    size_t getSize() const override { return _claimed; }

private:
    size_t _claimed;
};

}  // namespace vrtest
