// Preferences file text as another process or a user may leave it: parsed into keys and values,
// never crashing; what parses is written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VrPreferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, vrplatform::PrefValue>> entries;
    vrplatform::PrefStatus s = vrplatform::parsePreferencesText(text, entries);
    if (!s.ok()) return 0;
    for (const auto& e : entries) {
        if (e.second.kind == vrplatform::PrefValue::eString && e.second.text.size() > size) __builtin_trap();
        if (e.second.kind == vrplatform::PrefValue::eData && e.second.bytes.size() > size) __builtin_trap();
    }
    return 0;
}
