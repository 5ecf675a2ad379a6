#pragma once
// Helpers the application's other components may use: a URL from a token through the
// "ZelLauncher" plugin, a box that carries a shared pointer, and work run on a new thread.
#include <exception>
#include <functional>
#include <memory>

#include "VrResult.h"
#include "VrString.h"

// The launcher's URL for the token; without the launcher (or when it fails) the token itself,
// after a level-3 line.
VrString createUrlWithToken(const VrString& token);

// A shared pointer that travels inside an object handed around by address.
class WexSharedPointerWrapper {
public:
    WexSharedPointerWrapper() : _sharedPointer(new std::shared_ptr<void>()) {}
    explicit WexSharedPointerWrapper(const std::shared_ptr<void>& p) : _sharedPointer(new std::shared_ptr<void>(p)) {}
    static std::unique_ptr<WexSharedPointerWrapper> wrapperWithSharedPointer(const std::shared_ptr<void>& p) {
        return std::unique_ptr<WexSharedPointerWrapper>(new WexSharedPointerWrapper(p));
    }
    std::shared_ptr<void>* sharedPointer() { return _sharedPointer.get(); }
    void toSharedPointer(std::shared_ptr<void>& out) const { out = *_sharedPointer; }
    void setSharedPointer(const std::shared_ptr<void>& p) { *_sharedPointer = p; }

private:
    std::unique_ptr<std::shared_ptr<void>> _sharedPointer;
};

// Runs the call on a new detached thread; an exception it throws stays on that thread (logged at
// level 3). 2000 once the thread runs; a failure to start it is returned.
VrResult performOnWorkerThread(std::function<void()> call);
