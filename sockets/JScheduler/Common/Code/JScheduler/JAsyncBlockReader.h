#pragma once
// Serves a copy of one memory block in buffers of at most bufferSize bytes, prefix included.
#include "JAsyncReaderBase.h"

namespace sockets {
namespace jscheduler {

class JAsyncBlockReader : public JAsyncReaderBase {
public:
    JAsyncBlockReader() : _bufferSize(0), _position(0), _prefixSize(0), _scheduler(NULL) {}

    VrResult setData(const VrMemBlock& data, size_t bufferSize);

    VrResult getSize(vruint64& size) override;
    VrResult reservePrefix(size_t bytes) override;
    VrResult start(IScheduler* scheduler, const std::weak_ptr<IAsyncSourceReaderListener>& listener) override;
    void stop() override;
    VrResult read(JAsyncBufferPtr& out) override;
    void unread(JAsyncBufferPtr& buffer) override;
    void releaseBuffer(JAsyncBufferPtr& buffer) override;
    VrResult rewind() override;

private:
    VrMemBlock _data;
    size_t _bufferSize;
    size_t _position;
    size_t _prefixSize;
    std::weak_ptr<IAsyncSourceReaderListener> _listener;
    IScheduler* _scheduler;
};

}  // namespace jscheduler
}  // namespace sockets
