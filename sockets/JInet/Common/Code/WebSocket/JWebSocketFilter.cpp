/*
 * Joins the stages of a WebSocket connection and forwards each filter call to the stage that
 * handles it. Written data goes to the fragmenter, which was given the composer and the frame
 * stream; reads go to the input driver, enclosed in a batch of the keep-alive agent. Event
 * registration goes to the monitor, close and shutdown to the shutdown handler. The stages refer
 * to one another, so create builds them in order of dependency and links the remaining references
 * afterwards, and setNext hands the lower filter to those that need it.
 */
#include "JWebSocketFilter.h"

#include <new>

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;
using jscheduler::ISocketEvent;
using jscheduler::JSocketFilter;

// The stages are made with make_shared, whose std::bad_alloc is turned into eNoMemory here, so no
// exception for lack of memory leaves. On failure out keeps its former value, and the stages
// already made are released by their pointers.
VrResult JWebSocketFilter::create(bool messageMode, bool binary, std::shared_ptr<JSocketFilter>& out) {
    std::shared_ptr<JWebSocketFilter> filter;
    try {
        std::shared_ptr<JWebSocketFrameComposer> composer =
            std::make_shared<JWebSocketFrameComposer>(binary, JWebSocketKeptRandomDataGenerator());
        std::shared_ptr<JWebSocketKeepAliveAgent> agent = std::make_shared<JWebSocketKeepAliveAgent>(composer);
        std::shared_ptr<JWebSocketMonitor> monitor = std::make_shared<JWebSocketMonitor>(agent);
        std::shared_ptr<JWebSocketOutputFrameStream> stream = std::make_shared<JWebSocketOutputFrameStream>(monitor);
        // The agent needs the stream, but the stream is built over the monitor and the monitor
        // over the agent, so this link can only be set once all three exist.
        agent->setFrameTarget(stream);
        std::shared_ptr<JWebSocketOutputFragmenter> fragmenter =
            std::make_shared<JWebSocketOutputFragmenter>(composer, stream);
        std::shared_ptr<JWebSocketShutdownHandler> handler =
            std::make_shared<JWebSocketShutdownHandler>(stream, composer, monitor);
        handler->attach();
        std::shared_ptr<IWebSocketInputDriver> driver;
        VrResult made = messageMode ? JWebSocketInputMessageDriver::create(binary, agent, handler, driver)
                                    : JWebSocketInputStreamDriver::create(binary, agent, handler, driver);
        if (made.isError()) return VR_RESULT_WRAP(made);
        // The same kind of loop: the driver takes the handler when it is created, so the handler
        // learns of its driver afterwards.
        handler->setInputDriver(driver);
        filter = std::make_shared<JWebSocketFilter>(stream, fragmenter, driver, monitor, handler, agent);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    out = filter;
    return VrResult(VrError::eNoError);
}

JWebSocketFilter::JWebSocketFilter(const std::shared_ptr<JWebSocketOutputFrameStream>& stream,
                                   const std::shared_ptr<JWebSocketOutputFragmenter>& fragmenter,
                                   const std::shared_ptr<IWebSocketInputDriver>& driver,
                                   const std::shared_ptr<JWebSocketMonitor>& monitor,
                                   const std::shared_ptr<JWebSocketShutdownHandler>& shutdownHandler,
                                   const std::shared_ptr<JWebSocketKeepAliveAgent>& agent)
    : _stream(stream),
      _fragmenter(fragmenter),
      _driver(driver),
      _monitor(monitor),
      _shutdownHandler(shutdownHandler),
      _agent(agent) {}

// getFrameStream hands out shared ownership, so the stream can outlive this filter; an empty
// listener keeps it from calling back into something already gone.
JWebSocketFilter::~JWebSocketFilter() {
    // The monitor unregisters and stops its timer when it goes.
    if (_stream) _stream->setCloseWrittenListener(std::function<void()>());
}

// Each stage keeps its own reference to the lower filter, so all four must be told together with
// _next. The fragmenter needs none, as it was built over the stream.
void JWebSocketFilter::setNext(const std::shared_ptr<JSocketFilter>& next) {
    _next = next;
    _stream->setNextFilter(next);
    _driver->setSocket(next);
    _monitor->setNextFilter(next);
    _shutdownHandler->setLowerFilter(next);
}

VrResult JWebSocketFilter::monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener) {
    VrResult r = _monitor->monitor(scheduler, mask, listener);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JWebSocketFilter::write(const uint8_t* data, size_t length, size_t& written) {
    VrResult r = _fragmenter->write(data, length, written);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JWebSocketFilter::read(uint8_t* buffer, size_t length, size_t& read) {
    // The read may release this filter; the agent answers the read's last ping afterwards.
    std::shared_ptr<JWebSocketKeepAliveAgent> agent = _agent;
    // Held locally for the same reason as the agent. Once the driver has read, no member may be
    // touched here, because this object may no longer exist.
    std::shared_ptr<IWebSocketInputDriver> driver = _driver;
    agent->beginBatch();
    VrResult r = driver->read(buffer, length, read);
    // Ends the batch before the result is looked at, so that a failed read does not leave it open.
    agent->endBatch();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JWebSocketFilter::flush() {
    VrResult r = _stream->flush();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResultCode JWebSocketFilter::hasPendingOutput() { return _stream->hasPendingOutput(); }

VrResultCode JWebSocketFilter::hasPendingInput() {
    // The driver is asked first because the lower filter can't know of bytes already taken from
    // it. Before setNext there is no lower filter, and the answer is eNo.
    if (_driver->hasPendingInput()) return VrStatus::eYes;
    return _next ? _next->hasPendingInput() : VrStatus::eNo;
}

void JWebSocketFilter::close() { _shutdownHandler->closeConnection(); }

void JWebSocketFilter::shutdown(int how) { _shutdownHandler->shutdownConnection(how); }

}  // namespace jinet
}  // namespace sockets
