/*
 * Receives the outcome of one HTTP exchange and passes it on as a call to a REST callback. Both
 * handlers first empty the exchange slot, then try to lock the weak callback, and drop the outcome
 * if its owner is gone. Answers are sorted by status, with JSON bodies parsed on the way; transfer
 * failures go on unparsed.
 */
#include "RestCallbackAdapter.h"

#include "VrJsonParser.h"

VrJsonValue RestCallbackAdapter::parseAnswer(const VrMemBlock& body) {
    VrJsonValue document;
    VrResult r = VrJsonParser::parse(reinterpret_cast<const char*>(body.getData()), body.getSize(), document);
    if (r.isError()) {
        // The body itself stays out of the log: it may carry what the service hands out.
        r.logWarning("%s - response body of %zu bytes is not JSON",
                     "virtual VrResult RestCallbackAdapter::handleSuccess(const comm::http::HttpResponseInfo &, "
                     "const VrMemBlock &)",
                     body.getSize());
        // A fresh value, so nothing the parser may have stored before it failed reaches the
        // callback.
        return VrJsonValue();
    }
    return document;
}

VrResult RestCallbackAdapter::handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) {
    // Done before the callback check, so the handle goes even when nobody is left to tell.
    if (_slot) _slot->answered();
    std::shared_ptr<IRestCallback> callback = _callback.lock();
    if (!callback) return VrResult(VrError::eNoError);
    // A 1xx as the final answer (a 101) is no success.
    if (response.status >= 200 && response.status < 300) {
        if (callback->isJsonResponse())
            callback->onSuccess(response, parseAnswer(body));
        else
            callback->onRawSuccess(response, body);
    } else {
        const VrResult status(vrResultCodeFromHttpStatus(static_cast<vrint32>(response.status)),
                              "HTTP status %u", response.status);
        // Error bodies are parsed whatever isJsonResponse says; an HTML error page gives a warning
        // and an empty value.
        callback->onError(status, parseAnswer(body));
    }
    return VrResult(VrError::eNoError);
}

VrResult RestCallbackAdapter::handleFailure(const VrResult& failure) {
    if (_slot) _slot->answered();
    failure.logError("%s - REST call failure", "virtual VrResult RestCallbackAdapter::handleFailure(const VrResult &)");
    std::shared_ptr<IRestCallback> callback = _callback.lock();
    if (callback) callback->onFailure(failure);
    return VrResult(VrError::eNoError);
}
