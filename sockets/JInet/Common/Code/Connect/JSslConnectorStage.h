#pragma once
// The "SSL" stage of a connection plan: drives the TLS client handshake of one connection over
// the plan's connected socket and, once it is complete, pushes the TLS filter onto the socket,
// so every later reader and writer sees plain data. The stage has no time-out of its own: the
// plan's covers the handshake.
#include <memory>

#include "ISocketEvent.h"
#include "JConnectorStageBase.h"
#include "LinkSecConnection.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jinet {

class JSslConnectorStage : public JConnectorStageBase, private jscheduler::ISocketEvent {
public:
    static const size_t kInputSize = 4096;

    explicit JSslConnectorStage(const std::shared_ptr<linksec::IConnection>& connection);
    ~JSslConnectorStage() override;

    // Switches the socket's monitoring off; no handshake step runs after it.
    void cancel() override;

    const std::shared_ptr<linksec::IConnection>& getConnection() const { return _connection; }

protected:
    // Sends the ClientHello and waits for readable events.
    void startStage() override;

private:
    JSslConnectorStage(const JSslConnectorStage&) = delete;
    JSslConnectorStage& operator=(const JSslConnectorStage&) = delete;

    // Acts on the readable bit only: drains the socket through the handshake.
    void handleSocketEvent(const jscheduler::JSocketPtr& socket, vruint32 mask) override;
    // Sends the whole handshake output; a failure is reported with the given line.
    bool sendOutput(const VrMemBlock& output, size_t length, const char* failureLine);
    void failWith(VrResult result, const char* line);
    void complete(const VrMemReader& rest);

    std::shared_ptr<linksec::IConnection> _connection;
    VrMemStore _input;
};

typedef std::shared_ptr<JSslConnectorStage> JSslConnectorStagePtr;

}  // namespace jinet
}  // namespace sockets
