/*
 * Moves request body bytes between two interfaces: the scheduler's asynchronous sources and the
 * pull readers a caller can supply or read. An upload hands out its source directly, for joining
 * into a composite, or wrapped in a pull reader over that same source. HttpBodyReader goes the
 * opposite way, copying blocks from a caller's pull reader into scheduler buffers.
 * HttpBodyComposer needs initialize before addBody or getUpload, and parts are appended to one
 * shared composite. HttpSourceReader starts its source lazily and keeps a partly served buffer
 * between reads.
 */
#include "HttpBodies.h"
#include <cstring>
#include <new>

namespace comm {
namespace http {

using sockets::jscheduler::IAsyncSourceReaderPtr;
using sockets::jscheduler::JAsyncBufferPtr;
using sockets::jscheduler::JAsyncCompositeReader;

namespace {

// Answers calls made after close() has dropped the reader, and calls on a pull reader built over
// an upload whose source was not set.
VrResult noReader() { return VrResult(VrError::eUnexpected, "Body reader is gone", __FILE__, __LINE__, NULL); }

// A null source is accepted here; the reader made from it then fails in its own calls. On failed
// allocation out is left as it was.
VrResult makeSourceReader(const IAsyncSourceReaderPtr& source, std::shared_ptr<IHttpBodyReader>& out) {
    std::shared_ptr<IHttpBodyReader> reader(new (std::nothrow) HttpSourceReader(source));
    if (!reader) return VR_RESULT_NEW(VrError::eNoMemory);
    out = reader;
    return VrResult(VrError::eNoError);
}

}  // namespace

// ---- HttpMessageUploader ----

VrResult HttpMessageUploader::createBodyReader(std::shared_ptr<IHttpBodyReader>& out) {
    // A new reader is made per call, but all of them work on the one source object, so a rewind
    // through one reader also acts on the source the others use.
    return makeSourceReader(_sourceReader, out);
}

// Succeeds with a null source when none was set; addBody relies on this to treat such a part as
// empty.
VrResult HttpMessageUploader::getSourceReader(IAsyncSourceReaderPtr& out) {
    out = _sourceReader;
    return VrResult(VrError::eNoError);
}

// ---- HttpBodyComposer ----

VrResult HttpBodyComposer::CompositeBodyUploader::createBodyReader(std::shared_ptr<IHttpBodyReader>& out) {
    return makeSourceReader(_reader, out);
}

VrResult HttpBodyComposer::CompositeBodyUploader::getSourceReader(IAsyncSourceReaderPtr& out) {
    out = _reader;
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyComposer::initialize() {
    std::shared_ptr<JAsyncCompositeReader> reader(new (std::nothrow) JAsyncCompositeReader());
    if (!reader) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<CompositeBodyUploader> uploader(new (std::nothrow) CompositeBodyUploader(reader));
    if (!uploader) return VR_RESULT_NEW(VrError::eNoMemory);
    // Stored only once both objects exist, so after a failed first attempt addBody and getUpload
    // still answer ePreconditionFailed.
    _uploader = uploader;
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyComposer::addBody(const std::shared_ptr<IHttpBodyUpload>& part) {
    if (!_uploader) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // The cast also gives null for a null part, so both a missing part and a foreign
    // implementation end as eBadParameter.
    std::shared_ptr<IHttpBodyUploadInternal> internal = std::dynamic_pointer_cast<IHttpBodyUploadInternal>(part);
    if (!internal)
        return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "Body part is not an upload of this library", __FILE__,
                                       __LINE__, NULL));
    IAsyncSourceReaderPtr source;
    VrResult r = internal->getSourceReader(source);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!source) return VrResult(VrError::eNoError);  // a body without content adds no bytes
    // The composite inside itself would serve its own bytes without end.
    if (source == _uploader->getCompositeReader())
        return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "A composed body cannot contain itself", __FILE__,
                                       __LINE__, NULL));
    // The part's source object itself is joined, not a copy of its bytes, and parts are added in
    // the order of the calls.
    r = _uploader->getCompositeReader()->addReader(source);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyComposer::getUpload(std::shared_ptr<IHttpBodyUpload>& out) {
    if (!_uploader) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // The caller gets the composer's own uploader, so parts added after this call still reach the
    // composite it holds.
    out = _uploader;
    return VrResult(VrError::eNoError);
}

// ---- HttpBodyReader ----

std::shared_ptr<IHttpBodyReader> HttpBodyReader::_current() {
    // The lock covers just the pointer copy. The copy keeps the reader alive through the call that
    // follows, even when close() runs meanwhile, and the caller's code is not run under the mutex.
    VrScopedLock lock(_mutex);
    return _reader;
}

