#pragma once
// Pull-style asynchronous byte source: hands its bytes out in buffers on a scheduler thread.
// Consumer order: reservePrefix (optional, before start), start, read until 2014 giving each
// buffer back with releaseBuffer or unread, stop; rewind to send the same bytes again.
#include <memory>
#include "JAsyncBuffer.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;

class IAsyncSourceReaderListener {
public:
    virtual ~IAsyncSourceReaderListener() {}
    // A read answered 2024 earlier and a buffer is ready now.
    virtual void onDataAvailable() = 0;
};

class IAsyncSourceReader {
public:
    virtual ~IAsyncSourceReader() {}
    // 2008 when the source has no fixed size.
    virtual VrResult getSize(vruint64& size) = 0;
    virtual VrResult reservePrefix(size_t bytes) = 0;
    virtual VrResult start(IScheduler* scheduler, const std::weak_ptr<IAsyncSourceReaderListener>& listener) = 0;
    virtual void stop() = 0;
    // 2000 with a buffer, 2014 at the end, 2024 when none is ready yet (the listener hears later).
    virtual VrResult read(JAsyncBufferPtr& out) = 0;
    virtual void unread(JAsyncBufferPtr& buffer) = 0;
    virtual void releaseBuffer(JAsyncBufferPtr& buffer) = 0;
    virtual VrResult rewind() = 0;
    virtual VrResult getPrefixData(VrMemBlock& out) = 0;
    virtual VrResult setPrefixData(const VrMemBlock& data) = 0;
};

typedef std::shared_ptr<IAsyncSourceReader> IAsyncSourceReaderPtr;

}  // namespace jscheduler
}  // namespace sockets
