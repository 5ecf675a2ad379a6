#pragma once
// Decodes a chunked response body straight from the connected socket into the caller's memory
// and collects the trailer headers. The socket is read without blocking: 2024 means "wait until
// it is readable and call again"; the decoding state survives it.
#include <memory>
#include "JHttpHeaderInterpreter.h"
#include "JSocket.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpChunkedResponseReader {
public:
    explicit JHttpChunkedResponseReader(const std::shared_ptr<jscheduler::JSocket>& socket);

    // got counts the body bytes written to dest, also when the result is not 2000; finished
    // becomes true once the whole body and its trailers are read.
    VrResult read(uint8_t* dest, vruint64 capacity, vruint64& got, bool& finished);
    THttpHeaderList& getTrailers() { return _trailers; }

    // Lines (size, chunk end, trailers) are at most this long, line end excluded.
    static const size_t kLineBufferSize = 256;
    // All trailer text together; a peer cannot make the list grow without end.
    static const size_t kMaxTrailerBytes = 65536;

private:
    VrResult readSizeLine();
    VrResult readData(uint8_t* dest, vruint64 room, vruint64& got);
    VrResult readTrailers();
    // One line into buffer (kLineBufferSize bytes) and its length up to the first NUL.
    VrResult readLine(char* buffer, size_t& length);

    std::shared_ptr<jscheduler::JSocket> _socket;
    bool _needSize;
    bool _inData;
    bool _inTrailers;
    bool _done;
    vruint64 _remaining;
    THttpHeaderList _trailers;
    // The trailer being assembled (continuation lines may still extend it).
    THttpHeaderList _trailerPending;
    size_t _trailerBytes;
};

}  // namespace jhttp
}  // namespace sockets
