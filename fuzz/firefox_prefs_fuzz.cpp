// Reads arbitrary text as Firefox preferences: the first input byte picks the key. A value
// found is a part of the text after the key and holds none of its end characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JFirefoxSniffers.h"

using namespace sockets::jinet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const keys[] = {"network.proxy.http\"", "network.proxy.type\"", "\"", "a"};
    std::string key = keys[data[0] % 4];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string value;
    if (!JSettingsMozillaBase::findValue(text, key, value)) {
        if (!value.empty()) abort();
        return 0;
    }
    size_t at = text.find(key);
    if (at == std::string::npos) abort();
    if (text.find(value, at + key.size()) == std::string::npos) abort();
    if (value.find_first_of("\")") != std::string::npos) abort();
    return 0;
}
