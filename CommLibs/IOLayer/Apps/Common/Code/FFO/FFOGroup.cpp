#include "FFOGroup.h"

#include <new>

#include "VrLog.h"
#include "VrAssert.h"

namespace comm {
namespace io {
namespace ffo {

VrResult CFFOGroup::create(vruint32 intervalSeconds, std::shared_ptr<CFFOGroup>& out) {
    out.reset();
    // A group with no interval would never probe.
    if (intervalSeconds == 0)
        return vrParameterCheckFailed(VrError::eBadParameter, "intervalSeconds >= 1", __FILE__, __LINE__);
    std::shared_ptr<CFFOGroup> group(new (std::nothrow) CFFOGroup(intervalSeconds));
    if (!group) return VR_RESULT_NEW(VrError::eNoMemory);
    out = group;
    return VrResult(VrError::eNoError);
}

CFFOGroup::CFFOGroup(vruint32 intervalSeconds)
    : _mutex("Thread Mutex"), _probeInterval(intervalSeconds), _tickCounter(0) {}

CFFOGroup::~CFFOGroup() {}

void CFFOGroup::receive(vruint64, const VrString&, const VrString&, const sockets::jscheduler::JSocketPtr&) {
    vrLog(0, NULL, NULL, "Address not found for an FFO receive socket");
}

void CFFOGroup::tick() {
    VrScopedLock lock(_mutex);
    if (++_tickCounter >= _probeInterval) _tickCounter = 0;
}

void CFFOGroup::notifyMinute() {
    VrScopedLock lock(_mutex);
    for (const IFFOGroupListenerPtr& listener : _listeners) listener->onMinute();
}

VrResultCode CFFOGroup::isIdle() { return VrStatus::eYes; }

void CFFOGroup::addListener(const IFFOGroupListenerPtr& listener) {
    if (!listener) return;
    VrScopedLock lock(_mutex);
    _listeners.push_back(listener);
}

void CFFOGroup::removeListener(const IFFOGroupListenerPtr& listener) {
    VrScopedLock lock(_mutex);
    _listeners.remove(listener);
}

void CFFOGroup::addObserver(const IFFOGroupObserverPtr& observer) {
    if (!observer) return;
    VrScopedLock lock(_mutex);
    _observers.insert(observer);
}

void CFFOGroup::removeObserver(const IFFOGroupObserverPtr& observer) {
    VrScopedLock lock(_mutex);
    _observers.erase(observer);
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
