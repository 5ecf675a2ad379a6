// Parses arbitrary text as an HTTP date. A failure leaves the output alone; a success is
// repeatable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "VrHttpDate.h"
#include "VrString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString text(input.c_str());
    const vruint64 marker = 0xDEADBEEFu;
    vruint64 seconds = marker;
    VrResult r = VrTime::parseHttpDate(text, seconds);
    if (r.isError()) {
        if (seconds != marker) abort();
        return 0;
    }
    if (seconds > 253402300799ULL) abort();  // after 9999-12-31 23:59:59
    vruint64 again = 0;
    if (VrTime::parseHttpDate(text, again).isError() || again != seconds) abort();
    return 0;
}
