/*
 * Turns bytes from a socket into results for the user's read, on the caller's own thread of
 * control. A driver's read first serves what the collector already holds. Only when that is empty
 * does it read the socket and feed the parser, whose callbacks run through the dispatcher into the
 * same collector. In message mode a defragmenter sits between dispatcher and collector, while in
 * stream mode the collector takes fragments itself. Failures travel the same queue as data, as an
 * entry without a block that stays at the front once reached, so later reads meet it again.
 */
#include "JWebSocketInput.h"

#include <cstring>
#include <new>

#include "VrAssert.h"

namespace sockets {
namespace jinet {

namespace {

// Adds an outer result around the inner one. The location is that of this helper, so the inner
// result and its message are what tell the callers apart.
VrResult occurred(const VrResult& inner) { return VrResult(inner, "Error occurred", __FILE__, __LINE__, NULL); }

// The caller passes its own file and line, so the result points at the failed check and not at
// this helper. The eBadState code makes failureCode answer with 1002.
VrResult stateCheck(const char* expression, const char* detail, const char* file, vrint32 line) {
    VrResult r = vrParameterCheckFailed(VrError::eBadState, expression, file, line);
    r.appendFormat("%s", detail);
    return r;
}

// The copy is needed because a queued block outlives the call, while the driver's read buffer is
// filled anew by the next socket read.
VrResult copyOf(const uint8_t* payload, size_t length, std::shared_ptr<VrMemBlock>& out) {
    try {
        out = std::make_shared<VrMemBlock>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    // An empty payload still yields a block, not a null pointer. The queue takes an entry without
    // a block for the end, so an empty message must keep one.
    if (length == 0) return VrResult(VrError::eNoError);
    VrResultCode sized = out->resize(length);
    if (VR_FAILED(sized)) return VR_RESULT_NEW(sized);
    memcpy(out->getData(), payload, length);
    return VrResult(VrError::eNoError);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8

bool JWebSocketUtf8Validator::feed(const uint8_t* data, size_t length) {
    // _need counts the continuation bytes still due, and _lo and _hi bound the next one. For E2 82
    // AC, E2 sets _need to 2, and 82 and AC bring it back to 0. If the piece ends after 82, _need
    // stays 1 and the next call goes on from there.
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (_need == 0) {
            if (b < 0x80) continue;
            _lo = 0x80;
            _hi = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                _need = 1;
            } else if (b == 0xE0) {
                _need = 2;
                // E0 followed by 80 to 9F would be an overlong form of a character that fits in
                // two bytes.
                _lo = 0xA0;
            } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
                _need = 2;
            } else if (b == 0xED) {
                _need = 2;
                // ED A0 80 would encode U+D800, the first surrogate, so the second byte must stop
                // at 9F.
                _hi = 0x9F;
            } else if (b == 0xF0) {
                _need = 3;
                // Below 90 the four bytes would encode a value that fits in three.
                _lo = 0x90;
            } else if (b >= 0xF1 && b <= 0xF3) {
                _need = 3;
            } else if (b == 0xF4) {
                _need = 3;
                // F4 90 80 80 would be U+110000, one past the last code point.
                _hi = 0x8F;
            } else {
                // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only
                // start overlong forms, and by F5 to FF. A refusal leaves the state as it was, so
                // the caller must reset before checking new text.
                return false;
            }
        } else {
            if (b < _lo || b > _hi) return false;
            // Only the second byte of a character has a narrowed range; those after it take the
            // full 80 to BF.
            _lo = 0x80;
            _hi = 0xBF;
            --_need;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue

JWebSocketInputQueue::~JWebSocketInputQueue() {
    std::deque<JWebSocketInputEntry> entries;
    // The entries are released from the local deque, when the member is already empty.
    entries.swap(_entries);
}

// The block must not be null, since both collectors read an entry without a block as the end of
// input.
VrResult JWebSocketInputQueue::queueData(const std::shared_ptr<VrMemBlock>& block) {
    try {
        JWebSocketInputEntry entry;
        entry.status = VrResult(VrError::eNoError);
        entry.block = block;
        _entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

void JWebSocketInputQueue::queueEnd(const VrResult& status) {
    try {
        JWebSocketInputEntry entry;
        entry.status = status;
        _entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        // Without room for the entry the reader still must not wait for data that never comes.
        if (!_entries.empty()) {
            // The last entry is turned into the end, which needs no allocation but gives up the
            // data it held. Entries before it are still delivered.
            _entries.back().status = status;
            _entries.back().block.reset();
        }
    }
}

void JWebSocketInputQueue::queuePeerClosed(const VrResult& closeResult) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, __FILE__, __LINE__);
    VrResult end(VrError::eEnd, "Socket closed because of (%d) \"%s\" in %s", closeResult.getCode(),
                 vrResultCodeName(closeResult.getCode()), location.c_str());
    // The message goes in as an argument, so a percent sign in it is not taken for a format
    // directive.
    end.appendFormat("%s", closeResult.getMessage());
    queueEnd(end);
}

void JWebSocketInputQueue::shutdownRead() {
    VrResult status(VrError::eUnexpected, "Socket shutdown for read");
    // An end that is already queued says more than the general shutdown text, so the first one
    // found is kept. A queue of data, data, eEnd becomes just eEnd.
    for (const JWebSocketInputEntry& e : _entries) {
        if (!e.block && e.status.isError()) {
            status = e.status;
            break;
        }
    }
    std::deque<JWebSocketInputEntry> dropped;
    dropped.swap(_entries);
    // With the end queued, hasData is true, so the next driver read returns this status without
    // touching the socket. Anything queued later lies behind it and is not reached.
    queueEnd(status);
}

// ---------------------------------------------------------------------------------------------
// Data collector (stream mode)

VrResult JWebSocketInputDataCollector::queueCopy(const uint8_t* payload, size_t length) {
    // An empty fragment adds nothing to the stream.
    if (length == 0) return VrResult(VrError::eNoError);
    std::shared_ptr<VrMemBlock> block;
    VR_RETURN_IF_FAILED(copyOf(payload, length, block));
    VR_RETURN_IF_FAILED(queueData(block));
    return VrResult(VrError::eNoError);
}

// Message boundaries are not passed on in stream mode; the flag serves only to check the order of
// fragments. A first fragment with final false sets it, and it must be cleared by a final
// continuation before another first fragment is accepted.
VrResult JWebSocketInputDataCollector::onFirstFragment(const uint8_t* payload, size_t length, bool final) {
    if (_hasPartialMessage)
        return stateCheck("!_hasPartialMessage", "Fragmented message is already being received", __FILE__, __LINE__);
    _hasPartialMessage = !final;
    return queueCopy(payload, length);
}

VrResult JWebSocketInputDataCollector::onNextFragment(const uint8_t* payload, size_t length, bool final) {
    if (!_hasPartialMessage)
        return stateCheck("_hasPartialMessage", "Fragmented message not being received", __FILE__, __LINE__);
    _hasPartialMessage = !final;
    return queueCopy(payload, length);
}

// Gathers bytes across blocks until the buffer is full or the queue runs out. With blocks of 3 and
// 5 bytes and a length of 6, it takes the first block whole and 3 bytes of the second, whose
// offset becomes 3; the next read starts with the 2 left.
VrResult JWebSocketInputDataCollector::read(uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (_entries.empty()) return VrResult(VrError::eTimeout);
    while (count < length && !_entries.empty()) {
        JWebSocketInputEntry& e = _entries.front();
        if (!e.block) {
            // The end is reported only when no bytes were copied in this call. Otherwise the bytes
            // go out as a success and the entry waits at the front for the next call.
            if (count == 0) return VR_RESULT_WRAP(e.status);
            break;
        }
        const size_t left = e.block->getSize() - e.offset;
        const size_t n = left < length - count ? left : length - count;
        if (n > 0) memcpy(buffer + count, e.block->getData() + e.offset, n);
        count += n;
        e.offset += n;
        if (e.offset >= e.block->getSize()) _entries.pop_front();
    }
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Message collector and defragmenter

void JWebSocketInputMessageCollector::onMessage(const std::shared_ptr<VrMemBlock>& message) {
    // This callback has no result to return, so a message that could not be queued becomes an end
    // entry, and the reader learns of the loss there.
    VrResult queued = queueData(message);
    if (queued.isError()) queueEnd(queued);
}

VrResult JWebSocketInputMessageCollector::read(uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (_entries.empty()) return VrResult(VrError::eTimeout);
    JWebSocketInputEntry& e = _entries.front();
    if (!e.block) return VR_RESULT_WRAP(e.status);
    const size_t size = e.block->getSize();
    if (size > length) {
        // The message stays queued and count carries the size it needs, so the caller can come
        // back with a larger buffer. An empty message, by contrast, is a success with count 0 and
        // is removed.
        count = size;
        return VrResult(VrError::eTooLong, "Insufficient buffer for the next message");
    }
    if (size > 0) memcpy(buffer, e.block->getData(), size);
    count = size;
    _entries.pop_front();
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketInputDefragmenter::onFirstFragment(const uint8_t* payload, size_t length, bool final) {
    if (_partialMessage.get() != nullptr)
        return stateCheck("_partialMessage.get() == nullptr", "Fragmented message already being defragmented", __FILE__,
                          __LINE__);
    // A message in one frame is copied and delivered at once, without touching _partialMessage.
    if (final) {
        std::shared_ptr<VrMemBlock> message;
        VR_RETURN_IF_FAILED(copyOf(payload, length, message));
        if (_target) _target->onMessage(message);
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<VrMemStore> partial;
    try {
        partial = std::make_shared<VrMemStore>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VR_RETURN_IF_FAILED(partial->write(payload, length, 0));
    // Stored only after the write succeeded, so a failure leaves no half-begun message behind.
    _partialMessage = partial;
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketInputDefragmenter::onNextFragment(const uint8_t* payload, size_t length, bool final) {
    if (_partialMessage.get() == nullptr)
        return stateCheck("_partialMessage.get() != nullptr", "Fragmented message not being defragmented", __FILE__,
                          __LINE__);
    const size_t held = _partialMessage->getSize();
    // Written as a subtraction so that held + length cannot overflow. It relies on held being
    // within the limit: this check ensures that for continuations, while onFirstFragment takes its
    // length unchecked and so needs a payload of at most kMaxPayloadLength.
    if (length > kMaxMessageSize - held) {
        // A server that never ends its message must not exhaust memory.
        _partialMessage.reset();
        return VrResult(VrError::eTooMany, "Received message whose size exceeds the operational limit");
    }
    // The store grows in steps of its own; doubling keeps a long message from being copied once
    // per fragment.
    if (_partialMessage->getCapacity() < held + length) {
        // With a capacity of 4096, 4000 bytes held and 200 arriving, 4200 are needed and 8192 are
        // reserved, if the limit allows. The cap cannot cut below the need, because the check
        // above has already held the sum to the limit.
        size_t want = _partialMessage->getCapacity() * 2;
        if (want < held + length) want = held + length;
        if (want > kMaxMessageSize) want = kMaxMessageSize;
        VrResultCode grown = _partialMessage->reserve(want);
        if (VR_FAILED(grown)) return VR_RESULT_NEW(grown);
    }
    VR_RETURN_IF_FAILED(_partialMessage->write(payload, length, held));
    if (final) {
        std::shared_ptr<VrMemBlock> message = _partialMessage;
        // The member is cleared before the target is called, so the defragmenter is ready for a
        // new message by then. The joined store itself is handed over, without another copy.
        _partialMessage.reset();
        if (_target) _target->onMessage(message);
    }
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

JWebSocketInputFrameDispatcher::JWebSocketInputFrameDispatcher(
    bool binary, const std::shared_ptr<IWebSocketInputErrorHandler>& errorHandler,
    const std::shared_ptr<IWebSocketKeepAliveAgent>& agent, const std::shared_ptr<IWebSocketInputDataFrameHandler>& dataHandler,
    const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler)
    : _binary(binary), _errorHandler(errorHandler), _agent(agent), _dataHandler(dataHandler), _shutdownHandler(shutdownHandler) {}

// Codes outside the accepted ranges are answered with a normal closure: 1001 comes back as 1001,
// but 1005 or 2500 as 1000.
uint16_t JWebSocketInputFrameDispatcher::answerCode(uint16_t received) {
    if ((received >= 1000 && received <= 1003) || (received >= 1007 && received <= 1011) ||
        (received >= 3000 && received <= 4999))
        return received;
    return 1000;
}

// Relies on the codes chosen elsewhere here: eTooMany comes from the defragmenter's size limit,
// eBadState from fragments out of order, and eBadSequence stands for invalid UTF-8.
uint16_t JWebSocketInputFrameDispatcher::failureCode(const VrResult& result) {
    switch (result.getCode()) {
        case VrError::eTooMany: return 1009;
        case VrError::eBadProtocol:
        case VrError::eBadState: return 1002;
        case VrError::eBadSequence: return 1007;
        case VrError::eBadFormat: return 1003;
        default: return 1011;
    }
}

void JWebSocketInputFrameDispatcher::closeWith(uint16_t code) {
    // The handler is held weakly, so it may be gone, and then no close is requested. The locked
    // copy keeps it alive during the call.
    std::shared_ptr<IWebSocketShutdownHandler> handler = _shutdownHandler.lock();
    if (handler) handler->close(code);
}

void JWebSocketInputFrameDispatcher::failConnection(const VrResult& result, uint16_t code) {
    if (_failed) return;
    // Set before the callbacks, so a call that comes back in from them returns at once and only
    // the first failure is reported. The error is queued before the close is requested; should
    // closing lead to shutdownRead, that finds this status and keeps it.
    _failed = true;
    if (_errorHandler) _errorHandler->onInputError(result);
    closeWith(code);
}

bool JWebSocketInputFrameDispatcher::textIsValid(const uint8_t* payload, size_t length, bool final) {
    if (_binary) return true;
    // A fragment that is not final may stop inside a character, but a final one may not. E2 82 at
    // the end passes in the first case and fails the message in the second.
    if (_utf8.feed(payload, length) && (!final || _utf8.isComplete())) return true;
    _utf8.reset();
    failConnection(occurred(VrResult(VrError::eBadSequence, "Received text that is not valid UTF-8")), 1007);
    return false;
}

void JWebSocketInputFrameDispatcher::fragmentFailed(const VrResult& result) {
    failConnection(occurred(result), failureCode(result));
}

void JWebSocketInputFrameDispatcher::onDataFrame(const uint8_t* payload, size_t length, bool final) {
    if (_failed) return;
    // A data frame starts a new message, so nothing left from an earlier one may count.
    // onContinuationFrame does not reset, because a character may run across the frame boundary.
    _utf8.reset();
    if (!textIsValid(payload, length, final)) return;
    if (!_dataHandler) return;
    VrResult r = _dataHandler->onFirstFragment(payload, length, final);
    if (r.isError()) fragmentFailed(r);
}

void JWebSocketInputFrameDispatcher::onContinuationFrame(const uint8_t* payload, size_t length, bool final) {
    if (_failed) return;
    if (!textIsValid(payload, length, final)) return;
    if (!_dataHandler) return;
    VrResult r = _dataHandler->onNextFragment(payload, length, final);
    if (r.isError()) fragmentFailed(r);
}

void JWebSocketInputFrameDispatcher::onPing(const uint8_t* payload, size_t length) {
    if (_failed) return;
    if (_agent) _agent->handlePing(payload, length);
}

void JWebSocketInputFrameDispatcher::onPong(const uint8_t* payload, size_t length) {
    if (_failed) return;
    if (_agent) _agent->handlePong(payload, length);
}

// Only queues the end for the reader and requests no close; onCloseFrame adds the answer to it.
void JWebSocketInputFrameDispatcher::onPeerClosed(const VrResult& result) {
    if (_failed) return;
    if (_errorHandler) _errorHandler->onPeerClosed(result);
}

void JWebSocketInputFrameDispatcher::onCloseFrame(uint16_t code, bool valid, const VrResult& result) {
    if (_failed) return;
    // The reader's end is queued before the close is requested, the same order as in
    // failConnection.
    onPeerClosed(result);
    // Answered at once, so the server need not wait for the reader; a close frame the server
    // may not send is itself a protocol error.
    closeWith(valid ? answerCode(code) : 1002);
}

// Here the caller names the close code itself, whereas onInputError derives it from the result.
void JWebSocketInputFrameDispatcher::onProtocolClose(uint16_t closeCode, const VrResult& result) {
    failConnection(result, closeCode);
}

void JWebSocketInputFrameDispatcher::onInputError(const VrResult& result) {
    // The parser's violations: the frame, the header or the frame buffer.
    failConnection(result, failureCode(result));
}

// ---------------------------------------------------------------------------------------------
// Drivers

void JWebSocketInputDriverBase::shutdownRead() {
    if (_collector) _collector->shutdownRead();
}

VrResult JWebSocketInputDriverBase::readSocketOnce() {
    if (!_socket) return VrResult(VrError::eNotInitialized, "No forwarding filter", __FILE__, __LINE__, NULL);
    size_t got = 0;
    (void)_readBuffer.resize(kReadSize);
    VrResult r = _socket->read(_readBuffer.getData(), kReadSize, got);
    // Keeps the length handed to the parser within the buffer, whatever count the socket reports.
    if (got > kReadSize) got = kReadSize;
    // Returned unwrapped, since the drivers take it as nothing to read for now and not as a
    // failure.
    if (r.getCode() == VrError::eTimeout) return r;
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Success does not mean that the collector has data. A ping, or in message mode a fragment
    // that is not final, queues nothing, which is why the drivers call this in a loop.
    if (got > 0) _parser->feed(_readBuffer.getData(), got);
    return VrResult(VrError::eNoError);
}

namespace {

// Builds the chain from its far end: collector, data handler, dispatcher, parser, driver. The one
// collector is shared as the dispatcher's error handler and the driver's data source, so errors
// and data keep their order. out is set last and is left unchanged if memory runs out.
template <class Driver, class Collector>
VrResult buildDriver(bool binary, const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                     const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler,
                     std::shared_ptr<IWebSocketInputDriver>& out, bool messageMode) {
    try {
        std::shared_ptr<Collector> collector = std::make_shared<Collector>();
        std::shared_ptr<IWebSocketInputDataFrameHandler> dataHandler;
        if (messageMode) {
            // Both branches are compiled for both collectors, and neither collector implements
            // both interfaces. The casts are therefore dynamic, as a plain conversion would not
            // compile.
            dataHandler = std::make_shared<JWebSocketInputDefragmenter>(
                std::dynamic_pointer_cast<IWebSocketInputMessageTarget>(collector));
        } else {
            dataHandler = std::dynamic_pointer_cast<IWebSocketInputDataFrameHandler>(collector);
        }
        std::shared_ptr<JWebSocketInputFrameDispatcher> dispatcher = std::make_shared<JWebSocketInputFrameDispatcher>(
            binary, collector, agent, dataHandler, shutdownHandler);
        std::shared_ptr<JWebSocketFrameParser> parser = std::make_shared<JWebSocketFrameParser>(binary, dispatcher);
        out = std::make_shared<Driver>(parser, collector);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

}  // namespace

VrResult JWebSocketInputMessageDriver::create(bool binary, const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                                              const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler,
                                              std::shared_ptr<IWebSocketInputDriver>& out) {
    // The flag must match the collector type. With false, the cast to a data frame handler would
    // give null here, and the dispatcher would drop every payload.
    return buildDriver<JWebSocketInputMessageDriver, JWebSocketInputMessageCollector>(binary, agent, shutdownHandler, out,
                                                                                     true);
}

VrResult JWebSocketInputStreamDriver::create(bool binary, const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                                             const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler,
                                             std::shared_ptr<IWebSocketInputDriver>& out) {
    return buildDriver<JWebSocketInputStreamDriver, JWebSocketInputDataCollector>(binary, agent, shutdownHandler, out,
                                                                                 false);
}

VrResult JWebSocketInputMessageDriver::read(uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (!_collector || !_parser) return VR_RESULT_NEW(VrError::eNotInitialized);
    // The parser's calls may release the filter that owns this driver.
    std::shared_ptr<IWebSocketInputDataSource> collector = _collector;
    std::shared_ptr<JWebSocketFrameParser> parser = _parser;
    // Queued messages are served without reading the socket. The check for data comes before the
    // limit, so a message completed by the sixteenth read is still returned; without one, the
    // caller gets eTimeout and the parser keeps its place for the next call.
    for (int reads = 0; !collector->hasData(); ++reads) {
        if (reads == kMaxSocketReads) return VrResult(VrError::eTimeout);
        VrResult r = readSocketOnce();
        if (r.getCode() == VrError::eTimeout) return r;
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    // On eTooLong, count already holds the size needed and is passed on along with the error.
    VrResult r = collector->read(buffer, length, count);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JWebSocketInputStreamDriver::read(uint8_t* buffer, size_t length, size_t& count) {
    count = 0;
    if (length == 0) return VrResult(VrError::eNoError);
    if (!_collector || !_parser) return VR_RESULT_NEW(VrError::eNotInitialized);
    std::shared_ptr<IWebSocketInputDataSource> collector = _collector;
    std::shared_ptr<JWebSocketFrameParser> parser = _parser;
    // Counts over the whole call, not per refill, so the limit also holds when data trickles in
    // between the reads.
    int reads = 0;
    while (count < length) {
        VrResult fill(VrError::eNoError);
        while (!collector->hasData()) {
            if (reads == kMaxSocketReads) {
                fill = VrResult(VrError::eTimeout);
                break;
            }
            ++reads;
            fill = readSocketOnce();
            if (fill.isError()) break;
        }
        // Bytes already copied take precedence over having to wait: the call reports eTimeout only
        // if it got nothing.
        if (fill.getCode() == VrError::eTimeout) return count > 0 ? VrResult(VrError::eNoError) : fill;
        if (fill.isError()) return count > 0 ? VrResult(VrError::eNoError) : VR_RESULT_WRAP(fill);
        size_t got = 0;
        VrResult r = collector->read(buffer + count, length - count, got);
        // With 6 bytes and then the end queued and a length of 10, the first pass copies 6 and the
        // second meets the end. The call returns 6 bytes as a success, and the next one returns
        // the end, which is still in the queue.
        if (r.isError()) return count > 0 ? VrResult(VrError::eNoError) : VR_RESULT_WRAP(r);
        count += got;
    }
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
