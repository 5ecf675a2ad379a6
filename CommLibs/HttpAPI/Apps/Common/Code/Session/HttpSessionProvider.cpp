/*
 * Builds the objects an HTTP client starts from: sessions, request bodies and I/O provider
 * factories looked up by scheme. A new session is started first and only then wrapped in an
 * HttpSessionExternal, the type parseUriAsync later casts back to in order to reach the session.
 * File and caller-supplied bodies run from a reader through a buffering retriever into an
 * uploader, while a memory body feeds its block reader to the uploader directly. The scheme
 * registry is the one piece of shared state and takes no lock here, so registration has to be
 * finished before lookups run on other threads.
 */
#include "HttpSessionProvider.h"

#include <map>
#include <new>

#include "HttpBodies.h"
#include "HttpSession.h"
#include "HttpUriParser.h"
#include "JAsyncBlockReader.h"
#include "JAsyncBufferFile.h"
#include "JAsyncBufferedStreamRetriever.h"

namespace comm {
namespace http {

namespace {
typedef std::map<VrString, IHttpIoProviderFactoryPtr> Registry;

// The map is built on the first call, so a factory may be registered from another file's static
// initialiser without depending on the order in which files are initialised.
Registry& registry() {
    static Registry s_registry;
    return s_registry;
}

// A request body goes out in blocks of this size: each is one pass of the sending stage, one
// send and a few full TLS records, so 4 KiB blocks cost a system call and a short record per
// 4 KiB. Eight of them bound the body's memory at 512 KiB.
const size_t kBlockSize = 64 * 1024;
const vruint32 kRetrieverBuffers = 8;

// File and line are parameters so that the result names the place of the failed allocation instead
// of this helper.
VrResult noMemory(const char* file, vrint32 line) { return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL); }

// Shared by both create methods. schedulerId is ignored when ownScheduler is true, and out is
// written only after the session has started, so a failed start leaves the caller's pointer as it
// was.
VrResult makeSession(vruint32 inetSessionId, bool ownScheduler, vrint32 schedulerId, IHttpSessionOpaquePtr& out) {
    HttpSessionPtr session;
    try {
        session = std::make_shared<HttpSession>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    VrResult r = ownScheduler ? session->init(inetSessionId) : session->initOnScheduler(inetSessionId, schedulerId);
    if (r.isError()) {
        // A session that made its scheduler and did not start would leave that thread running:
        // end it. A lent scheduler stays its owner's, and may be too busy to wait for.
        if (ownScheduler) session->shutdown();
        return VR_RESULT_WRAP(r);
    }
    try {
        out = std::make_shared<HttpSessionExternal>(session);
    } catch (const std::bad_alloc&) {
        // The session is already running and no caller holds a handle to it, so it is ended here,
        // on a lent scheduler too.
        session->shutdown();
        return noMemory(__FILE__, __LINE__);
    }
    return VrResult(VrError::eNoError);
}

// Chains source to retriever to uploader. Both objects are allocated before initialize, so running
// out of memory returns before the source has been handed to anything. out is set last and stays
// unchanged on failure.
VrResult retrieverUpload(const std::shared_ptr<sockets::jscheduler::IAsyncBufferReader>& source, IHttpBodyUploadPtr& out) {
    std::shared_ptr<sockets::jscheduler::JAsyncBufferedStreamRetriever> retriever;
    std::shared_ptr<HttpMessageUploader> upload;
    try {
        retriever = std::make_shared<sockets::jscheduler::JAsyncBufferedStreamRetriever>();
        upload = std::make_shared<HttpMessageUploader>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    VrResult r = retriever->initialize(source, kRetrieverBuffers, kBlockSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    upload->setSourceReader(retriever);
    out = upload;
    return VrResult(VrError::eNoError);
}
}  // namespace

// An empty factory is stored like any other; getIoProviderFactory then reports success and hands
// out an empty pointer.
void HttpSessionProvider::registerIoProviderFactory(const VrString& scheme, const IHttpIoProviderFactoryPtr& factory) {
    registry()[scheme] = factory;
}

VrResult HttpSessionProvider::getSharedInstance(IHttpSessionProviderPtr& out) {
    out.reset();
    return VrResult(VrError::eNoError);
}

VrResult HttpSessionProvider::createSession(vruint32 inetSessionId, IHttpSessionOpaquePtr& out) {
    return makeSession(inetSessionId, true, 0, out);
}

VrResult HttpSessionProvider::createSessionOnScheduler(vruint32 inetSessionId, vrint32 schedulerId,
                                                       IHttpSessionOpaquePtr& out) {
    return makeSession(inetSessionId, false, schedulerId, out);
}

// parseAbsoluteUri yields exactly "http" or "https" as scheme, so a factory meant for its results
// must be registered under one of those spellings.
VrResult HttpSessionProvider::getIoProviderFactory(const VrString& scheme, IHttpIoProviderFactoryPtr& out) {
    Registry::const_iterator found = registry().find(scheme);
    if (found == registry().end()) return VrResult(VrError::eNotFound);
    out = found->second;
    return VrResult(VrError::eNoError);
}

// The qualified name is needed: inside the class a plain parseAbsoluteUri would find this method
// first and call itself without end.
VrResult HttpSessionProvider::parseAbsoluteUri(const VrString& uri, VrString& scheme, VrString& hostAndPort,
                                               HttpServerAddressLists& servers, VrString& path) {
    return comm::http::parseAbsoluteUri(uri, scheme, hostAndPort, servers, path);
}

VrResult HttpSessionProvider::parseUriAsync(const IHttpSessionOpaquePtr& session, const VrString& uri,
                                            const IHttpUriParseListenerPtr& listener) {
    // dynamic_cast of a null pointer gives null, so an empty session and another implementation of
    // the interface both end in the same bad-parameter result.
    HttpSessionExternal* external = dynamic_cast<HttpSessionExternal*>(session.get());
    if (external == NULL) return VrResult(VrError::eBadParameter, "Not a session of this library");
    return external->getSession()->parseUri(uri, listener);
}

// The uploader is handed out without a source reader, unlike the other body methods, which set one
// before returning.
VrResult HttpSessionProvider::createMessageUploader(IHttpBodyUploadPtr& out) {
    try {
        out = std::make_shared<HttpMessageUploader>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    return VrResult(VrError::eNoError);
}

// The block reader is the uploader's source itself, with no retriever and none of its eight
// buffers in between. The blocks have the same 64 KiB size as those of the other bodies.
VrResult HttpSessionProvider::createMemoryBody(const VrMemBlock& data, IHttpBodyUploadPtr& out) {
    std::shared_ptr<HttpMessageUploader> upload;
    std::shared_ptr<sockets::jscheduler::JAsyncBlockReader> reader;
    try {
        upload = std::make_shared<HttpMessageUploader>();
        reader = std::make_shared<sockets::jscheduler::JAsyncBlockReader>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    VrResult r = reader->setData(data, kBlockSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    upload->setSourceReader(reader);
    out = upload;
    return VrResult(VrError::eNoError);
}

VrResult HttpSessionProvider::createFileBody(const VrString& path, IHttpBodyUploadPtr& out) {
    std::shared_ptr<sockets::jscheduler::JAsyncBufferFileReader> file;
    try {
        file = std::make_shared<sockets::jscheduler::JAsyncBufferFileReader>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    // The file is opened here, so a path that cannot be opened fails this call and not the later
    // sending, and no retriever or uploader has been made yet.
    VrResult r = file->open(path);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return retrieverUpload(file, out);
}

// HttpBodyReader adapts the caller's reader to the buffer reader interface that the retriever
// pulls from. An empty reader is refused before anything is allocated.
VrResult HttpSessionProvider::createReaderBody(const IHttpBodyReaderPtr& reader, IHttpBodyUploadPtr& out) {
    if (!reader) return VrResult(VrError::eBadParameter, "No body reader");
    std::shared_ptr<HttpBodyReader> adapter;
    try {
        adapter = std::make_shared<HttpBodyReader>(reader);
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    return retrieverUpload(adapter, out);
}

VrResult HttpSessionProvider::createBodyComposer(std::shared_ptr<IHttpBodyComposer>& out) {
    std::shared_ptr<HttpBodyComposer> composer;
    try {
        composer = std::make_shared<HttpBodyComposer>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    // The composer is handed out only once initialize has succeeded, so the caller never receives
    // a half-prepared one.
    VrResult r = composer->initialize();
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = composer;
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
