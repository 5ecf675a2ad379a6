#pragma once
// One operation of a transfer chain: takes the previous answer as input and launches its REST
// call, whose answer goes to the chain.
#include <memory>

#include "IRestCallback.h"
#include "RESTCall.h"
#include "VrJsonValue.h"
#include "VrResult.h"
#include "VrString.h"

class RestCallLauncher {
public:
    explicit RestCallLauncher(const std::weak_ptr<IRestCallback>& chain,
                              const std::shared_ptr<RESTCall>& restCall = std::shared_ptr<RESTCall>())
        : _restCall(restCall), _chain(chain) {}
    virtual ~RestCallLauncher() {}
    RestCallLauncher(const RestCallLauncher&) = delete;
    RestCallLauncher& operator=(const RestCallLauncher&) = delete;

    virtual void prepare(const VrJsonValue& input) = 0;
    // A failure means no answer will come for this operation.
    virtual VrResult launch() = 0;
    virtual void getUrl(VrString& out) = 0;
    // Stops the call in flight; 2000 when there is none.
    virtual VrResult cancel() {
        if (!_restCall) return VrResult(VrError::eNoError);
        return _restCall->cancel();
    }

    const std::shared_ptr<RESTCall>& getRestCall() const { return _restCall; }

protected:
    std::shared_ptr<RESTCall> _restCall;
    std::weak_ptr<IRestCallback> _chain;
};
