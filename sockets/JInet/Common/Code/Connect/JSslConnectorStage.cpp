/*
 * Drives a TLS client handshake from socket events. startStage obtains the first message from the
 * connection, sends it and registers for readable events; handleSocketEvent then feeds what it
 * reads to the same connection and sends whatever that produces. On success complete puts the
 * filter on the socket and reports. The reader given to complete points into _input, so the buffer
 * must not be refilled before the filter is built.
 */
#include "JSslConnectorStage.h"

#include <new>

#include "JSocketFilterSSL.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::ISocketEvent;
using jscheduler::JSocketPtr;

JSslConnectorStage::JSslConnectorStage(const std::shared_ptr<linksec::IConnection>& connection)
    : JConnectorStageBase(eStageSsl), _connection(connection), _input(kInputSize) {}

JSslConnectorStage::~JSslConnectorStage() {}

void JSslConnectorStage::cancel() {
    JConnectorStageBase::cancel();
    stopMonitoring();
}

// The inner code goes into the line, then the result becomes a TLS failure.
void JSslConnectorStage::failWith(VrResult result, const char* line) {
    result.appendFormat("%s, code=%d", line, static_cast<int>(result.getCode()));
    result.setCode(VrNetworkError::eSSLError);
    reportFailed(result);
}

// On false the failure has already been reported, so callers just return. If 300 of 517 bytes are
// taken, the write counts as timed out and ends the stage as a TLS failure.
bool JSslConnectorStage::sendOutput(const VrMemBlock& output, size_t length, const char* failureLine) {
    size_t written = 0;
    VrResult w = _socket->write(output.getData(), length, written);
    // A short send would leave the peer waiting for bytes that never come.
    if (w.getCode() == VrError::eNoError && written != length)
        w = VrResult(VrError::eTimeout, "Sent %zu of %zu bytes", written, length);
    if (w.getCode() == VrError::eNoError) return true;
    failWith(w, failureLine);
    return false;
}

void JSslConnectorStage::startStage() {
    // The constructor cannot report that the buffer was not allocated, so the capacity is checked
    // here, together with a missing connection.
    if (!_connection || _input.getCapacity() < kInputSize) {
        reportFailed(VrResult(_connection ? VrError::eNoMemory : VrError::eNotInitialized, "Error returned", __FILE__,
                              __LINE__, NULL));
        return;
    }
    // Nothing has been received yet: an empty input makes the connection produce its opening
    // message.
    VrMemBlock none;
    VrMemReader empty(none);
    VrMemBlock output;
    VrMemWriter writer(output);
    VrResult hello = _connection->handshake(empty, writer);
    // eIncomplete is an expected answer here, as the handshake still needs the server's reply.
    if (hello.getCode() != VrError::eNoError && hello.getCode() != VrError::eIncomplete) {
        failWith(hello, "Failed to construct initial SSL client hello message");
        return;
    }
    if (!sendOutput(output, writer.getPosition(), "Failed to send initial SSL client hello message")) return;

    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    std::shared_ptr<ISocketEvent> listener(self, static_cast<ISocketEvent*>(this));
    VrResult m = _socket->monitor(_scheduler, ISocketEvent::eReadable, listener);
    if (m.isError()) failWith(m, "Failed to start monitoring socket during SSL handshake");
}

// The filter processes rest inside its constructor, so those bytes need to stay valid only until
// it returns. A failure met in them does not fail this stage: the filter keeps it and answers it
// from read.
void JSslConnectorStage::complete(const VrMemReader& rest) {
    // Records that came behind the server's last handshake message go to the filter.
    std::shared_ptr<JSocketFilterSSL> filter(new (std::nothrow) JSocketFilterSSL(_connection, rest));
    if (!filter) {
        reportFailed(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    // The filter goes in before the report, so whoever takes over the socket on completion already
    // reads plain data.
    _socket->pushFilter(filter);
    reportCompleted();
}

void JSslConnectorStage::handleSocketEvent(const JSocketPtr&, vruint32 mask) {
    if (!(mask & ISocketEvent::eReadable) || !isActive()) return;
    // A report may drop the director's last reference to this stage.
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    // Repeats until the socket has nothing more. With 5000 bytes waiting, the first pass may take
    // 4096 and the second 904; a third read that times out ends the loop.
    for (;;) {
        size_t got = 0;
        (void)_input.resize(kInputSize);
        VrResult r = _socket->read(_input.getData(), kInputSize, got);
        const VrResultCode readCode = r.getCode();
        if (readCode != VrError::eNoError && readCode != VrError::eTimeout) {
            (void)_input.resize(0);
            failWith(r, "Failed to read SSL response");
            return;
        }
        (void)_input.resize(readCode == VrError::eNoError ? got : 0);

        // After a time-out the input is empty, and the connection still gets a step with no new
        // bytes.
        VrMemReader reader(_input);
        VrMemBlock output;
        VrMemWriter writer(output);
        VrResult step = _connection->handshake(reader, writer);
        const VrResultCode code = step.getCode();
        // A handshake failure is reported with the connection's own code, not turned into
        // eSSLError as read and send failures are.
        if (code != VrError::eNoError && code != VrError::eIncomplete) {
            reportFailed(step);
            return;
        }
        // The client's flight leaves before the filter goes in.
        if (writer.getPosition() > 0 && !sendOutput(output, writer.getPosition(), "Failed to send SSL handshake message"))
            return;
        if (code == VrError::eNoError) {
            complete(reader);
            return;
        }
        // Leftover bytes are fine after a finished handshake, but not here: the next pass refills
        // _input from the start and would lose them.
        if (reader.getRemaining() > 0) {
            vrLog(3, __FUNCTION__, "JInet", "JSslConnectorStage: Unexpected data left unread after incomplete SSL handshake");
            reportFailed(VrResult(VrError::eUnexpected, "Unexpected data left unread after incomplete SSL handshake"));
            return;
        }
        // Monitoring stays on, so the next readable event continues the handshake.
        if (readCode != VrError::eNoError || !isActive()) return;
    }
}

}  // namespace jinet
}  // namespace sockets
