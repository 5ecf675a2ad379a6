// Parses arbitrary text as a query string, with and without URL decoding. The URL-encoded
// form of the result parses back to the same pairs, less those with an empty value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "VrQueryString.h"
#include "VrString.h"

namespace {
void checkRoundTrip(const VrQueryString& q) {
    VrString encoded = q.encode(true);
    VrQueryString back;
    back.update(encoded, true);
    size_t kept = 0;
    for (const auto& pair : q.getParameters()) {
        if (pair.second.length() == 0) continue;
        ++kept;
        VrString value;
        if (back.getValue(pair.first, value).isError()) abort();
        if (strcmp(value.c_str(), pair.second.c_str()) != 0) abort();
    }
    if (back.getParameters().size() != kept) abort();
    (void)q.encode(false);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString text(input.c_str());
    for (int decode = 0; decode < 2; ++decode) {
        VrQueryString q;
        q.update(text, decode != 0);
        if ((q.isEmpty() == VrStatus::eYes) != q.getParameters().empty()) abort();
        checkRoundTrip(q);
        VrString probe = q["probe"];
        (void)probe;
    }
    return 0;
}
