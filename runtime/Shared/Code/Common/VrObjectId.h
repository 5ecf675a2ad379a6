#pragma once
// Identity of objects that can be reached by remote calls: each takes a process-wide id at
// construction, counted down from -2, and answers the common queries a remote-call layer asks
// before any of the interface's own operations.
#include <atomic>
#include "VrResult.h"
#include "VrTypes.h"

template <typename T = void>
class VrObjectId;

template <>
class VrObjectId<void> {
public:
    VrObjectId() : _objectId(takeId()) {}
    // A copy is another object: it gets an id of its own.
    VrObjectId(const VrObjectId&) : _objectId(takeId()) {}
    VrObjectId& operator=(const VrObjectId&) { return *this; }
    virtual ~VrObjectId() {}

    // The common operations, in this order, before an interface's own.
    // No remote proxy stands behind a local object.
    virtual void* getRemoteProxy() const { return NULL; }
    virtual VrResultCode isLocalObject() const { return VrStatus::eYes; }
    virtual vrint32 getObjectId() const { return _objectId; }
    virtual vrint32 getProcessId() const;
    virtual void* getRemoteStub() const { return NULL; }

    // Starts at -1, so the first object's id is -2.
    static std::atomic<vrint32> _count;

private:
    static vrint32 takeId() { return _count.fetch_sub(1) - 1; }

    const vrint32 _objectId;
};
