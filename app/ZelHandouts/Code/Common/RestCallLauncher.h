#pragma once
// One operation of a transfer chain: takes the previous answer as input and launches its REST
// call, whose answer goes to the chain.
#include <memory>

#include "IRestCallback.h"
#include "VrJsonValue.h"
#include "VrResult.h"
#include "VrString.h"

class RestCallLauncher {
public:
    explicit RestCallLauncher(const std::weak_ptr<IRestCallback>& chain) : _chain(chain) {}
    virtual ~RestCallLauncher() {}
    RestCallLauncher(const RestCallLauncher&) = delete;
    RestCallLauncher& operator=(const RestCallLauncher&) = delete;

    virtual void prepare(const VrJsonValue& input) = 0;
    // A failure means no answer will come for this operation.
    virtual VrResult launch() = 0;
    virtual void getUrl(VrString& out) = 0;
    // Stops the call in flight; 2000 when there is none.
    virtual VrResult cancel() { return VrResult(VrError::eNoError); }

protected:
    std::weak_ptr<IRestCallback> _chain;
};
