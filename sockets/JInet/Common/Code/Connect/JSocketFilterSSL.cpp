#include "JSocketFilterSSL.h"

#include <cstring>
#include <new>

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
    VrResultCode code = _plain.resize(0);
    if (length > 0) {
        VrMemWriter copy(_plain);
        code = copy.write(data, length);
        if (_isVrResultError(code)) return code;
    }
    VrMemReader reader(_plain);
    code = checkConsumed(_connection->protect(reader, out), reader, "protect");
    (void)_plain.resize(0);
    return code;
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
    : JSocketPacketFilter(processor, VrMemStore(), kReadSize), _sslProcessor(processor), _earlyPos(0), _earlyResult(VrError::eNoError) {
    const size_t pending = pendingInput.getRemaining();
    if (pending == 0) return;
    if (!_sslProcessor) {
        _earlyResult = VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
        return;
    }
    // Records, not plain bytes: they go through the connection before anyone reads them.
    VrMemBlock records(pendingInput.getCurrent(), pending);
    if (records.getSize() != pending) {
        _earlyResult = VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
        return;
    }
    VrMemWriter writer(_early);
    VrResultCode code = _sslProcessor->processBlock(records, writer);
    (void)_early.resize(writer.getPosition());
    if (code == VrError::eEnd)
        _earlyResult = VrResult(VrError::eEnd);
    else if (_isVrResultError(code))
        _earlyResult = VrResult(code, "Error returned", __FILE__, __LINE__, NULL);
}

VrResult JSocketFilterSSL::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    const size_t early = _early.getSize() - _earlyPos;
    if (early > 0 && length > 0) {
        if (buffer == NULL) return VrResult(VrError::eBadParameter, "No read buffer", __FILE__, __LINE__, NULL);
        read = length < early ? length : early;
        memcpy(buffer, _early.getData() + _earlyPos, read);
        _earlyPos += read;
        if (_earlyPos == _early.getSize()) {
            (void)_early.setCapacity(0);
            _earlyPos = 0;
        }
        return VrResult(VrError::eNoError);
    }
    if (_earlyResult.getCode() != VrError::eNoError) return _earlyResult;
    return JSocketPacketFilter::read(buffer, length, read);
}

}  // namespace jinet
}  // namespace sockets
