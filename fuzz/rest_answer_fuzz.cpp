// A service's answer (status and body) through the REST callback adapter into a two-step
// transfer chain, whose second step takes "uploadUrl" from the answer and reads its host and
// its text for the log, as the archive upload does. Whatever the answer, the chain reports
// exactly one result, and the logged URL holds no query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FileTransferOpChain.h"
#include "RestCallbackAdapter.h"
#include "RestUrl.h"
#include "VrLog.h"

namespace {

class UploadStep : public RestCallLauncher {
public:
    explicit UploadStep(const std::weak_ptr<IRestCallback>& chain) : RestCallLauncher(chain) {}
    void prepare(const VrJsonValue& input) override { _input = input; }
    VrResult launch() override {
        VrJsonValue member;
        VrString url;
        VrResult r = _input.getMember("uploadUrl", member);
        if (r.isSuccess()) r = member.getString(url);
        if (r.isError()) return VR_RESULT_WRAP(r);
        _url = url;
        VrString host = restUrlHost(url);
        VrString logged = restUrlForLog(url);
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

class FirstStep : public RestCallLauncher {
public:
    explicit FirstStep(const std::weak_ptr<IRestCallback>& chain) : RestCallLauncher(chain) {}
    void prepare(const VrJsonValue&) override {}
    VrResult launch() override { return VrResult(VrError::eNoError); }
    void getUrl(VrString& out) override { out = "https://localhost/endpoint?url"; }
};

class Chain : public FileTransferOpChain {
public:
    void build() {
        queueOperation(std::make_shared<FirstStep>(shared_from_this()));
        queueOperation(std::make_shared<UploadStep>(shared_from_this()));
    }
    void getOutput(const VrJsonValue&, VrString& output) override { output = ""; }
    vruint8 getProgress() override { return 0; }
};

class Counter : public IFileTransferOpCallback {
public:
    void onComplete(const VrString&) override { ++results; }
    void onFailure(const VrResult&) override { ++results; }
    int results = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (vrLogSetDebugEnabled(false), true);
    (void)quiet;
    if (size < 2) return 0;
    comm::http::HttpResponseInfo response;
    response.status = 100 + (static_cast<vruint32>(data[0]) << 8 | data[1]) % 500;
    const VrMemBlock body(data + 2, size - 2);

    auto chain = std::make_shared<Chain>();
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
    return 0;
}
