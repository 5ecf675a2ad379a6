#pragma once
// A file transfer run as a chain of REST operations, and the callback that hears its one result.
#include <memory>

#include "VrJsonValue.h"
#include "VrResult.h"
#include "VrString.h"

class IFileTransferOpCallback {
public:
    virtual ~IFileTransferOpCallback() {}
    virtual void onComplete(const VrString& output) = 0;
    virtual void onFailure(const VrResult& failure) = 0;
};

class IFileTransferOp {
public:
    virtual ~IFileTransferOp() {}
    // Exactly one of the callback's operations follows, possibly from within start.
    virtual void start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) = 0;
    virtual void cancel() = 0;
    virtual vruint8 getProgress() = 0;
};

// A callback a thread can wait on.
class IFileTransferOpSync : public IFileTransferOpCallback {
public:
    // Waits for the result: 2000 with the chain's result and output copied out, or the failed
    // wait (2024 after the time-out) wrapped, out values untouched.
    virtual VrResult wait(VrResult& result, VrString& output) = 0;
    // The same through the event's own wait.
    virtual VrResult waitEvent(VrResult& result, VrString& output) = 0;
};