VrResult HttpBodyReader::getSize(vruint64& size) {
    std::shared_ptr<IHttpBodyReader> reader = _current();
    if (!reader) return noReader();
    VrResult r = reader->getSize(size);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyReader::read(JAsyncBufferPtr& buffer) {
    if (!buffer) return VrResult(VrError::eBadParameter, "No buffer to read into", __FILE__, __LINE__, NULL);
    // Emptied first, so that no error exit below leaves an old length on the buffer.
    buffer->setLength(0);
    std::shared_ptr<IHttpBodyReader> reader = _current();
    if (!reader) return noReader();
    const size_t capacity = buffer->getCapacity();
    // The pull interface counts in 32 bits: a buffer of 4096 bytes asks for 4096, one larger than
    // 0xffffffff bytes asks for 0xffffffff.
    const vruint32 ask = capacity > 0xffffffffu ? 0xffffffffu : static_cast<vruint32>(capacity);
    VrMemBlock block;
    VrResult r = reader->read(ask, block);
    // The last bytes may come with the end itself: they still belong to the body.
    const bool ended = r.getCode() == VrError::eEnd;
    if (r.isError() && !ended) return VR_RESULT_WRAP(r);
    if (block.getSize() > capacity)
        return VrResult(VrError::eTooMany, "Body reader returned more bytes than asked for", __FILE__, __LINE__, NULL);
    if (block.getSize() != 0) memcpy(buffer->getData(), block.getData(), block.getSize());
    buffer->setLength(block.getSize());
    // The end is passed on with the length already set, so whoever calls this must take the
    // buffer's bytes even when the result is eEnd.
    if (ended) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyReader::rewind() {
    std::shared_ptr<IHttpBodyReader> reader = _current();
    if (!reader) return noReader();
    VrResult r = reader->rewind();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult HttpBodyReader::close() {
    std::shared_ptr<IHttpBodyReader> dropped;
    {
        VrScopedLock lock(_mutex);
        dropped.swap(_reader);
    }
    // Released outside the lock: the caller's destructor may do anything.
    dropped.reset();
    return VrResult(VrError::eNoError);
}

// ---- HttpSourceReader ----

HttpSourceReader::~HttpSourceReader() { _stopSource(); }

void HttpSourceReader::_stopSource() {
    // The held buffer goes back while the source is still started; stopping comes after.
    _releasePending();
    if (_started && _source) _source->stop();
    _started = false;
}

void HttpSourceReader::_releasePending() {
    if (_pending && _source) _source->releaseBuffer(_pending);
    _pending.reset();
    _offset = 0;
}

VrResult HttpSourceReader::getSize(vruint64& size) {
    if (!_source) return noReader();
    VrResult r = _source->getSize(size);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult HttpSourceReader::read(vruint32 maxBytes, VrMemBlock& data) {
    if (!_source) return noReader();
    // Asking for nothing gives an empty block and neither starts the source nor takes a buffer
    // from it.
    if (maxBytes == 0) return data.assign(NULL, 0);
    if (!_started) {
        VrResult r = _source->start(NULL, std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener>());
        if (r.isError()) return VR_RESULT_WRAP(r);
        // Set only after a successful start, so a failed one is tried again by the next read and
        // is not matched by a stop.
        _started = true;
    }
    if (!_pending) {
        JAsyncBufferPtr buffer;
        VrResult r = _source->read(buffer);
        if (r.isError()) return VR_RESULT_WRAP(r);
        if (!buffer) return VrResult(VrError::eUnexpected, "Source gave no buffer", __FILE__, __LINE__, NULL);
        _pending = buffer;
        _offset = 0;
    }
    // One source buffer may serve several reads: 10000 bytes read with maxBytes 4096 go out as
    // 4096, 4096 and 1808.
    const size_t left = _pending->getLength() - _offset;
    const size_t n = left < maxBytes ? left : maxBytes;
    VrResult r = data.assign(_pending->getData() + _offset, n);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Advanced only after the copy succeeded, so a failed assign loses no bytes and the next read
    // offers them again.
    _offset += n;
    // Given back as soon as its last byte is copied. An empty source buffer is released here too,
    // and the read succeeds with no bytes.
    if (_offset >= _pending->getLength()) _releasePending();
    return VrResult(VrError::eNoError);
}

VrResult HttpSourceReader::rewind() {
    if (!_source) return noReader();
    // Bytes still held from the old pass must not come before the new one; the next read starts
    // the source again.
    _stopSource();
    VrResult r = _source->rewind();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
