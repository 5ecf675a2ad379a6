// Decodes arbitrary bytes as Base64. Whatever decodes must encode to text that decodes to the
// same bytes; the only failure is a single 6-bit value left over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "VrBase64.h"
#include "VrMemBlock.h"
#include "VrString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    VrMemBlock decoded;
    VrResult r = VrBase64::decode(decoded, text, text + size);
    if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eBadParameter) abort();
    if (decoded.getSize() > size / 4 * 3 + 3) abort();

    VrString encoded;
    if (VrBase64::encode(encoded, decoded.getData(), decoded.getSize(), size % 80).isError()) abort();
    VrMemBlock again;
    if (VrBase64::decode(again, encoded).getCode() != VrError::eNoError) abort();
    if (!(again == decoded)) abort();
    return 0;
}
