#include "JSocketFilterSSL.h"

#include <new>

#include "VrBorrowedMemBlock.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char kComponent[] = "JInet";

// The connection's code; 2020 with the log line when it answered success or the end and left
// input over (a failure of its own is kept: it says more).
VrResultCode checkConsumed(VrResultCode code, const VrMemReader& reader, const char* what) {
    if (reader.getRemaining() == 0 || (_isVrResultError(code) && code != VrError::eEnd)) return code;
    vrLog(3, __FUNCTION__, kComponent, "LinkSec %s failed to consume all data", what);
    return VrError::eUnexpected;
}

}  // namespace

JSocketFilterSSL::SslPacketProcessor::SslPacketProcessor(const std::shared_ptr<linksec::IConnection>& connection)
    : _connection(connection) {}

VrResultCode JSocketFilterSSL::SslPacketProcessor::processOutput(const uint8_t* data, size_t length,
                                                                 VrMemWriter& out) {
    if (!_connection) return VrError::eNotInitialized;
    // The connection reads the caller's bytes where they are: no copy on the way to the records.
    VrBorrowedMemBlock plain(data, length);
    VrMemReader reader(plain);
    return checkConsumed(_connection->protect(reader, out), reader, "protect");
}

VrResultCode JSocketFilterSSL::SslPacketProcessor::processInput(const VrMemStore& raw, VrMemWriter& out) {
    return processBlock(raw, out);
}

VrResultCode JSocketFilterSSL::SslPacketProcessor::processBlock(const VrMemBlock& input, VrMemWriter& out) {
    if (!_connection) return VrError::eNotInitialized;
    VrMemReader reader(input);
    return checkConsumed(_connection->process(reader, out), reader, "process");
}

JSocketFilterSSL::JSocketFilterSSL(const std::shared_ptr<linksec::IConnection>& connection,
                                   const VrMemReader& pendingInput)
    : JSocketFilterSSL(std::shared_ptr<SslPacketProcessor>(new (std::nothrow) SslPacketProcessor(connection)),
                       pendingInput) {}

JSocketFilterSSL::JSocketFilterSSL(const std::shared_ptr<SslPacketProcessor>& processor,
                                   const VrMemReader& pendingInput)
    : JSocketFilterSSL(processor, processPending(processor.get(), pendingInput)) {}

JSocketFilterSSL::JSocketFilterSSL(const std::shared_ptr<SslPacketProcessor>& processor, const Early& early)
    : JSocketPacketFilter(processor, early.plain),
      _earlyLeft(early.result.getCode() == VrError::eNoError ? 0 : early.plain.getSize()),
      _earlyResult(early.result) {}

JSocketFilterSSL::Early JSocketFilterSSL::processPending(SslPacketProcessor* processor,
                                                         const VrMemReader& pendingInput) {
    Early early;
    early.result = VrResult(VrError::eNoError);
    const size_t pending = pendingInput.getRemaining();
    if (pending == 0) return early;
    // Records, not plain bytes: they go through the connection before anyone reads them.
    VrMemBlock records(pendingInput.getCurrent(), pending);
    if (processor == NULL || records.getSize() != pending) {
        early.result = VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
        return early;
    }
    VrMemWriter writer(early.plain);
    VrResultCode code = processor->processBlock(records, writer);
    (void)early.plain.resize(writer.getPosition());
    if (code == VrError::eEnd)
        early.result = VrResult(VrError::eEnd);
    else if (_isVrResultError(code))
        early.result = VrResult(code, "Error returned", __FILE__, __LINE__, NULL);
    return early;
}

VrResult JSocketFilterSSL::read(uint8_t* buffer, size_t length, size_t& read) {
    if (_earlyResult.getCode() == VrError::eNoError) return JSocketPacketFilter::read(buffer, length, read);
    read = 0;
    // Nothing is read from below after the pending input ended the stream or failed.
    if (_earlyLeft == 0 || length == 0) return _earlyLeft == 0 ? _earlyResult : VrResult(VrError::eNoError);
    VrResult r = JSocketPacketFilter::read(buffer, length < _earlyLeft ? length : _earlyLeft, read);
    _earlyLeft -= read <= _earlyLeft ? read : _earlyLeft;
    return r;
}

VrResultCode JSocketFilterSSL::hasPendingInput() {
    // A stored end or failure is answered by every later read, so it stays pending.
    if (_earlyResult.getCode() != VrError::eNoError) return VrStatus::eYes;
    return JSocketPacketFilter::hasPendingInput();
}

}  // namespace jinet
}  // namespace sockets
