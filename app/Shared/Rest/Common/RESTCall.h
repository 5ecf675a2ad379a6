#pragma once
// One REST request of the application: its method, its header list (starting with the
// application's own "User-Agent"), a URL, a body (text, file or reader) and a time-out, sent
// through a client session of the HTTP library. The first send makes the call's own HTTP session
// through the two providers published in the services manager; the session lives until the
// call is destroyed.
//
// The answer comes back on the library's notify thread: to an IRestCallback through a
// RestCallbackAdapter, or to a RestProgress a thread waits on.
#include <memory>

#include "HttpInfo.h"
#include "IHttpBodyReader.h"
#include "IHttpClientSession.h"
#include "IHttpExchange.h"
#include "IHttpSessionProvider.h"
#include "IRestCallProgress.h"
#include "IRestCallback.h"
#include "RestCallbackAdapter.h"
#include "RestProgress.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrString.h"

class RESTCall : private VrNoncopyable {
public:
    // Method codes of the request record: 1 POST, 2 PUT.
    explicit RESTCall(vruint32 methodCode);
    // Cancels what is in flight, then lets the client session go, which shuts its HTTP session
    // down.
    virtual ~RESTCall();

    // Replaces the entry of exactly that name (case counts) in place, else appends one.
    void addHeader(const VrString& name, const VrString& value);
    const comm::http::HttpHeaderList& getHeaders() const { return _headers; }
    vruint32 getMethodCode() const { return _methodCode; }

    // The answer is kept by the progress handed out, for a thread to wait on.
    virtual VrResult send(const VrString& url, vruint32 timeoutMs, std::shared_ptr<IRestCallProgress>& progress);
    virtual VrResult send(const VrString& url, const VrString& body, vruint32 timeoutMs,
                          std::shared_ptr<IRestCallProgress>& progress);
    // The answer goes to the callback, which is held weakly. A failed send is returned and also
    // reported to the callback's onFailure.
    virtual VrResult send(const VrString& url, vruint32 timeoutMs, const std::shared_ptr<IRestCallback>& callback);
    virtual VrResult send(const VrString& url, const VrString& body, vruint32 timeoutMs,
                          const std::shared_ptr<IRestCallback>& callback);
    // A file's bytes, read in chunks of 4,096 bytes; as sendReader.
    virtual VrResult sendFile(const VrString& url, const VrString& path, vruint32 timeoutMs,
                              const std::shared_ptr<IRestCallback>& callback);
    // The reader's bytes as the body. Always 2000: a failed send reaches the callback only.
    virtual VrResult sendReader(const VrString& url, const comm::http::IHttpBodyReaderPtr& reader, vruint32 timeoutMs,
                                const std::shared_ptr<IRestCallback>& callback);
    virtual VrResult sendFile(const VrString& url, const VrString& path, vruint32 timeoutMs,
                              std::shared_ptr<IRestCallProgress>& progress);
    virtual VrResult sendReader(const VrString& url, const comm::http::IHttpBodyReaderPtr& reader, vruint32 timeoutMs,
                                std::shared_ptr<IRestCallProgress>& progress);
    // Stops the body reader and the exchange in flight; no answer follows, and the call sends
    // nothing more (2028). 2000, or the exchange's failure wrapped.
    virtual VrResult cancel();
    // The providers the application published in the services manager.
    virtual VrResult getSessionProvider(std::shared_ptr<comm::http::IHttpSessionProvider>& out);
    virtual VrResult getClientSessionProvider(std::shared_ptr<comm::httpclient::IHttpClientSessionProvider>& out);
    virtual std::shared_ptr<RestProgress> createProgress(vruint32 timeoutMs);

private:
    VrResult makeClientSession();
    VrResult sendRequest(const VrString& url, const VrString& body, vruint32 timeoutMs,
                         const comm::http::IHttpExchangeListenerPtr& listener,
                         const comm::http::IHttpBodyReaderPtr& reader, const std::shared_ptr<RestExchangeSlot>& slot);
    // A new slot for the next exchange, kept as the one in flight.
    std::shared_ptr<RestExchangeSlot> newSlot();
    void setBodyReader(const comm::http::IHttpBodyReaderPtr& reader);

    // Guards the fields below against a cancel from another thread; never held while the
    // library or a reader is called.
    VrMutex _mutex;
    bool _sessionReady;
    comm::httpclient::IHttpClientSessionPtr _clientSession;
    vruint32 _methodCode;
    comm::http::HttpHeaderList _headers;
    // The exchange in flight, held in a slot its listener empties when the answer comes.
    std::shared_ptr<RestExchangeSlot> _exchange;
    std::shared_ptr<RestCallbackAdapter> _adapter;
    comm::http::IHttpBodyReaderPtr _bodyReader;
    // Set by cancel for good: a send under way stops what it started and later sends are refused,
    // so nothing goes out once a call has been cancelled.
    bool _cancelled;
};
