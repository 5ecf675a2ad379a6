#pragma once
// The CA sets compiled into the program: PEM certificates, one line feed after each end line.
#include "VrMemBlock.h"
#include "VrResult.h"

namespace comm {
namespace crypto {

struct CTrustedCerts {
    // Against the production service.
    static const char* const kLive;
    // Against test servers.
    static const char* const kTest;

    // out = the text without its NUL; a failed resize keeps its code with the LinkSec text.
    static VrResult copy(const char* text, VrMemBlock& out);
};

}  // namespace crypto
}  // namespace comm
