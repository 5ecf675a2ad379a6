/*
 * Carries a listener call over to a pool thread by storing everything it needs inside a task. The
 * request creates a task with the listener and the result to report, and execute later makes the
 * one call. Each task holds the listener by shared pointer and its own copy of the response or
 * result, so neither depends on the request still existing. A null listener makes the task do
 * nothing.
 */
#pragma once
// The notifications the download requests hand to the "Notify" pool, one template per listener
// call shape; each task returns 2000 whatever its listener answers.
#include <memory>
#include "HttpInfo.h"
#include "VrMemBlock.h"
#include "VrTask.h"

namespace comm {
namespace http {

// A listener call with the response description (a file download's success, a push stream's
// headers).
template <class Listener>
class HttpResponseNotifyTaskT : public VrTask {
public:
    // The method is chosen at construction, so one template serves differently named listener
    // methods with this signature.
    typedef VrResult (Listener::*Call)(const HttpResponseInfo&);
    HttpResponseNotifyTaskT(const char* name, const std::shared_ptr<Listener>& listener, Call call,
                            const HttpResponseInfo& response)
        : VrTask(name, 0), _listener(listener), _call(call), _response(response) {}
    VrResult execute(VrThread*) override {
        if (_listener) ((*_listener).*_call)(_response);
        return VrResult(VrError::eNoError);
    }

private:
    std::shared_ptr<Listener> _listener;
    Call _call;
    HttpResponseInfo _response;
};

// Reports a refused response with its body. The body block is shared with whoever made the task,
// not copied, so it must not be changed while the task is waiting or running.
template <class Listener>
class HttpRefusedNotifyTaskT : public VrTask {
public:
    HttpRefusedNotifyTaskT(const char* name, const std::shared_ptr<Listener>& listener,
                           const HttpResponseInfo& response, const std::shared_ptr<VrMemBlock>& body)
        : VrTask(name, 0), _listener(listener), _response(response), _body(body) {}
    VrResult execute(VrThread*) override {
        if (!_listener) return VrResult(VrError::eNoError);
        if (_body) {
            _listener->handleRefused(_response, *_body);
        } else {
            // The listener takes a block by reference, so a missing body is presented as an empty
            // one.
            VrMemBlock empty;
            _listener->handleRefused(_response, empty);
        }
        return VrResult(VrError::eNoError);
    }

private:
    std::shared_ptr<Listener> _listener;
    HttpResponseInfo _response;
    std::shared_ptr<VrMemBlock> _body;
};

// The result is stored by value, so the task can run after the failing call has returned.
template <class Listener>
class HttpFailureNotifyTaskT : public VrTask {
public:
    HttpFailureNotifyTaskT(const char* name, const std::shared_ptr<Listener>& listener, const VrResult& result)
        : VrTask(name, 0), _listener(listener), _result(result) {}
    VrResult execute(VrThread*) override {
        if (_listener) _listener->handleFailure(_result);
        return VrResult(VrError::eNoError);
    }

private:
    std::shared_ptr<Listener> _listener;
    VrResult _result;
};

}  // namespace http
}  // namespace comm
