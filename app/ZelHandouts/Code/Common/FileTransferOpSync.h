#pragma once
// The completion callback of a transfer on which a thread waits for at most a time-out.
#include <atomic>

#include "IFileTransferOp.h"
#include "VrEvent.h"

class FileTransferOpSync : public IFileTransferOpSync {
public:
    explicit FileTransferOpSync(vruint32 timeoutMs);
    FileTransferOpSync(const FileTransferOpSync&) = delete;
    FileTransferOpSync& operator=(const FileTransferOpSync&) = delete;

    // The first result is kept; a later one changes nothing.
    void onComplete(const VrString& output) override;
    void onFailure(const VrResult& failure) override;
    VrResult wait(VrResult& result, VrString& output) override;
    VrResult waitEvent(VrResult& result, VrString& output) override;

private:
    VrResult copyOut(const VrResult& waited, VrResult& result, VrString& output);

    vruint32 _timeoutMs;
    VrEvent _eventCallComplete;
    VrResult _result;
    VrString _output;
    std::atomic<bool> _answered;
};
