#pragma once
// Serves several readers one after another, in the order added; only the current one is started.
#include <list>
#include "JAsyncReaderBase.h"

namespace sockets {
namespace jscheduler {

class JAsyncCompositeReader : public JAsyncReaderBase,
                              public IAsyncSourceReaderListener,
                              public std::enable_shared_from_this<JAsyncCompositeReader> {
public:
    JAsyncCompositeReader() : _current(_readers.end()), _scheduler(NULL), _active(false) {}

    VrResult addReader(const IAsyncSourceReaderPtr& reader);

    VrResult getSize(vruint64& size) override;
    VrResult reservePrefix(size_t bytes) override;
    // The composite must be owned by a shared pointer: inner readers hear it as their listener.
    VrResult start(IScheduler* scheduler, const std::weak_ptr<IAsyncSourceReaderListener>& listener) override;
    void stop() override;
    VrResult read(JAsyncBufferPtr& out) override;
    void unread(JAsyncBufferPtr& buffer) override;
    void releaseBuffer(JAsyncBufferPtr& buffer) override;
    // Every reader rewound; while active, the first one is started again (the others were
    // stopped when they reported their end).
    VrResult rewind() override;

    void onDataAvailable() override;
    virtual void notifyListener();

private:
    JAsyncCompositeReader(const JAsyncCompositeReader&) = delete;
    JAsyncCompositeReader& operator=(const JAsyncCompositeReader&) = delete;

    VrResult startCurrent();

    std::list<IAsyncSourceReaderPtr> _readers;
    std::list<IAsyncSourceReaderPtr>::iterator _current;
    std::weak_ptr<IAsyncSourceReaderListener> _listener;
    IScheduler* _scheduler;
    // Between start and stop.
    bool _active;
};

}  // namespace jscheduler
}  // namespace sockets
