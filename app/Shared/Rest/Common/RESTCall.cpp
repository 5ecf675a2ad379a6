/*
 * Sends HTTP requests over a client session made on the first send, and lets another thread cancel
 * the latest one. Each send stores a fresh slot, and sendRequest puts the running exchange into
 * it; cancel() takes the slot and the body reader out of the object and stops both. The answer
 * goes to a callback through an adapter, or to a progress object the caller waits on. _mutex
 * guards the session, slot, reader, adapter and cancelled flag, and is released before calls into
 * the HTTP library.
 */
#include "RESTCall.h"

#include <ctype.h>

#include <string>

#include "CServicesManager.h"
#include "HttpServiceIds.h"
#include "ICancellableFileBodyReader.h"
#include "RestUrl.h"
#include "ZelFileBodyReader.h"

namespace {
// One chunk fills one block of the HTTP library's body (64 KiB): smaller chunks cost a send and a
// short TLS record each; a larger one would not fit its block.
const vruint32 kFileChunkSize = 64 * 1024;

// The scheme of a URL in lower case ("" when it names none).
std::string schemeOf(const VrString& url) {
    std::string text(url.c_str());
    const size_t colon = text.find("://");
    if (colon == std::string::npos) return std::string();
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// A body read from a reader (a file) goes whole wherever it is redirected, or the redirect is not
// followed and its status fails the call: a 302 or 303 would turn it into a GET whose answer says
// nothing of the body. The scheme stays (an https upload never goes out over http).
class BodyKeepingRedirects : public comm::httpclient::IHttpRedirectHandler {
public:
    explicit BodyKeepingRedirects(const VrString& url) : _scheme(schemeOf(url)) {}
    VrResult approveRedirect(vruint32 status, const VrString& location) override {
        // Of the redirects, 301, 307 and 308 can pass; any other status is refused.
        if (status != 301 && status != 307 && status != 308) return VrResult(VrStatus::eNo);
        if (_scheme.empty() || schemeOf(location) != _scheme) return VrResult(VrStatus::eNo);
        return VrResult(VrStatus::eYes);
    }

private:
    std::string _scheme;
};
}  // namespace

RESTCall::RESTCall(vruint32 methodCode)
    : _mutex("Thread Mutex"), _sessionReady(false), _methodCode(methodCode), _cancelled(false) {
    addHeader("User-Agent", "Quorvane/8.36.2.10982 (MacOSX)");
}

// Cancels first, so a running exchange is told to stop before its session goes. The members are
// then swapped into locals under the lock; this reference to the adapter is dropped last, after
// session.reset() has returned.
RESTCall::~RESTCall() {
    (void)cancel();
    comm::httpclient::IHttpClientSessionPtr session;
    std::shared_ptr<RestCallbackAdapter> adapter;
    {
        VrScopedLock hold(_mutex);
        session.swap(_clientSession);
        adapter.swap(_adapter);
        _sessionReady = false;
    }
    // Released here, outside the lock: the client session's end shuts its HTTP session down and
    // waits for that session's scheduler.
    session.reset();
}

void RESTCall::addHeader(const VrString& name, const VrString& value) {
    for (auto& header : _headers) {
        // A name already present is overwritten where it stands, so the list keeps one entry per
        // name and its order. A later User-Agent therefore replaces the one set by the
        // constructor.
        if (header.first == name) {
            header.first = name;
            header.second = value;
            return;
        }
    }
    _headers.push_back(std::make_pair(name, value));
}

VrResult RESTCall::getSessionProvider(std::shared_ptr<comm::http::IHttpSessionProvider>& out) {
    VrResult r = ServicesManagerProvider<comm::http::IHttpSessionProvider>::getService(out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult RESTCall::getClientSessionProvider(std::shared_ptr<comm::httpclient::IHttpClientSessionProvider>& out) {
    VrResult r = ServicesManagerProvider<comm::httpclient::IHttpClientSessionProvider>::getService(out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

std::shared_ptr<RestProgress> RESTCall::createProgress(vruint32 timeoutMs) {
    return std::make_shared<RestProgress>(timeoutMs);
}

// Everything is built in locals and published under the lock at the end, session and flag
// together. A failure on the way leaves _sessionReady false, so the next send tries again.
VrResult RESTCall::makeClientSession() {
    std::shared_ptr<comm::http::IHttpSessionProvider> sessions;
    VrResult r = getSessionProvider(sessions);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<comm::httpclient::IHttpClientSessionProvider> clientSessions;
    r = getClientSessionProvider(clientSessions);
    if (r.isError()) return VR_RESULT_WRAP(r);
    comm::http::IHttpSessionOpaquePtr session;
    r = sessions->createSession(0, session);
    if (r.isError()) return VR_RESULT_WRAP(r);
    comm::httpclient::IHttpClientSessionPtr client;
    r = clientSessions->createSession(session, true, client);
    if (r.isError()) return VR_RESULT_WRAP(r);
    VrScopedLock hold(_mutex);
    _clientSession = client;
    _sessionReady = true;
    return VrResult(VrError::eNoError);
}

// The slot exists before its exchange does, which gives a cancel during the send something to
// mark. It replaces the slot of an earlier send, so cancel() reaches the latest one alone.
std::shared_ptr<RestExchangeSlot> RESTCall::newSlot() {
    auto slot = std::make_shared<RestExchangeSlot>();
    VrScopedLock hold(_mutex);
    _exchange = slot;
    return slot;
}

void RESTCall::setBodyReader(const comm::http::IHttpBodyReaderPtr& reader) {
    // Declared outside the locked block so that, if this was the last reference, the old reader is
    // destroyed after the mutex is released.
    comm::http::IHttpBodyReaderPtr earlier;
    {
        VrScopedLock hold(_mutex);
        earlier.swap(_bodyReader);
        _bodyReader = reader;
    }
}

VrResult RESTCall::sendRequest(const VrString& url, const VrString& body, vruint32 timeoutMs,
                               const comm::http::IHttpExchangeListenerPtr& listener,
                               const comm::http::IHttpBodyReaderPtr& reader,
                               const std::shared_ptr<RestExchangeSlot>& slot) {
    bool ready;
    {
        VrScopedLock hold(_mutex);
        ready = _sessionReady;
    }
    if (!ready) {
        // Called without the lock, because makeClientSession() takes _mutex itself.
        VrResult r = makeClientSession();
        if (r.isError()) return r;
    }
    comm::httpclient::IHttpClientSessionPtr session;
    bool cancelled;
    {
        // Session and flag are read under one lock, so they belong to the same moment. A cancel
        // before this point ends the send below; a later one is caught by slot->hold().
        VrScopedLock hold(_mutex);
        session = _clientSession;
        cancelled = _cancelled;
    }
    if (cancelled) return VR_RESULT_WRAP(VrResult(VrError::eUserCanceled, "The REST call was cancelled"));
    if (!session)
        return VR_RESULT_WRAP(VrResult(VrError::eNotInitialized, "Http client session not initialized"));

    comm::http::HttpRequestInfo request;
    request.method = _methodCode;
    request.host = restUrlHost(url);
    request.uri = url;
    // Headers are copied here, so one added after this point reaches later sends only.
    request.headers = _headers;

    comm::http::IHttpBodyUploadPtr upload;
    VrResult r;
    // A reader takes precedence over body and is stored first, so cancel() can stop it even before
    // the exchange exists. Without a reader, "{}" (length 2) becomes a memory body, and an empty
    // string a message without one.
    if (reader) {
        setBodyReader(reader);
        r = session->createReaderBody(reader, upload);
    } else if (body.length() > 0) {
        r = session->createMemoryBody(VrMemBlock(body.c_str(), body.length()), upload);
    } else {
        r = session->createMessageUploader(upload);
    }
    if (r.isError()) return VR_RESULT_WRAP(r);

    comm::httpclient::IHttpRedirectHandlerPtr redirects;
    // Only reader bodies get this handler; for the others redirects stays null.
    if (reader) redirects = std::make_shared<BodyKeepingRedirects>(url);
    comm::http::IHttpExchangePtr exchange;
    r = session->createExchange(request, upload, timeoutMs, false, true, redirects, listener, exchange);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!slot->hold(exchange)) {
        // A cancel came while the exchange was being made: it must not go on unseen.
        (void)exchange->cancel();
        return VR_RESULT_WRAP(VrResult(VrError::eUserCanceled, "The REST call was cancelled while it was sent"));
    }
    return VrResult(VrError::eNoError);
}

VrResult RESTCall::send(const VrString& url, const VrString& body, vruint32 timeoutMs,
                        const std::shared_ptr<IRestCallback>& callback) {
    // Drops the reader of an earlier file send, so that a cancel of this call does not touch it.
    setBodyReader(comm::http::IHttpBodyReaderPtr());
    std::shared_ptr<RestExchangeSlot> slot = newSlot();
    auto adapter = std::make_shared<RestCallbackAdapter>(callback, slot);
    {
        VrScopedLock hold(_mutex);
        _adapter = adapter;
    }
    VrResult r = sendRequest(url, body, timeoutMs, adapter, comm::http::IHttpBodyReaderPtr(), slot);
    // The failure goes to the adapter as well as to the caller, so a caller that handles both sees
    // it twice.
    if (r.isError()) (void)adapter->handleFailure(r);
    return r;
}

VrResult RESTCall::send(const VrString& url, vruint32 timeoutMs, const std::shared_ptr<IRestCallback>& callback) {
    return send(url, VrString(), timeoutMs, callback);
}

// A send that fails is passed to the adapter and the return value is still eNoError, so callers
// learn of it through the callback, unlike with send().
VrResult RESTCall::sendReader(const VrString& url, const comm::http::IHttpBodyReaderPtr& reader, vruint32 timeoutMs,
                              const std::shared_ptr<IRestCallback>& callback) {
    std::shared_ptr<RestExchangeSlot> slot = newSlot();
    auto adapter = std::make_shared<RestCallbackAdapter>(callback, slot);
    {
        VrScopedLock hold(_mutex);
        _adapter = adapter;
    }
    VrResult r = sendRequest(url, VrString(), timeoutMs, adapter, reader, slot);
    if (r.isError()) (void)adapter->handleFailure(r);
    return VrResult(VrError::eNoError);
}

VrResult RESTCall::sendFile(const VrString& url, const VrString& path, vruint32 timeoutMs,
                            const std::shared_ptr<IRestCallback>& callback) {
    // A file of 150,000 bytes makes two full chunks of 65,536 bytes and a last one of 18,928.
    return sendReader(url, std::make_shared<ZelFileBodyReader>(path, kFileChunkSize), timeoutMs, callback);
}

VrResult RESTCall::send(const VrString& url, const VrString& body, vruint32 timeoutMs,
                        std::shared_ptr<IRestCallProgress>& progress) {
    setBodyReader(comm::http::IHttpBodyReaderPtr());
    std::shared_ptr<RestProgress> made = createProgress(timeoutMs);
    // Set before anything can fail, so the caller holds a progress object even when the send
    // returns an error.
    progress = made;
    std::shared_ptr<RestExchangeSlot> slot = newSlot();
    // The progress object gets the slot before the request starts, so it is already in place if
    // the answer comes before sendRequest() returns.
    made->setExchangeSlot(slot);
    VrResult r = sendRequest(url, body, timeoutMs, made, comm::http::IHttpBodyReaderPtr(), slot);
    // The error is handed back by return value alone and the progress object is not told here, so
    // check the result before waiting on it.
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult RESTCall::send(const VrString& url, vruint32 timeoutMs, std::shared_ptr<IRestCallProgress>& progress) {
    return send(url, VrString(), timeoutMs, progress);
}

// Works as the send() above, except that sendRequest() stores the new reader in place of the old
// one.
VrResult RESTCall::sendReader(const VrString& url, const comm::http::IHttpBodyReaderPtr& reader, vruint32 timeoutMs,
                              std::shared_ptr<IRestCallProgress>& progress) {
    std::shared_ptr<RestProgress> made = createProgress(timeoutMs);
    progress = made;
    std::shared_ptr<RestExchangeSlot> slot = newSlot();
    made->setExchangeSlot(slot);
    VrResult r = sendRequest(url, VrString(), timeoutMs, made, reader, slot);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult RESTCall::sendFile(const VrString& url, const VrString& path, vruint32 timeoutMs,
                            std::shared_ptr<IRestCallProgress>& progress) {
    return sendReader(url, std::make_shared<ZelFileBodyReader>(path, kFileChunkSize), timeoutMs, progress);
}

VrResult RESTCall::cancel() {
    comm::http::IHttpBodyReaderPtr reader;
    std::shared_ptr<RestExchangeSlot> slot;
    {
        VrScopedLock hold(_mutex);
        // Set even when nothing is running: a send that has yet to read the flag then fails with
        // eUserCanceled.
        _cancelled = true;
        // Swapping empties the members, so a second cancel() finds neither reader nor slot and
        // returns eNoError.
        reader.swap(_bodyReader);
        slot.swap(_exchange);
    }
    auto cancellable = std::dynamic_pointer_cast<ICancellableFileBodyReader>(reader);
    // The cast gives null for no reader or for one that cannot be cancelled; then only the
    // exchange is stopped. Otherwise the reader stops first, so no further file data is delivered
    // while the exchange is being cancelled.
    if (cancellable) cancellable->cancel();
    // Empty once the answer has come: nothing is left to stop.
    comm::http::IHttpExchangePtr exchange = slot ? slot->cancel() : comm::http::IHttpExchangePtr();
    if (!exchange) return VrResult(VrError::eNoError);
    VrResult r = exchange->cancel();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}
