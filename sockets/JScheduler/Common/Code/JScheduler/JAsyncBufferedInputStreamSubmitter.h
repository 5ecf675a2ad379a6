#pragma once
// The download-side twin of the stream retriever: the scheduler thread fills buffers from a fixed
// pool and submits them; a worker thread writes each to a blocking sink, puts the buffer back and
// wakes the scheduler thread, which tells the listener what went out or that writing failed.
// A slow sink holds the caller back through acquireBuffer, never by queueing more memory.
#include <deque>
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
    // Unfinished, it finishes first (every queued buffer is written and the sink closed; a
    // failure is logged, no listener is called), then stops the worker and waits for it. On the
    // worker itself the worker does the same after it, then ends on its own: the sink is then
    // still in use after the destructor returned. An owner that uses the sink afterwards calls
    // finish first.
    ~JAsyncBufferedInputStreamSubmitter();

    // Must be owned by a shared pointer first. Starts the worker.
    VrResult initialize(const std::shared_ptr<IAsyncBufferWriter>& sink, vruint32 bufferCount, size_t bufferSize);
    void setScheduler(IScheduler* scheduler) { _scheduler = scheduler; }
    void start();
    void stop();

    // false when no buffer is free: wait for onBufferWritten.
    bool acquireBuffer(JAsyncBufferPtr& out);
    // Queues the buffer's write; the caller's pointer is emptied. 2035 after finish.
    VrResult submitBuffer(JAsyncBufferPtr& buffer);
    // Ends the transfer: waits until every queued buffer is written, closes the sink (where a
    // full disk may show only now) and answers the first failure of the writes or of the close,
    // which the listener also gets through onWriteFailed unless it was told of it already.
    // Later calls answer the same.
    VrResult finish();

    // Puts a written buffer back into the pool.
    void recycleBuffer(JAsyncBufferPtr& buffer);

    // Tests and diagnostics.
    size_t getFreeBufferCount();

private:
    friend class NotifyTask;
    friend class WriteTask;
    class Worker;
    class FinishTask;
    struct Orphaned;
    struct Pending;

    JAsyncBufferedInputStreamSubmitter(const JAsyncBufferedInputStreamSubmitter&) = delete;
    JAsyncBufferedInputStreamSubmitter& operator=(const JAsyncBufferedInputStreamSubmitter&) = delete;

    void _writeBuffer(JAsyncBufferPtr& buffer);
    // recycleBuffer with _mutex held.
    void _recycleLocked(JAsyncBufferPtr& buffer);
    void _notify(IScheduler* scheduler);
    // Waits for the writes queued so far and closes the sink; answers the close.
    VrResult _drainAndClose();

    std::weak_ptr<IAsyncStoreWriterListener> _listener;
    std::shared_ptr<IAsyncBufferWriter> _sink;
    IScheduler* _scheduler;
    size_t _bufferSize;
    VrThreadMutex _mutex;
    std::deque<JAsyncBufferPtr> _freeBuffers;
    std::deque<vruint64> _writtenCounts;
    // Owned here, except when the submitter dies on the worker itself (then the worker owns itself).
    Worker* _worker;
    std::shared_ptr<NotifyTask> _notifyTask;
    bool _running;
    // The notify event is set and its task has not begun yet (under _mutex).
    bool _notifyPending;
    // Where write tasks that outlive the submitter (while its destructor finishes) keep the
    // first failure.
    std::shared_ptr<Orphaned> _orphaned;
    // Submitted buffers on their way to the worker.
    std::shared_ptr<Pending> _pending;
    bool _finished;
    VrResult _finishResult;
};

}  // namespace jscheduler
}  // namespace sockets
