/*
 * Takes response body bytes from a connection's body reader, either into one memory store or
 * through a small set of buffers into an asynchronous sink. The collector is started once the
 * headers are known, pulled whenever bytes may be available and finished at the end; its store
 * grows with what arrives and is held to a maximum size. The push submitter is initialized,
 * started and pumped, and write reports pump it again while the source goes on. It completes when
 * the source is done and the bytes written equal those submitted, and at most one outcome is
 * reported per start.
 */
#include "HttpResponseBody.h"
#include <new>
#include "JHttpUtil.h"

namespace comm {
namespace http {

using sockets::jscheduler::JAsyncBufferPtr;

// ---- HttpResponseBodyCollector ----

HttpResponseBodyCollector::HttpResponseBodyCollector()
    : _source(NULL),
      _store(new (std::nothrow) VrMemStore()),
      _sized(false),
      _expected(0),
      _maxBodySize(kDefaultMaxBodySize) {}

// Resets the store for a new response and settles whether its length is known. An announced length
// above the limit is not refused here; the body fails in pull() once a byte past the limit really
// arrives.
VrResult HttpResponseBodyCollector::start(bool noBodyExpected, const HttpResponseInfo& response,
                                          sockets::jhttp::IHttpBodyReader* source) {
    if (!_store) return VR_RESULT_NEW(VrError::eNoMemory);
    _source = source;
    _store->resize(0);
    if (noBodyExpected) {
        _sized = true;
        _expected = 0;
        _store->setCapacity(0);
        return VrResult(VrError::eNoError);
    }
    vruint64 length = 0;
    VrResult r = sockets::jhttp::JHttpUtil::getContentLength(&response.headers, length);
    size_t capacity;
    // No length announced: the body is taken as unsized and its end is not judged by count.
    if (r.getCode() == VrError::eNotFound) {
        _sized = false;
        _expected = 0;
        capacity = kUnsizedStep;
    } else if (r.getCode() == VrError::eNoError) {
        _sized = true;
        _expected = length;
        // The peer's claim buys at most this much memory before its bytes are here.
        capacity = length < kMaxReserveAhead ? static_cast<size_t>(length) : kMaxReserveAhead;
    } else {
        return VR_RESULT_WRAP(r);
    }
    // The limit also caps the first reservation, so capacity stays within _maxBodySize from the
    // start.
    if (capacity > _maxBodySize) capacity = static_cast<size_t>(_maxBodySize);
    if (VR_FAILED(_store->setCapacity(capacity))) return VR_RESULT_NEW(VrError::eNoMemory);
    return VrResult(VrError::eNoError);
}

// True means there is free space to read into. False with failure untouched means the body is
// complete or at the limit; only a failed growth sets failure, so pull() has to look at both.
bool HttpResponseBodyCollector::_makeRoom(VrResult& failure) {
    const size_t size = _store->getSize();
    const size_t capacity = _store->getCapacity();
    if (size < capacity) return true;
    if (_sized && size >= _expected) return false;  // everything announced is here
    if (size >= _maxBodySize) return false;
    // Doubling, whatever the framing: a long body is copied a few times, not once per step, and
    // what is reserved ahead never exceeds what the peer has sent (or the first step).
    size_t step = size < kUnsizedStep ? kUnsizedStep : size;
    if (_sized) {
        // With a known length growth may be coarser, but it is cut to the bytes still due: with
        // 1000 announced and 900 stored, the step is 100.
        if (step < kMaxReserveAhead) step = kMaxReserveAhead;
        const vruint64 left = _expected - size;
        if (left < step) step = static_cast<size_t>(left);
    }
    // Cannot wrap, because size >= _maxBodySize has already returned above.
    if (step > _maxBodySize - size) step = static_cast<size_t>(_maxBodySize - size);
    if (size > SIZE_MAX - step) {
        failure = VR_RESULT_NEW(VrError::eNoMemory);
        return false;
    }
    if (VR_FAILED(_store->setCapacity(size + step))) {
        failure = VR_RESULT_NEW(VrError::eNoMemory);
        return false;
    }
    return true;
}

// A full store does not yet mean too much data: a body of exactly the limit is allowed. One extra
// byte is requested to tell the two apart. A body whose announced length has arrived is not
// probed, so nothing after it is taken from the source.
VrResult HttpResponseBodyCollector::_checkLimit() {
    const size_t size = _store->getSize();
    if (size < _maxBodySize || (_sized && size >= _expected)) return VrResult(VrError::eNoError);
    uint8_t extra = 0;
    vruint64 got = 0;
    _source->read(&extra, 1, got);
    // Nothing there may mean the end or merely no data yet; a later pull() comes back here and
    // probes again.
    if (got == 0) return VrResult(VrError::eNoError);
    return VrResult(VrError::eNoMemory, "Response body exceeds the limit of %llu bytes",
                    static_cast<unsigned long long>(_maxBodySize));
}

VrResult HttpResponseBodyCollector::pull() {
    if (_source == NULL || !_store) return VrResult(VrError::eNoError);
    VrResult failure(VrError::eNoError);
    // Read while each read fills the room it was given; a short read means nothing more is here.
    bool drained = false;
    while (_makeRoom(failure)) {
        const size_t size = _store->getSize();
        const size_t space = _store->getCapacity() - size;
        vruint64 got = 0;
        _source->read(_store->getData() + size, space, got);
        // Keeps the new size inside the reserved capacity whatever count the source reports.
        if (got > space) got = space;
        _store->resize(size + static_cast<size_t>(got));
        if (got < space) {
            drained = true;
            break;
        }
    }
    if (failure.isError() || drained) return failure;
    // Reached when _makeRoom stopped the loop without failure, that is at the full announced
    // length or at the limit.
    return _checkLimit();
}

void HttpResponseBodyCollector::finish() {
    // An unsized store grows by doubling and may hold unused room, which is given back here. A
    // sized one was not asked to reserve beyond its announced length.
    if (!_store || _sized) return;
    _store->setCapacity(_store->getSize());
}

// ---- HttpResponseBodyPushSubmitter ----

HttpResponseBodyPushSubmitter::HttpResponseBodyPushSubmitter()
    : _source(NULL), _bytesSubmitted(0), _bytesWritten(0), _sourceDone(false), _finished(false) {}

// Stops the writer without telling the listener anything.
HttpResponseBodyPushSubmitter::~HttpResponseBodyPushSubmitter() {
    if (_submitter) _submitter->stop();
}

VrResult HttpResponseBodyPushSubmitter::initialize(const std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& sink,
                                                   const std::weak_ptr<IHttpResponseBodyPushListener>& listener) {
    _listener = listener;
    // Needs the object to be owned by a shared_ptr already, so this cannot move into the
    // constructor.
    std::weak_ptr<sockets::jscheduler::IAsyncStoreWriterListener> self(shared_from_this());
    std::shared_ptr<sockets::jscheduler::JAsyncBufferedInputStreamSubmitter> submitter(
        new (std::nothrow) sockets::jscheduler::JAsyncBufferedInputStreamSubmitter(self));
    if (!submitter) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = submitter->initialize(sink, kBufferCount, kBufferSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Kept only after its initialize succeeded; until then start() and pump() return without doing
    // anything.
    _submitter = submitter;
    return VrResult(VrError::eNoError);
}

void HttpResponseBodyPushSubmitter::start(sockets::jscheduler::IScheduler* scheduler,
                                          sockets::jhttp::IHttpBodyReader* source) {
    if (!_submitter) return;
    _submitter->setScheduler(scheduler);
    _source = source;
    _bytesSubmitted = 0;
    _bytesWritten = 0;
    _sourceDone = false;
    _finished = false;
    _submitter->start();
}

void HttpResponseBodyPushSubmitter::pump() {
    if (!_submitter || _source == NULL) return;
    // A report may drop the last outside reference to this object.
    std::shared_ptr<HttpResponseBodyPushSubmitter> keep = shared_from_this();
    while (!_finished && _pumpStep()) {
    }
}

// Moves one buffer from source to writer. True asks for another round and is given only when the
// buffer was filled, as a short read means the source has no more for now. With no buffer free it
// returns false, and onBufferWritten resumes the pumping.
bool HttpResponseBodyPushSubmitter::_pumpStep() {
    JAsyncBufferPtr buffer;
    if (!_submitter->acquireBuffer(buffer)) return false;
    vruint64 got = 0;
    const size_t capacity = buffer->getCapacity();
    _source->read(buffer->getData(), capacity, got);
    if (got > capacity) got = capacity;
    if (got == 0) {
        // An unused buffer must go back, or the fixed set would shrink with every empty read.
        _submitter->recycleBuffer(buffer);
        return false;
    }
    buffer->setLength(static_cast<size_t>(got));
    VrResult r = _submitter->submitBuffer(buffer);
    if (r.isError()) {
        if (buffer) _submitter->recycleBuffer(buffer);
        _fail(r);
        return false;
    }
    _bytesSubmitted += got;
    return got == capacity;
}

void HttpResponseBodyPushSubmitter::sourceFinished() {
    std::shared_ptr<HttpResponseBodyPushSubmitter> keep = shared_from_this();
    // From now on write reports only compare the totals and no longer pump, so the source has to
    // be emptied before this call. An empty body completes at once, as both totals are 0.
    _sourceDone = true;
    _checkCompletion();
}

void HttpResponseBodyPushSubmitter::stop() {
    // Stopped is as good as finished: no later pump, write progress or end reports anything.
    _finished = true;
    if (_submitter) _submitter->stop();
}

void HttpResponseBodyPushSubmitter::onBufferWritten(vruint64 bytesWritten) {
    if (_finished) return;
    std::shared_ptr<HttpResponseBodyPushSubmitter> keep = shared_from_this();
    // With 5000 bytes submitted and 4096 written the end is not reported yet; the report of the
    // remaining 904 makes the totals equal.
    _bytesWritten += bytesWritten;
    if (_sourceDone)
        _checkCompletion();
    else
        pump();  // a buffer has come free
}

void HttpResponseBodyPushSubmitter::onWriteFailed(const VrResult& result) {
    std::shared_ptr<HttpResponseBodyPushSubmitter> keep = shared_from_this();
    _fail(result);
}

void HttpResponseBodyPushSubmitter::_checkCompletion() {
    if (_finished || _bytesSubmitted != _bytesWritten) return;
    // Set before stopping and reporting, so a call back into this object from either cannot report
    // a second time.
    _finished = true;
    if (_submitter) _submitter->stop();
    std::shared_ptr<IHttpResponseBodyPushListener> listener = _listener.lock();
    if (listener) listener->pushCompleted();
}

void HttpResponseBodyPushSubmitter::_fail(const VrResult& result) {
    // The first outcome wins: a write failure after completion, stop() or an earlier failure is
    // dropped.
    if (_finished) return;
    _finished = true;
    if (_submitter) _submitter->stop();
    std::shared_ptr<IHttpResponseBodyPushListener> listener = _listener.lock();
    if (listener) listener->pushFailed(result);
}

}  // namespace http
}  // namespace comm
