#pragma once
// Hears, on the scheduler thread, how a buffered stream submitter's writes went.
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IAsyncStoreWriterListener {
public:
    virtual ~IAsyncStoreWriterListener() {}
    // One written buffer's byte count; a buffer has gone back to the pool.
    virtual void onBufferWritten(vruint64 bytesWritten) = 0;
    // The sink failed; reported once, and no count follows.
    virtual void onWriteFailed(const VrResult& result) = 0;
};

}  // namespace jscheduler
}  // namespace sockets
