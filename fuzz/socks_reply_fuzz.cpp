// Feeds arbitrary bytes to the SOCKS 4 reply in pieces whose sizes the input chooses: the reply
// never takes more than 8 bytes, never decides before the 8th, and then decides by the first two
// bytes alone as the reply table says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "JSocksConnector.h"

using sockets::jinet::JSocks4Reply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte's bits give the piece sizes (1 to 4 bytes each), the rest is the reply.
    uint8_t shape = data[0];
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;
    JSocks4Reply reply;
    size_t taken = 0;
    while (left > 0 && !reply.isComplete()) {
        size_t piece = (shape & 3) + 1;
        shape = static_cast<uint8_t>((shape >> 2) | (shape << 6));
        if (piece > left) piece = left;
        size_t room = reply.wanted();
        size_t n = piece < room ? piece : room;
        memcpy(reply.space(), bytes, n);
        reply.received(n);
        bytes += n;
        left -= n;
        taken += n;
        if (!reply.isComplete() && reply.judge().getCode() != VrStatus::eNeedData) abort();
    }
    if (taken > JSocks4Reply::kSize || reply.getCount() != taken) abort();
    if (!reply.isComplete()) return 0;
    const uint8_t version = data[1];
    const uint8_t status = data[2];
    const VrResultCode code = reply.judge().getCode();
    const bool granted = (version == 0 || version == 4) && status == 90;
    if (granted != (code == VrError::eNoError)) abort();
    if (!granted && code != VrNetworkError::eConnectError) abort();
    return 0;
}
