#pragma once
// The filter a socket carries after its WebSocket upgrade: writes become masked frames, frames
// read become data, and pings, pongs, inactivity and the close handshake are handled inside.
// A thin facade over the frame pipeline, which it builds at creation.
#include <memory>

#include "JSocketFilter.h"
#include "JWebSocketFrame.h"
#include "JWebSocketInput.h"
#include "JWebSocketKeepAlive.h"
#include "JWebSocketOutput.h"
#include "JWebSocketShutdown.h"

namespace sockets {
namespace jinet {

class JWebSocketFilter : public jscheduler::JSocketFilter {
public:
    // messageMode: reads return whole messages, else a byte stream; binary: data frames are
    // binary, else text. 2004 "Error returned" without memory.
    static VrResult create(bool messageMode, bool binary, std::shared_ptr<jscheduler::JSocketFilter>& out);
    ~JWebSocketFilter() override;

    void setNext(const std::shared_ptr<jscheduler::JSocketFilter>& next) override;
    VrResult monitor(jscheduler::IScheduler* scheduler, uint32_t mask,
                     const std::weak_ptr<jscheduler::ISocketEvent>& listener) override;
    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;
    // Yes while a read would answer from what the pipeline or the filters below hold.
    VrResultCode hasPendingInput() override;
    // A close frame with 1000 after what writes queued, then the lower filter closes. What the
    // socket cannot take at once goes on writable events while the socket stays registered with
    // its scheduler; then, or at once when the server is still sending, the sending side is shut
    // and what arrives is dropped until the server closes; 10,000 ms at most in all. The user's
    // events end at the close.
    void close() override;
    // Through the shutdown handler: the sending side after a close frame, once it has gone.
    void shutdown(int how) override;

    const std::shared_ptr<JWebSocketOutputFrameStream>& getFrameStream() const { return _stream; }
    const std::shared_ptr<JWebSocketMonitor>& getMonitor() const { return _monitor; }
    const std::shared_ptr<JWebSocketShutdownHandler>& getShutdownHandler() const { return _shutdownHandler; }

    JWebSocketFilter(const std::shared_ptr<JWebSocketOutputFrameStream>& stream,
                     const std::shared_ptr<JWebSocketOutputFragmenter>& fragmenter,
                     const std::shared_ptr<IWebSocketInputDriver>& driver,
                     const std::shared_ptr<JWebSocketMonitor>& monitor,
                     const std::shared_ptr<JWebSocketShutdownHandler>& shutdownHandler,
                     const std::shared_ptr<JWebSocketKeepAliveAgent>& agent);

private:
    JWebSocketFilter(const JWebSocketFilter&) = delete;
    JWebSocketFilter& operator=(const JWebSocketFilter&) = delete;

    std::shared_ptr<JWebSocketOutputFrameStream> _stream;
    std::shared_ptr<JWebSocketOutputFragmenter> _fragmenter;
    std::shared_ptr<IWebSocketInputDriver> _driver;
    std::shared_ptr<JWebSocketMonitor> _monitor;
    std::shared_ptr<JWebSocketShutdownHandler> _shutdownHandler;
    // The monitor holds the agent weakly; the pipeline keeps it.
    std::shared_ptr<JWebSocketKeepAliveAgent> _agent;
};

}  // namespace jinet
}  // namespace sockets
