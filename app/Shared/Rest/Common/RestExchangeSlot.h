#pragma once
// Where a REST call keeps the handle of its exchange in flight, shared with the exchange's
// listener: the answer lets the handle go on the thread that delivers it, while the library
// still holds its request, so the request never ends inside a later call under another
// request's lock; a cancel finds no handle once the answer has come.
#include "IHttpExchange.h"
#include "VrMutex.h"

class RestExchangeSlot {
public:
    RestExchangeSlot() : _mutex("Thread Mutex"), _answered(false), _cancelled(false) {}
    RestExchangeSlot(const RestExchangeSlot&) = delete;
    RestExchangeSlot& operator=(const RestExchangeSlot&) = delete;

    // Keeps the handle unless the answer came first; false when the call was cancelled first
    // (the caller then cancels the exchange itself). Whatever is not kept is let go by the
    // caller, outside this lock.
    bool hold(const comm::http::IHttpExchangePtr& exchange) {
        VrScopedLock lock(_mutex);
        if (_cancelled) return false;
        if (!_answered) _exchange = exchange;
        return true;
    }
    // The answer came: the handle goes.
    void answered() {
        comm::http::IHttpExchangePtr handle;
        {
            VrScopedLock lock(_mutex);
            _answered = true;
            handle.swap(_exchange);
        }
    }
    // The call is cancelled: the handle to cancel, empty once answered.
    comm::http::IHttpExchangePtr cancel() {
        comm::http::IHttpExchangePtr handle;
        VrScopedLock lock(_mutex);
        _cancelled = true;
        handle.swap(_exchange);
        return handle;
    }

private:
    VrMutex _mutex;
    bool _answered;
    bool _cancelled;
    comm::http::IHttpExchangePtr _exchange;
};
