/*
 * Chains several readers so that a consumer sees one continuous source. start hands the scheduler
 * and a listener to the first reader; read pulls from the current reader and moves on when that
 * one reports eEnd. Notifications from the inner readers pass through onDataAvailable to the outer
 * listener. _current equal to the end of the list means nothing is left to read, which is also the
 * state before the first start.
 */
#include "JAsyncCompositeReader.h"

namespace sockets {
namespace jscheduler {

VrResult JAsyncCompositeReader::addReader(const IAsyncSourceReaderPtr& reader) {
    _readers.push_back(reader);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncCompositeReader::getSize(vruint64& size) {
    vruint64 total = 0;
    for (const auto& reader : _readers) {
        vruint64 n = 0;
        VrResult r = reader->getSize(n);
        if (r.isError()) return VR_RESULT_WRAP(r);
        total += n;
    }
    size = total;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncCompositeReader::reservePrefix(size_t bytes) {
    for (const auto& reader : _readers) {
        VrResult r = reader->reservePrefix(bytes);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    return VrResult(VrError::eNoError);
}

VrResult JAsyncCompositeReader::startCurrent() {
    // The pointer is weak because the composite holds its readers: a strong one kept by a reader
    // would keep both alive.
    std::weak_ptr<IAsyncSourceReaderListener> self(
        std::static_pointer_cast<IAsyncSourceReaderListener>(shared_from_this()));
    VrResult r = (*_current)->start(_scheduler, self);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncCompositeReader::start(IScheduler* scheduler,
                                      const std::weak_ptr<IAsyncSourceReaderListener>& listener) {
    // A second start without a stop in between must end the running reader first, since _current
    // is about to go back to the beginning.
    if (_active && _current != _readers.end()) (*_current)->stop();
    _scheduler = scheduler;
    _listener = listener;
    _active = true;
    _current = _readers.begin();
    if (_current == _readers.end()) return VrResult(VrError::eNoError);
    return startCurrent();
}

void JAsyncCompositeReader::stop() {
    if (_active && _current != _readers.end()) (*_current)->stop();
    _active = false;
}

VrResult JAsyncCompositeReader::read(JAsyncBufferPtr& out) {
    if (_current == _readers.end()) return VrResult(VrError::eEnd);
    VrResult r = (*_current)->read(out);
    // A loop, because the next reader may be empty too. With A used up, B empty and C holding
    // data, one call stops A, starts and stops B, starts C and answers C's result.
    while (r.getCode() == VrError::eEnd) {
        (*_current)->stop();
        if (++_current == _readers.end()) return VrResult(VrError::eEnd);
        VrResult s = startCurrent();
        if (s.isError()) return s;
        r = (*_current)->read(out);
    }
    return r;
}

void JAsyncCompositeReader::unread(JAsyncBufferPtr& buffer) {
    if (_current != _readers.end()) (*_current)->unread(buffer);
    buffer.reset();
}

void JAsyncCompositeReader::releaseBuffer(JAsyncBufferPtr& buffer) {
    if (_current != _readers.end()) (*_current)->releaseBuffer(buffer);
    buffer.reset();
}

VrResult JAsyncCompositeReader::rewind() {
    if (_active && _current != _readers.end()) (*_current)->stop();
    for (const auto& reader : _readers) {
        VrResult r = reader->rewind();
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    _current = _readers.begin();
    if (_active && _current != _readers.end()) return startCurrent();
    return VrResult(VrError::eNoError);
}

void JAsyncCompositeReader::onDataAvailable() { notifyListener(); }

void JAsyncCompositeReader::notifyListener() {
    std::shared_ptr<IAsyncSourceReaderListener> listener = _listener.lock();
    if (listener) listener->onDataAvailable();
}

}  // namespace jscheduler
}  // namespace sockets
