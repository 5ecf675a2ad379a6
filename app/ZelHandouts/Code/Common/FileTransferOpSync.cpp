/*
 * Passes the one result of a transfer from the thread that reports it to threads that wait: the
 * first answer fills the fields and then sets a manual-reset event, which nothing here resets, so
 * later waits get the same result.
 */
#include "FileTransferOpSync.h"

FileTransferOpSync::FileTransferOpSync(vruint32 timeoutMs)
    : _timeoutMs(timeoutMs),
      _eventCallComplete("FileTransferOpSync::_eventCallComplete", VrEvent::eManualReset, false),
      _answered(false) {}

void FileTransferOpSync::onComplete(const VrString& output) {
    // exchange lets a single caller through even when two answers race, so the fields have one
    // writer.
    if (_answered.exchange(true)) return;
    _result = VrResult(VrError::eNoError);
    _output = output;
    _eventCallComplete.set();
}

void FileTransferOpSync::onFailure(const VrResult& failure) {
    if (_answered.exchange(true)) return;
    _result = failure;
    _eventCallComplete.set();
}

VrResult FileTransferOpSync::copyOut(const VrResult& waited, VrResult& result, VrString& output) {
    // After a time-out the fields are not read, since a late answer may be writing them.
    if (waited.isError()) return VR_RESULT_WRAP(waited);
    // Written before the event was set, so read safely after the wait.
    result = _result;
    output = _output;
    return VrResult(VrError::eNoError);
}

VrResult FileTransferOpSync::wait(VrResult& result, VrString& output) {
    return copyOut(VrSync::waitForSingleObject(_eventCallComplete, _timeoutMs), result, output);
}

VrResult FileTransferOpSync::waitEvent(VrResult& result, VrString& output) {
    return copyOut(_eventCallComplete.wait(_timeoutMs), result, output);
}
