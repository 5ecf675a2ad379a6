#pragma once
// Turns a blocking byte source into an asynchronous source reader: a "StreamRetriever" thread of
// its own reads the source into a fixed pool of buffers, the scheduler side takes the filled ones
// without ever waiting, and a triggered task wakes it when it had to. The bytes are checked
// against the size the source announced, so a request body is never longer or shorter than its
// declared length.
//
// Memory stays at bufferCount buffers whatever the source's size: the thread waits while none is
// free. The thread refers to the retriever weakly and holds it only for one retrieval pass.
#include <memory>
#include <vector>
#include "JAsyncReaderBase.h"
#include "JTriggeredTaskBase.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrThread.h"

namespace sockets {
namespace jscheduler {

class JAsyncBufferedStreamRetriever : public JAsyncReaderBase,
                                      public std::enable_shared_from_this<JAsyncBufferedStreamRetriever> {
public:
    class RetrieverThread;
    class NotifyTask;

    JAsyncBufferedStreamRetriever();
    // Stops the thread and waits for it (or, on the thread itself, lets it end on its own),
    // closes the source.
    ~JAsyncBufferedStreamRetriever() override;

    // Must be owned by a shared pointer first. bufferCount buffers of bufferSize bytes each.
    VrResult initialize(const std::shared_ptr<IAsyncBufferReader>& source, vruint32 bufferCount,
                        size_t bufferSize);

    // 2007 before initialize; the source's own answer otherwise.
    VrResult getSize(vruint64& size) override;
    VrResult reservePrefix(size_t bytes) override;
    VrResult start(IScheduler* scheduler, const std::weak_ptr<IAsyncSourceReaderListener>& listener) override;
    void stop() override;
    VrResult read(JAsyncBufferPtr& out) override;
    void unread(JAsyncBufferPtr& buffer) override;
    void releaseBuffer(JAsyncBufferPtr& buffer) override;
    // Stops the thread and waits for it, takes every queued buffer back and rewinds the source.
    VrResult rewind() override;

    // Tests and diagnostics.
    size_t getFreeBufferCount();
    size_t getFilledBufferCount();

private:
    friend class RetrieverThread;
    friend class NotifyTask;

    // A queue of buffers on a fixed ring, so that handing a buffer over allocates nothing; it
    // grows only when given more buffers than it was made for.
    class BufferRing {
    public:
        BufferRing() : _head(0), _count(0) {}
        // May throw std::bad_alloc.
        void reset(size_t capacity);
        bool empty() const { return _count == 0; }
        size_t size() const { return _count; }
        void pushBack(JAsyncBufferPtr buffer);
        void pushFront(JAsyncBufferPtr buffer);
        JAsyncBufferPtr popFront();

    private:
        bool _makeRoom();
        std::vector<JAsyncBufferPtr> _slots;
        size_t _head;
        size_t _count;
    };

    JAsyncBufferedStreamRetriever(const JAsyncBufferedStreamRetriever&) = delete;
    JAsyncBufferedStreamRetriever& operator=(const JAsyncBufferedStreamRetriever&) = delete;

    static void _threadLoop(RetrieverThread& thread);
    VrResult _startThread();
    void _stopThread(bool wait);
    // One pass: fills free buffers until none is left; false ends the thread. retryMs is set
    // when the source gave nothing and must be read again after that pause.
    bool _retrieveBuffers(RetrieverThread& thread, vruint32& retryMs);
    void _notify(IScheduler* scheduler);
    // Mutex held: the consumer has something to read.
    bool _readable() const;

    std::shared_ptr<IAsyncBufferReader> _source;
    vruint64 _claimedSize;
    vruint64 _receivedBytes;
    VrResult _sizeResult;
    size_t _bufferSize;
    size_t _bufferCount;
    size_t _prefixSize;
    std::weak_ptr<IAsyncSourceReaderListener> _listener;
    std::shared_ptr<RetrieverThread> _thread;
    IScheduler* _scheduler;
    // Shared with the thread, which waits on it outside any pass.
    std::shared_ptr<VrEvent> _receiveEvent;
    VrThreadMutex _mutex;
    BufferRing _freeBuffers;
    BufferRing _filledBuffers;
    std::shared_ptr<NotifyTask> _notifyTask;
    VrResult _storedError;
    bool _active;
    bool _consumerWaiting;
    // The notify event was set for the current wait already.
    bool _consumerWoken;
    bool _finished;
    // The thread found no free buffer and sleeps until one is released.
    bool _threadStarved;
};

typedef std::shared_ptr<JAsyncBufferedStreamRetriever> JAsyncBufferedStreamRetrieverPtr;

}  // namespace jscheduler
}  // namespace sockets
