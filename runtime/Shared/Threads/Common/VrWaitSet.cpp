/*
 * Collects pointers to waitable objects, which it does not own, in a fixed array in the order they
 * are added, so that the position add() hands out is the index wait() later reports.
 */
#include "VrSync.h"

VrWaitSet::VrWaitSet() : _count(0) {
    for (vruint32 i = 0; i < kCapacity; ++i) _objects[i] = NULL;
}

VrResult VrWaitSet::add(VrSync* object, vruint32* index) {
    if (object == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    if (_count >= kCapacity) return VR_RESULT_NEW(VrError::eTooMany);
    if (index != NULL) *index = _count;
    _objects[_count++] = object;
    return VrResult(VrError::eNoError);
}

VrResult VrWaitSet::wait(vruint32 timeoutMs, bool waitAll, vrint32* signaledIndex) {
    if (_count == 0) return VR_RESULT_NEW(VrThreadError::eNotInitialized);
    return VrSync::waitForMultipleObjects(_objects, static_cast<vrint32>(_count), timeoutMs, waitAll, signaledIndex);
}
