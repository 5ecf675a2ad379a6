// URL-decodes arbitrary text. The result is never longer than the input, and encoding it
// (either blank form) gives text that decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "VrString.h"
#include "VrURLCoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString in(input.c_str());
    VrString decoded;
    if (VrURLCoder::decode(decoded, in).isError()) abort();
    if (decoded.length() > in.length()) abort();

    for (int plus = 0; plus < 2; ++plus) {
        VrString encoded;
        if (VrURLCoder::encode(encoded, decoded, plus != 0).isError()) abort();
        if (encoded.length() > decoded.length() * 3) abort();
        VrString back;
        if (VrURLCoder::decode(back, encoded).isError()) abort();
        if (strcmp(back.c_str(), decoded.c_str()) != 0) abort();
    }
    return 0;
}
