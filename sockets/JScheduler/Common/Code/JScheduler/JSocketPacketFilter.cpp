/*
 * Puts a processor between the caller and the filter below, with a buffer for each direction. A
 * write is transformed into _output and sent from there, with _outputSent marking how far it got;
 * a read collects raw bytes, has them decoded into _input and hands them out from _inputPos.
 * Output that could not go down stays until a later write or flush, so callers need to check
 * hasPendingOutput and flush. The end of the stream is remembered in _inputEnded, after which
 * nothing more is read from below.
 */
#include "JSocketPacketFilter.h"

#include <cstring>

namespace sockets {
namespace jscheduler {

namespace {
VrResult noNext() { return VrResult(VrError::eNotInitialized, "No forwarding filter", __FILE__, __LINE__, NULL); }
}  // namespace

JSocketPacketFilter::JSocketPacketFilter(const std::shared_ptr<IPacketFilterProcessor>& processor,
                                         const VrMemStore& received)
    : _rawInput(kRawReadSize),
      _input(kBlockSize),
      _inputPos(0),
      _processor(processor),
      _inputEnded(false),
      _output(kBlockSize),
      _outputSent(0) {
    // These bytes go into the decoded buffer, so reads return them without passing them through
    // the processor again.
    if (received.getSize() > 0) {
        VrMemWriter writer(_input);
        if (_isVrResultError(writer.write(received.getData(), received.getSize())))
            vrLogErrorIfFailed(VrResult(VrError::eNoMemory), __FILE__, __LINE__, NULL);
    }
}

// Passes the held output down: 1502 all gone, 1501 some went, 1500 none went.
VrResult JSocketPacketFilter::sendOutput() {
    if (!_next) return noNext();
    const size_t size = _output.getSize();
    if (_outputSent >= size) return VrResult(VrNetworkStatus::eFlushAll);
    size_t written = 0;
    VrResult r = _next->write(_output.getData() + _outputSent, size - _outputSent, written);
    // A timeout is not a failure here: what went down is counted and the rest stays for the next
    // call. With 100 bytes held and 40 taken the answer is eFlushSome, and once the other 60 go it
    // is eFlushAll.
    if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eTimeout) return r;
    _outputSent += written;
    if (_outputSent >= size) return VrResult(VrNetworkStatus::eFlushAll);
    return VrResult(written > 0 ? VrNetworkStatus::eFlushSome : VrNetworkStatus::eFlushNone);
}

// Takes a block whole or not at all. If 100 bytes become 120 and 50 go down, written is 100 and 70
// stay held; the caller must not send the block again.
VrResult JSocketPacketFilter::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    if (!_next) return noNext();
    if (!_processor) return VrResult(VrError::eNotInitialized, "No packet processor", __FILE__, __LINE__, NULL);

    // New data is taken only once everything processed earlier has gone down.
    if (_outputSent < _output.getSize()) {
        // While older output remains, the timeout with written at 0 tells the caller to offer the
        // same data again; the processor has not seen it yet.
        VrResult r = sendOutput();
        if (r.getCode() == VrNetworkStatus::eFlushNone || r.getCode() == VrNetworkStatus::eFlushSome)
            return VrResult(VrError::eTimeout);
        if (r.getCode() != VrNetworkStatus::eFlushAll) return r;
    }

    (void)_output.resize(0);
    _outputSent = 0;
    VrMemWriter writer(_output);
    VrResultCode code = _processor->processOutput(data, length, writer);
    if (_isVrResultError(code)) {
        // Nothing of a failed block goes down.
        (void)_output.resize(0);
        return VrResult(code, "Error returned", __FILE__, __LINE__, NULL);
    }

    VrResult r = sendOutput();
    const VrResultCode status = r.getCode();
    if (status == VrNetworkStatus::eFlushNone || status == VrNetworkStatus::eFlushSome ||
        status == VrNetworkStatus::eFlushAll) {
        // Counts the caller's bytes, not the transformed ones, whose number can differ.
        written = length;
        return VrResult(VrError::eNoError);
    }
    return r;
}

VrResult JSocketPacketFilter::flush() {
    if (_outputSent < _output.getSize()) return sendOutput();
    return VrResult(VrNetworkStatus::eFlushAll);
}

VrResultCode JSocketPacketFilter::hasPendingOutput() {
    return _outputSent < _output.getSize() ? VrStatus::eYes : VrStatus::eNo;
}

VrResultCode JSocketPacketFilter::hasPendingInput() {
    if (_inputPos < _input.getSize() || _inputEnded) return VrStatus::eYes;
    return _next ? _next->hasPendingInput() : VrStatus::eNo;
}

// Advances a position instead of moving bytes, and _inputPos stays at or below the size of _input.
// With nothing to copy the buffer is not touched, so it may be null when length is 0.
size_t JSocketPacketFilter::takeInput(uint8_t* buffer, size_t length) {
    const size_t available = _input.getSize() - _inputPos;
    const size_t n = length < available ? length : available;
    if (n > 0) {
        memcpy(buffer, _input.getData() + _inputPos, n);
        _inputPos += n;
    }
    return n;
}

VrResult JSocketPacketFilter::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    if (!_next) return noNext();
    if (buffer == NULL && length > 0) return VrResult(VrError::eBadParameter, "No read buffer", __FILE__, __LINE__, NULL);

    read = takeInput(buffer, length);
    // Getting past this line means that _input held less than was asked for and is now used up, so
    // emptying it loses nothing.
    if (read == length) return VrResult(VrError::eNoError);

    (void)_input.resize(0);
    _inputPos = 0;
    // Bytes that came before the end are delivered as a success; the next read reports it.
    if (_inputEnded) return VrResult(read > 0 ? VrError::eNoError : VrError::eEnd);

    (void)_rawInput.resize(0);
    // The lower read writes straight into the storage, so the full capacity must exist although
    // the size is 0; the size is set from count afterwards.
    if (_rawInput.getCapacity() < kRawReadSize && _isVrResultError(_rawInput.setCapacity(kRawReadSize)))
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    size_t count = 0;
    VrResult below = _next->read(_rawInput.getData(), kRawReadSize, count);
    if (below.getCode() != VrError::eNoError && below.getCode() != VrError::eEnd) {
        // Bytes already copied to the caller must be reported. With 10 held, 100 asked for and a
        // timeout below, the answer is success with 10.
        if (read > 0) return VrResult(VrError::eNoError);
        return below;
    }
    // Bytes that arrive together with the end are still processed below.
    if (below.getCode() == VrError::eEnd) _inputEnded = true;
    (void)_rawInput.resize(count);

    VrResult processed(VrError::eNoError);
    if (count > 0) {
        if (!_processor) return VrResult(VrError::eNotInitialized, "No packet processor", __FILE__, __LINE__, NULL);
        VrMemWriter writer(_input);
        VrResultCode code = _processor->processInput(_rawInput, writer);
        if (code == VrError::eEnd)
            _inputEnded = true;
        else if (_isVrResultError(code))
            processed = VrResult(code, "Error returned", __FILE__, __LINE__, NULL);
    }

    // Decoded bytes beyond the caller's room stay in _input for the next read.
    read += takeInput(buffer + read, length - read);
    if (read > 0) return VrResult(VrError::eNoError);
    if (_inputEnded) return VrResult(VrError::eEnd);
    if (processed.isError()) return processed;
    // Raw bytes arrived but decoded to nothing yet, as with a partial record, so the caller has to
    // wait for more.
    return VrResult(VrError::eTimeout);
}

}  // namespace jscheduler
}  // namespace sockets
