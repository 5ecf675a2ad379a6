/*
 * Registers a connection's write and read directions with the bandwidth manager and passes the
 * rates it grants to the stream throttles. A grant arrives in onGrant, which only stores the
 * number and sets an event; the notify task then applies it on the scheduler. A stream needs init
 * first, then its throttles, then start, while stop undoes the registrations and the waiting
 * tasks.
 */
#include "HttpBandwidthStream.h"

#include <new>
#include "VrEvent.h"

namespace comm {
namespace http {

using comm::bandwidthapi::BandwidthStreamRequest;
using sockets::jscheduler::IScheduler;
using sockets::jscheduler::IStreamThrottleControl;

HttpBandwidthStream::BandwidthGrantListener::GrantNotifyTask::GrantNotifyTask(
    const std::shared_ptr<BandwidthGrantListener>& listener)
    // Auto reset: grants that pile up before the scheduler looks wake it once.
    : JTriggeredTaskBase("GrantNotifyTask", VrEvent::eAutoReset), _listener(listener.get()), _weakListener(listener) {}

// The task holds its listener weakly because the listener owns the task, and two strong pointers
// would keep both alive for good. The lock also keeps the raw _listener valid for the rest of the
// call.
void HttpBandwidthStream::BandwidthGrantListener::GrantNotifyTask::executeTask(IScheduler* scheduler) {
    std::shared_ptr<BandwidthGrantListener> listener = _weakListener.lock();
    if (!listener) return;
    // The task queues itself again so that the next grant wakes it too; without this only the
    // first grant would be applied.
    scheduler->addTriggeredTask(listener->_notifyTask, getEvent());
    _listener->applyGrant();
}

HttpBandwidthStream::BandwidthGrantListener::BandwidthGrantListener(IScheduler* scheduler)
    : _scheduler(scheduler), _grantedBytes(0) {}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
// listener.
bool HttpBandwidthStream::BandwidthGrantListener::init() {
    std::shared_ptr<GrantNotifyTask> task(new (std::nothrow) GrantNotifyTask(shared_from_this()));
    if (!task || !task->getEvent()) return false;
    _notifyTask = task;
    return true;
}

VrResult HttpBandwidthStream::BandwidthGrantListener::onGrant(vruint32 /*context*/, vruint32 rateKbps) {
    // Kilobits become bytes at 1000 / 8 = 125 each, so a rate of 800 is stored as 100000. The
    // store comes before the event is set, so the woken task finds the new number; if 1600 follows
    // before it runs, only 200000 is applied.
    _grantedBytes.store(rateKbps * 125u);
    _notifyTask->getEvent()->set();
    return VrResult(VrError::eNoError);
}

void HttpBandwidthStream::BandwidthGrantListener::arm() {
    _scheduler->addTriggeredTask(_notifyTask, _notifyTask->getEvent());
}

void HttpBandwidthStream::BandwidthGrantListener::disarm() { _scheduler->cancelTask(_notifyTask); }

void HttpBandwidthStream::BandwidthGrantListener::applyGrant() {
    // With no throttle set, the grant changes nothing.
    if (_throttle) _throttle->setGrant(_grantedBytes.load());
}

HttpBandwidthStream::HttpBandwidthStream(IScheduler* scheduler, const comm::bandwidthapi::IBandwidthManagerPtr& manager)
    : _scheduler(scheduler),
      _manager(manager),
      _firstValue(0),
      _readValue(0),
      _writeValue(0),
      _writeRegistration(0),
      _readRegistration(0),
      _started(false) {}

// A stream that never started has nothing to undo and leaves the scheduler alone. A started one
// uses its scheduler pointer here, so the scheduler must outlive it.
HttpBandwidthStream::~HttpBandwidthStream() {
    if (_started || _writeRegistration != 0 || _readRegistration != 0) stop();
}

VrResult HttpBandwidthStream::init(vruint32 firstValue, vruint32 readValue, vruint32 writeValue) {
    _firstValue = firstValue;
    _readValue = readValue;
    _writeValue = writeValue;
    std::shared_ptr<BandwidthGrantListener> writeGrants(new (std::nothrow) BandwidthGrantListener(_scheduler));
    if (!writeGrants || !writeGrants->init()) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<BandwidthGrantListener> readGrants(new (std::nothrow) BandwidthGrantListener(_scheduler));
    if (!readGrants || !readGrants->init()) return VR_RESULT_NEW(VrError::eNoMemory);
    // Both listeners are stored only after both are ready, so a failed init on a new stream leaves
    // start answering eNotInitialized.
    _writeGrants = writeGrants;
    _readGrants = readGrants;
    return VrResult(VrError::eNoError);
}

// Before init there is no listener to take the throttle, and the call is silently ignored.
void HttpBandwidthStream::setWriteThrottle(const std::shared_ptr<IStreamThrottleControl>& throttle) {
    if (_writeGrants) _writeGrants->setThrottle(throttle);
}

void HttpBandwidthStream::setReadThrottle(const std::shared_ptr<IStreamThrottleControl>& throttle) {
    if (_readGrants) _readGrants->setThrottle(throttle);
}

// Direction is 0 for writing and 1 for reading. The manager fills in registration, where this
// class takes 0 to mean not registered.
VrResult HttpBandwidthStream::_register(vruint32 direction, vruint32 value,
                                        const std::shared_ptr<BandwidthGrantListener>& listener,
                                        vruint32& registration) {
    BandwidthStreamRequest request;
    request.reserved = 0;
    request.direction = direction;
    request.firstValue = _firstValue;
    request.directionValue = value;
    request.upperLimit1 = kUpperLimit;
    request.upperLimit2 = kUpperLimit;
    request.tail = 0;
    return _manager->registerStream(request, registration, listener);
}

VrResult HttpBandwidthStream::start() {
    if (!_writeGrants || !_readGrants || !_manager)
        return VrResult(VrError::eNotInitialized, "Error returned", __FILE__, __LINE__, NULL);
    // A second start must not register again, as that would overwrite the ids stop needs.
    if (_started) return VrResult(VrError::eNoError);
    // Both tasks wait before anything is registered, so a grant made during registration already
    // finds its task in place.
    _writeGrants->arm();
    _readGrants->arm();
    VrResult r = _register(0, _writeValue, _writeGrants, _writeRegistration);
    if (!r.isError()) r = _register(1, _readValue, _readGrants, _readRegistration);
    if (r.isError()) {
        // A half-made start would leave the write registration behind for good: the next start
        // registers again and overwrites its id.
        stop();
        return VR_RESULT_WRAP(r);
    }
    _started = true;
    return VrResult(VrError::eNoError);
}

// May be called repeatedly or after a partial start: each id is cleared once unregistered. A
// nonzero id implies a manager, since start checks for one before registering. Unregistering comes
// before the tasks are cancelled.
void HttpBandwidthStream::stop() {
    if (_writeRegistration != 0) {
        _manager->unregisterStream(_writeRegistration);
        _writeRegistration = 0;
    }
    if (_readRegistration != 0) {
        _manager->unregisterStream(_readRegistration);
        _readRegistration = 0;
    }
    if (_writeGrants) _writeGrants->disarm();
    if (_readGrants) _readGrants->disarm();
    _started = false;
}

HttpBandwidthStreamFactory::HttpBandwidthStreamFactory(const comm::bandwidthapi::IBandwidthManagerPtr& manager,
                                                       vruint32 firstValue, vruint32 readValue, vruint32 writeValue)
    : _manager(manager), _firstValue(firstValue), _readValue(readValue), _writeValue(writeValue) {}

// Each call makes a separate stream with the same manager and values. It is returned unstarted,
// and out is left untouched on failure. A missing manager is not noticed here but when the stream
// starts.
VrResult HttpBandwidthStreamFactory::createStream(IScheduler* scheduler, IHttpBandwidthStreamPtr& out) {
    std::shared_ptr<HttpBandwidthStream> stream(new (std::nothrow) HttpBandwidthStream(scheduler, _manager));
    if (!stream) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = stream->init(_firstValue, _readValue, _writeValue);
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = stream;
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
