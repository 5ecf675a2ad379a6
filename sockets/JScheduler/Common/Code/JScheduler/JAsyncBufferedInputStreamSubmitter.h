#pragma once
// The download-side twin of the stream retriever: the scheduler thread fills buffers from a fixed
// pool and submits them; a worker thread writes each to a blocking sink, puts the buffer back and
// wakes the scheduler thread, which tells the listener what went out or that writing failed.
// A slow sink holds the caller back through acquireBuffer, never by queueing more memory.
#include <list>
#include <memory>
#include "IAsyncStoreWriterListener.h"
#include "JAsyncBuffer.h"
#include "JTriggeredTaskBase.h"
#include "VrMutex.h"
#include "VrWorkerThread.h"

namespace sockets {
namespace jscheduler {

class JAsyncBufferedInputStreamSubmitter
    : public std::enable_shared_from_this<JAsyncBufferedInputStreamSubmitter> {
public:
    class NotifyTask;
    class WriteTask;

    explicit JAsyncBufferedInputStreamSubmitter(const std::weak_ptr<IAsyncStoreWriterListener>& listener);
    // Stops the worker and waits for it (on the worker itself, lets it end on its own); queued
    // writes are dropped and no listener is called afterwards.
    ~JAsyncBufferedInputStreamSubmitter();

    // Must be owned by a shared pointer first. Starts the worker.
    VrResult initialize(const std::shared_ptr<IAsyncBufferWriter>& sink, vruint32 bufferCount, size_t bufferSize);
    void setScheduler(IScheduler* scheduler) { _scheduler = scheduler; }
    void start();
    void stop();

    // false when no buffer is free: wait for onBufferWritten.
    bool acquireBuffer(JAsyncBufferPtr& out);
    // Queues the buffer's write; the caller's pointer is emptied.
    VrResult submitBuffer(JAsyncBufferPtr& buffer);

    // Puts a written buffer back into the pool.
    void recycleBuffer(JAsyncBufferPtr& buffer);

    // Tests and diagnostics.
    size_t getFreeBufferCount();

private:
    friend class NotifyTask;
    friend class WriteTask;
    class Worker;

    JAsyncBufferedInputStreamSubmitter(const JAsyncBufferedInputStreamSubmitter&) = delete;
    JAsyncBufferedInputStreamSubmitter& operator=(const JAsyncBufferedInputStreamSubmitter&) = delete;

    void _writeBuffer(JAsyncBufferPtr& buffer);
    // recycleBuffer with _mutex held.
    void _recycleLocked(JAsyncBufferPtr& buffer);
    void _notify(IScheduler* scheduler);

    std::weak_ptr<IAsyncStoreWriterListener> _listener;
    std::shared_ptr<IAsyncBufferWriter> _sink;
    IScheduler* _scheduler;
    size_t _bufferSize;
    VrThreadMutex _mutex;
    std::list<JAsyncBufferPtr> _freeBuffers;
    std::list<vruint64> _writtenCounts;
    // Owned here, except when the submitter dies on the worker itself (then the worker owns itself).
    Worker* _worker;
    std::shared_ptr<NotifyTask> _notifyTask;
    bool _running;
};

}  // namespace jscheduler
}  // namespace sockets
