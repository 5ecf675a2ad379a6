/*
 * Turns each JEDI connection spec it is told of into a record, keeps the newest and queues one
 * task per live listener on the pool. One mutex covers the listener list and the last record. The
 * tasks call the listeners without it, so a listener may call this service back.
 */
#include "ConnSpecMonitorService.h"

#include <new>

#include "VrDynamicThreadPool.h"
#include "VrLog.h"

namespace InetAPI {

ConnSpecMonitorService::ConnSpecMonitorService() : _pool(new VrDynamicThreadPool("ConnSpecMonitorPool", 0, 1, 5)) {}

ConnSpecMonitorService::~ConnSpecMonitorService() {
    if (_pool) _pool->stop();
    _pool.reset();
}

void ConnSpecMonitorService::notify(const sockets::jinet::ConnectionSpecPtr& spec,
                                    const sockets::jinet::UserCredentials& credentials) {
    VrScopedLock hold(_mutex);
    SerializableConnectionSpecPtr record;
    VrResult created = SerializableConnectionSpecFactory::create(spec, credentials, record);
    // On a failure the last record stays as it was.
    if (created.isError()) return;
    _lastSpec = record;
    for (const std::weak_ptr<IConnSpecMonitorListener>& entry : _listeners) {
        IConnSpecMonitorListenerPtr listener = entry.lock();
        if (!listener) continue;
        // The task holds the listener strongly, so it lives until its call even if its owner lets
        // go or removeListener comes first.
        std::shared_ptr<NotifyTask> task;
        try {
            task = std::make_shared<NotifyTask>(listener, _lastSpec);
        } catch (const std::bad_alloc&) {
            vrLog(2, NULL, NULL, "No memory for a connection spec notification");
            continue;
        }
        (void)_pool->execute(task);
    }
}

void ConnSpecMonitorService::addListener(const std::weak_ptr<IConnSpecMonitorListener>& listener) {
    VrScopedLock hold(_mutex);
    // There is no check for duplicates: a listener added twice gets each spec twice. The last
    // record is not sent to a newcomer.
    _listeners.push_back(listener);
}

void ConnSpecMonitorService::removeListener(const IConnSpecMonitorListener* listener) {
    VrScopedLock hold(_mutex);
    std::vector<std::weak_ptr<IConnSpecMonitorListener>> kept;
    for (const std::weak_ptr<IConnSpecMonitorListener>& entry : _listeners) {
        IConnSpecMonitorListenerPtr held = entry.lock();
        if (held && held.get() != listener) kept.push_back(entry);
    }
    _listeners.swap(kept);
}

// Empty until the first record; the object is shared with the listeners, not copied.
SerializableConnectionSpecPtr ConnSpecMonitorService::getLastSpec() {
    VrScopedLock hold(_mutex);
    return _lastSpec;
}

ConnSpecMonitorService::NotifyTask::NotifyTask(const IConnSpecMonitorListenerPtr& listener,
                                               const SerializableConnectionSpecPtr& spec)
    : VrTask("ConnSpecMonitorTask", 0), _listener(listener), _spec(spec) {}

// A task can run only once, as _listener is empty afterwards.
VrResult ConnSpecMonitorService::NotifyTask::execute(VrThread*) {
    (void)_listener->onConnectionSpec(_spec);
    // The listener's last reference may go here, on the pool thread, not at the task's end.
    _listener.reset();
    return VrResult(VrError::eNoError);
}

}  // namespace InetAPI
