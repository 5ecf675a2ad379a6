// A service's answer (status and body) through the REST callback adapter into a two-step
// transfer chain, whose second step takes "uploadUrl" from the answer and reads its host and
// its text for the log, as the archive upload does. Whatever the answer, the chain reports
// exactly one result, and the logged URL holds no query.
//
// The same answer then goes to the file upload itself, over a client session that keeps each
// exchange asked of it instead of sending it: the upload-URL request's answer decides whether
// the archive upload is asked for, with the upload URL's host as its request host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CPluginApplication.h"
#include "CServicesManager.h"
#include "CommandLine.h"
#include "FileTransferOpChain.h"
#include "FileUpload.h"
#include "HttpServiceIds.h"
#include "RestCallbackAdapter.h"
#include "RestUrl.h"
#include "VrLog.h"

namespace {

// Second step of the chain: prepare keeps the answer it is given, launch takes the URL from it and
// getUrl hands that URL out. Nothing is sent, so a successful launch just leaves the step waiting
// for the answer the harness delivers by hand.
class UploadStep : public RestCallLauncher {
public:
    explicit UploadStep(const std::weak_ptr<IRestCallback>& chain) : RestCallLauncher(chain) {}
    void prepare(const VrJsonValue& input) override { _input = input; }
    VrResult launch() override {
        VrJsonValue member;
        VrString url;
        // The string is read only when the lookup worked, and an error from either call fails the
        // launch before _url is set. Answers without a usable "uploadUrl" end here.
        VrResult r = _input.getMember("uploadUrl", member);
        if (r.isSuccess()) r = member.getString(url);
        if (r.isError()) return VR_RESULT_WRAP(r);
        _url = url;
        VrString host = restUrlHost(url);
        VrString logged = restUrlForLog(url);
        // The log form may hold neither a query nor a fragment, and the host, being a piece of the
        // URL, cannot be longer than it.
        if (logged.findFirstOf("?#") != VrString::npos) abort();
        if (host.length() > url.length()) abort();
        (void)checkServiceBaseAddress(url);
        return VrResult(VrError::eNoError);
    }
    void getUrl(VrString& out) override { out = _url; }

private:
    VrJsonValue _input;
    VrString _url;
};

// Ignores its input and launches without sending anything, so the fuzzed answer passed to the
// adapter stands as this step's answer.
class FirstStep : public RestCallLauncher {
public:
    explicit FirstStep(const std::weak_ptr<IRestCallback>& chain) : RestCallLauncher(chain) {}
    void prepare(const VrJsonValue&) override {}
    VrResult launch() override { return VrResult(VrError::eNoError); }
    void getUrl(VrString& out) override { out = "https://localhost/endpoint?url"; }
};

// Makes its steps in build and not in a constructor, because shared_from_this needs a shared_ptr
// that already owns the object. The steps are handed a weak_ptr, which by itself does not keep the
// chain alive.
class Chain : public FileTransferOpChain {
public:
    void build() {
        queueOperation(std::make_shared<FirstStep>(shared_from_this()));
        queueOperation(std::make_shared<UploadStep>(shared_from_this()));
    }
    void getOutput(const VrJsonValue&, VrString& output) override { output = ""; }
    vruint8 getProgress() override { return 0; }
};

// Success and failure raise the same count, since the rule under test is one result per run,
// whichever it is.
class Counter : public IFileTransferOpCallback {
public:
    void onComplete(const VrString&) override { ++results; }
    void onFailure(const VrResult&) override { ++results; }
    int results = 0;
};

// The exchanges asked of the client session, in order.
struct Asked {
    comm::http::HttpRequestInfo request;
    comm::http::IHttpExchangeListenerPtr listener;
};
// Shared by the client session, which appends, and throughTheFileUpload, which clears it for each
// input and reads it by position: 0 is the upload-URL request and 1 the archive upload.
std::vector<Asked>& asked() {
    static std::vector<Asked> list;
    return list;
}

// Stands for an exchange in progress. Cancelling does nothing to it; answers come only from calls
// on the listener kept in asked().
class HeldExchange : public comm::http::IHttpExchange {
public:
    VrResult cancel() override { return VrResult(VrError::eNoError); }
};

// Accepts each setting and does nothing with it. getCookies answers success with the output string
// untouched, so the caller goes on with what it passed in.
class KeepingSession : public comm::http::IHttpSessionOpaque {
public:
    VrResult setIdleTimeout(vruint32) override { return VrResult(VrError::eNoError); }
    VrResult getIdleTimeout(vruint32& seconds) override {
        seconds = 0;
        return VrResult(VrError::eNoError);
    }
    VrResult enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr&, vruint32, vruint32,
                                       vruint32) override {
        return VrResult(VrError::eNoError);
    }
    VrResult getCookies(const VrString&, const VrString&, bool, bool, VrString&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult shutdown() override { return VrResult(VrError::eNoError); }
};

// Records exchanges through createExchange alone. Body creation succeeds with the caller's pointer
// left as it was, and the composer and both download calls answer eNotImplemented.
class KeepingClientSession : public comm::httpclient::IHttpClientSession {
public:
    VrResult createMessageUploader(comm::http::IHttpBodyUploadPtr&) override { return VrResult(VrError::eNoError); }
    VrResult createMemoryBody(const VrMemBlock&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult createFileBody(const VrString&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult createReaderBody(const comm::http::IHttpBodyReaderPtr&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult createBodyComposer(std::shared_ptr<comm::http::IHttpBodyComposer>&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createExchange(const comm::http::HttpRequestInfo& request, const comm::http::IHttpBodyUploadPtr&, vruint32,
                            bool, bool, const comm::httpclient::IHttpRedirectHandlerPtr&,
                            const comm::http::IHttpExchangeListenerPtr& listener,
                            comm::http::IHttpExchangePtr& out) override {
        // Nothing is answered during the call: request and listener are copied into the list, and
        // the caller gets its exchange back before the harness delivers an answer.
        asked().push_back(Asked{request, listener});
        out = std::make_shared<HeldExchange>();
        return VrResult(VrError::eNoError);
    }
    VrResult createFileDownload(const comm::http::HttpRequestInfo&, const comm::http::IHttpBodyUploadPtr&, vruint32,
                                bool, bool, const VrString&, const comm::httpclient::IHttpRedirectHandlerPtr&,
                                const comm::http::IHttpFileDownloadListenerPtr&,
                                comm::http::IHttpFileDownloadPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createPushStreamDownload(const comm::http::HttpRequestInfo&, const comm::http::IHttpBodyUploadPtr&,
                                      vruint32, bool, bool, const comm::httpclient::IHttpRedirectHandlerPtr&,
                                      const comm::http::IHttpPushStreamDownloadListenerPtr&,
                                      comm::http::IHttpPushStreamDownloadPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult getCookies(const VrString&, const VrString&, bool, bool, VrString&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult shutdown() override { return VrResult(VrError::eNoError); }
};

// Only the two session creators give something out. getSharedInstance answers success without
// setting its pointer, and the remaining calls report eNotFound or eNotImplemented.
class KeepingSessionProvider : public comm::http::IHttpSessionProvider {
public:
    VrResult getSharedInstance(comm::http::IHttpSessionProviderPtr&) override { return VrResult(VrError::eNoError); }
    VrResult createSession(vruint32, comm::http::IHttpSessionOpaquePtr& out) override {
        out = std::make_shared<KeepingSession>();
        return VrResult(VrError::eNoError);
    }
    VrResult createSessionOnScheduler(vruint32, vrint32, comm::http::IHttpSessionOpaquePtr& out) override {
        return createSession(0, out);
    }
    VrResult getIoProviderFactory(const VrString&, comm::http::IHttpIoProviderFactoryPtr&) override {
        return VrResult(VrError::eNotFound);
    }
    VrResult parseAbsoluteUri(const VrString&, VrString&, VrString&, comm::http::HttpServerAddressLists&,
                              VrString&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult parseUriAsync(const comm::http::IHttpSessionOpaquePtr&, const VrString&,
                           const comm::http::IHttpUriParseListenerPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createMessageUploader(comm::http::IHttpBodyUploadPtr&) override { return VrResult(VrError::eNotImplemented); }
    VrResult createMemoryBody(const VrMemBlock&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createFileBody(const VrString&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createReaderBody(const comm::http::IHttpBodyReaderPtr&, comm::http::IHttpBodyUploadPtr&) override {
        return VrResult(VrError::eNotImplemented);
    }
    VrResult createBodyComposer(std::shared_ptr<comm::http::IHttpBodyComposer>&) override {
        return VrResult(VrError::eNotImplemented);
    }
};

class KeepingClientSessionProvider : public comm::httpclient::IHttpClientSessionProvider {
public:
    VrResult createSession(const comm::http::IHttpSessionOpaquePtr&, bool,
                           comm::httpclient::IHttpClientSessionPtr& out) override {
        out = std::make_shared<KeepingClientSession>();
        return VrResult(VrError::eNoError);
    }
    VrResult getSharedInstance(comm::httpclient::IHttpClientSessionProviderPtr&) override {
        return VrResult(VrError::eNoError);
    }
};

// The plugin application with the two keeping providers published, for the whole run.
bool publishKeepingProviders() {
    storeCommandLine(0, NULL);
    // Held by a static pointer and not deleted, so the application stays in place for all later
    // inputs.
    static CPluginApplication* app = new CPluginApplication();
    static auto sessions = std::make_shared<KeepingSessionProvider>();
    static auto clients = std::make_shared<KeepingClientSessionProvider>();
    // The registrant goes in before loadPlugins, and only after loading is the services manager
    // looked up by name; the two registrations need its interface. An error on the way makes the
    // function return false, which its caller turns into an abort.
    if (app->addPluginRegistrant(createServicesManagerRegistrant()).isError()) return false;
    if (app->loadPlugins().isError()) return false;
    std::shared_ptr<IPlugin> plugin;
    if (getPluginByName(kServicesManagerName, plugin).isError() || !plugin) return false;
    static std::shared_ptr<IServicesManager> manager;
    if (getInterface<IServicesManager>(plugin, manager).isError()) return false;
    return manager->registerService(ServiceIdOf<comm::http::IHttpSessionProvider>::get(),
                                    std::shared_ptr<comm::http::IHttpSessionProvider>(sessions))
               .isSuccess() &&
           manager->registerService(ServiceIdOf<comm::httpclient::IHttpClientSessionProvider>::get(),
                                    std::shared_ptr<comm::httpclient::IHttpClientSessionProvider>(clients))
               .isSuccess();
}

// Plays the network for one upload: start must ask for one exchange, the fuzzed answer is handed
// to its listener, and a second exchange, if asked for, is answered with 201. Because the
// listeners are called directly, the effects are checked as soon as each call returns.
void throughTheFileUpload(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) {
    static const bool published = publishKeepingProviders();
    if (!published) abort();
    // Entries of the preceding input would shift the positions and the counts checked below.
    asked().clear();
    std::shared_ptr<FileUpload> upload =
        FileUploadFactory().createFileUpload("https://localhost:8443", "/fileupload/tenants/yem/public/path/endpoint-legacy");
    auto counter = std::make_shared<Counter>();
    VrJsonValue input(VrJsonValue::kEmptyObject);
    input.setMember("path", "/nonexistent/folder/c.zip");
    upload->start(input, counter);
    if (asked().size() != 1 || asked()[0].request.method != 1 || !(asked()[0].request.host == "localhost")) abort();
    asked()[0].listener->handleSuccess(response, body);
    // A single entry means the answer led to no archive upload; the upload must then have reported
    // its result already, which the check after this block confirms.
    if (asked().size() == 2) {
        // The archive upload: a PUT to the upload URL, with that URL's host.
        const Asked& put = asked()[1];
        if (put.request.method != 2 || !(put.request.host == restUrlHost(put.request.uri))) abort();
        if (counter->results != 0) abort();
        comm::http::HttpResponseInfo done;
        done.status = 201;
        put.listener->handleSuccess(done, VrMemBlock());
    }
    if (asked().size() > 2 || counter->results != 1) abort();
    // Answers after the end change nothing.
    asked()[0].listener->handleFailure(VrResult(VrError::eTimeout));
    upload->cancel();
    if (counter->results != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (vrLogSetDebugEnabled(false), true);
    (void)quiet;
    // Two bytes are needed for the status; an input of exactly two gives an empty body.
    if (size < 2) return 0;
    comm::http::HttpResponseInfo response;
    // Maps the two bytes, high one first, to a status from 100 to 599: bytes 1 and 144 make 400,
    // so the status is 500, and bytes 0 and 100 give 200.
    response.status = 100 + (static_cast<vruint32>(data[0]) << 8 | data[1]) % 500;
    const VrMemBlock body(data + 2, size - 2);

    auto chain = std::make_shared<Chain>();
    // Must come after make_shared, for shared_from_this, and before start, so that the steps are
    // queued by then.
    chain->build();
    auto counter = std::make_shared<Counter>();
    chain->start(VrJsonValue(VrJsonValue::kEmptyObject), counter);
    RestCallbackAdapter adapter(chain);
    adapter.handleSuccess(response, body);
    // The upload's own answer: success when the step launched, dropped when the chain ended.
    comm::http::HttpResponseInfo done;
    done.status = 201;
    adapter.handleSuccess(done, VrMemBlock());
    if (counter->results != 1) abort();

    throughTheFileUpload(response, body);
    return 0;
}
