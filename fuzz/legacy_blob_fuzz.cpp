// Deciphers arbitrary bytes as a stored blob and its Base64 text form: every input is refused
// (a forged digest is out of reach) and nothing is handed out; the same bytes enciphered must
// come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "VrLegacyCrypto.h"

using wexcrypto::openssl::VrLegacyCrypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<VrLegacyCrypto> crypto;
    if (!crypto && VrLegacyCrypto::create(VrString("fuzz key 001b638445e6"), crypto).isError()) abort();

    VrMemBlock out("kept", 4);
    VrResult r = crypto->decryptBytes(data, size, out);
    if (r.getCode() != VrError::eVerifyFailed) abort();
    if (out.getSize() != 4) abort();

    std::string text(reinterpret_cast<const char*>(data), size);
    VrString plain("kept");
    r = crypto->decryptString(VrString(text.c_str()), plain);
    if (r.isSuccess() || !(plain == "kept")) abort();

    VrMemBlock blob;
    if (crypto->encryptBytes(data, size, blob).isError()) abort();
    if (blob.getSize() != size + 32) abort();
    VrMemBlock back;
    if (crypto->decryptBytes(blob.getData(), blob.getSize(), back).isError()) abort();
    if (back.getSize() != size || (size && memcmp(back.getData(), data, size) != 0)) abort();
    return 0;
}
