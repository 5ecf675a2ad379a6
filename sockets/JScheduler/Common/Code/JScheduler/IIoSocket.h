#pragma once
// The blocking-style face of a socket.
#include <cstddef>
#include <cstdint>

#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IIoSocket {
public:
    virtual ~IIoSocket() {}
    virtual void close() = 0;
    virtual VrResult write(const uint8_t* data, size_t length, size_t& written) = 0;
    virtual VrResult read(uint8_t* buffer, size_t length, size_t& read) = 0;
};

}  // namespace jscheduler
}  // namespace sockets
