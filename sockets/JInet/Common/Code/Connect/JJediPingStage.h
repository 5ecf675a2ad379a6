#pragma once
// The "JEDI PING" stage: over a finished channel, sends one JEDI ping and waits for an answer
// line whose "response" is "0", then for the line after it (normally the empty line that ends
// the answer), so nothing of the answer is left for the next reader.
#include "ISocketEvent.h"
#include "JConnectorStageBase.h"

namespace sockets {
namespace jinet {

class JJediPingStage : public JConnectorStageBase, private jscheduler::ISocketEvent {
public:
    static const size_t kLineBufferSize = 1024;

    JJediPingStage();

    void cancel() override;

protected:
    void startStage() override;

private:
    JJediPingStage(const JJediPingStage&) = delete;
    JJediPingStage& operator=(const JJediPingStage&) = delete;

    void handleSocketEvent(const jscheduler::JSocketPtr& socket, vruint32 mask) override;
    // False when the stage has reported.
    bool checkAnswer(const char* line);

    bool _answered;
};

}  // namespace jinet
}  // namespace sockets
