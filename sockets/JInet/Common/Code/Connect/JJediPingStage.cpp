/*
 * Sends the ping in one write, then reads the answer as the socket turns readable. startStage
 * begins monitoring only after a full send, checkAnswer judges the first line, and the arrival of
 * a second line completes the stage. _answered remembers between events which line is due.
 */
#include "JJediPingStage.h"

#include <cstring>

#include "JJediMessage.h"

namespace sockets {
namespace jinet {

using jscheduler::ISocketEvent;
using jscheduler::JSocketPtr;

JJediPingStage::JJediPingStage() : JConnectorStageBase(eStageJediPing), _answered(false) {}

void JJediPingStage::cancel() {
    JConnectorStageBase::cancel();
    // The base cancel leaves an existing socket's monitoring on, so it is switched off here.
    stopMonitoring();
}

void JJediPingStage::startStage() {
    _answered = false;
    const size_t length = strlen(kJediPingRequest);
    size_t written = 0;
    VrResult w = _socket->write(reinterpret_cast<const uint8_t*>(kJediPingRequest), length, written);
    // A short send would leave the peer waiting for the rest of the ping.
    if (w.getCode() == VrError::eNoError && written != length)
        w = VrResult(VrError::eTimeout, "Sent %zu of %zu bytes", written, length);
    if (w.getCode() != VrError::eNoError) {
        // Must run before setCode, as the text records the code about to be replaced. A send of 20
        // of the 39 bytes enters as eTimeout and is reported as eIOError.
        w.appendFormat("Failed to send JEDI ping, code=%d", static_cast<int>(w.getCode()));
        w.setCode(VrError::eIOError);
        reportFailed(w);
        return;
    }
    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    std::shared_ptr<ISocketEvent> listener(self, static_cast<ISocketEvent*>(this));
    VrResult m = _socket->monitor(_scheduler, ISocketEvent::eReadable, listener);
    if (m.isError()) reportFailed(m);
}

bool JJediPingStage::checkAnswer(const char* line) {
    VrQueryString query;
    VrResult r = parseJediMessageText(query, line);
    if (r.isError()) {
        r.appendFormat("Failed to parse JEDI ping response");
        r.setCode(VrError::eBadProtocol);
        reportFailed(r);
        return false;
    }
    VrString value;
    // "JEDI response=0 HTTP/1.0" passes. A missing response is rejected just like response=1.
    if (!getJediMessageValue(query, "response", value) || value != "0") {
        reportFailed(VrResult(VrError::eBadProtocol, "JEDI ping rejected"));
        return false;
    }
    return true;
}

void JJediPingStage::handleSocketEvent(const JSocketPtr&, vruint32 mask) {
    if (!(mask & ISocketEvent::eReadable) || !isActive()) return;
    // A report may drop the director's last reference to this stage.
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    char line[kLineBufferSize];
    // Loops because one event may bring both lines.
    for (;;) {
        size_t consumed = 0;
        VrResult r = _socket->readLine(line, sizeof(line), consumed, NULL);
        // No line is ready yet. Nothing is reported, and _answered keeps the place for the next
        // event.
        if (r.getCode() == VrError::eTimeout) return;
        if (r.getCode() != VrError::eNoError) {
            reportFailed(r);
            return;
        }
        // This is the second line, and its content is not examined.
        if (_answered) {
            reportCompleted();
            return;
        }
        _answered = true;
        if (!checkAnswer(line)) return;
    }
}

}  // namespace jinet
}  // namespace sockets
