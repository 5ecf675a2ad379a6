#pragma once
// Hands out a request body of unknown size as HTTP/1.1 chunks. The body reader leaves room in
// front of each buffer and the size line is written there, so body bytes are never copied.
#include <list>
#include "JAsyncReaderBase.h"

namespace sockets {
namespace jhttp {

class JHttpChunkedStreamEncoder : public jscheduler::JAsyncReaderBase {
public:
    JHttpChunkedStreamEncoder() : _finished(false), _chunkOpen(false) {}
    ~JHttpChunkedStreamEncoder() override;

    VrResult init(const jscheduler::IAsyncSourceReaderPtr& body);

    // 2008: the length is unknown.
    VrResult getSize(vruint64& size) override;
    VrResult reservePrefix(size_t bytes) override;
    VrResult start(jscheduler::IScheduler* scheduler,
                   const std::weak_ptr<jscheduler::IAsyncSourceReaderListener>& listener) override;
    void stop() override;
    VrResult read(jscheduler::JAsyncBufferPtr& out) override;
    void unread(jscheduler::JAsyncBufferPtr& buffer) override;
    void releaseBuffer(jscheduler::JAsyncBufferPtr& buffer) override;
    VrResult rewind() override;

    // Room each body buffer keeps in front of its payload for the framing.
    static const size_t kPrefixRoom = 16;

private:
    VrResult frame(jscheduler::JAsyncBuffer& buffer);
    void dropUnread();

    jscheduler::IAsyncSourceReaderPtr _body;
    std::list<jscheduler::JAsyncBufferPtr> _unread;
    jscheduler::JAsyncBufferPtr _endBuffer;
    bool _finished;
    // A chunk's data went out and its closing CR LF is still owed; it is written in front of
    // the next size line (or of the last chunk), because a body buffer has no room behind it.
    bool _chunkOpen;
};

}  // namespace jhttp
}  // namespace sockets
