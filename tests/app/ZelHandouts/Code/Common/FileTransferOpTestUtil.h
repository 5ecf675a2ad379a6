#pragma once
// Operations and callbacks of the transfer-chain tests: operations that record what the chain
// asks of them and whose answers the test delivers itself, as the REST layer would.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTransferOpChain.h"
#include "VrJsonParser.h"
#include "VrJsonSerializer.h"

namespace vrtest {

inline std::string jsonText(const VrJsonValue& value) {
    VrString text;
    if (VrJsonSerializer::serialize(value, text).isError()) return "<not serializable>";
    return text.c_str();
}

inline VrJsonValue jsonOf(const std::string& text) {
    VrJsonValue value;
    VrJsonParser::parse(text.data(), text.size(), value);
    return value;
}

class TestOperation : public RestCallLauncher {
public:
    TestOperation(const std::weak_ptr<IRestCallback>& chain, const std::string& url)
        : RestCallLauncher(chain), _url(url) {}

    void prepare(const VrJsonValue& input) override {
        std::lock_guard<std::mutex> hold(_mutex);
        _inputs.push_back(jsonText(input));
    }
    VrResult launch() override {
        ++launches;
        if (onLaunch) return onLaunch(*this);
        return VrResult(VrError::eNoError);
    }
    void getUrl(VrString& out) override { out = _url.c_str(); }
    VrResult cancel() override {
        ++cancels;
        return VrResult(VrError::eNoError);
    }

    std::shared_ptr<IRestCallback> chain() { return _chain.lock(); }
    std::vector<std::string> inputs() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _inputs;
    }

    // Runs on launch in place of a request; its answer is launch's.
    std::function<VrResult(TestOperation&)> onLaunch;
    std::atomic<int> launches{0};
    std::atomic<int> cancels{0};

private:
    std::string _url;
    std::mutex _mutex;
    std::vector<std::string> _inputs;
};

// A chain of the operations the test queues, with the output "done:" + the last answer.
class TestChain : public FileTransferOpChain {
public:
    void add(const std::shared_ptr<RestCallLauncher>& operation) { queueOperation(operation); }
    void getOutput(const VrJsonValue& lastAnswer, VrString& output) override {
        output = ("done:" + jsonText(lastAnswer)).c_str();
    }
    vruint8 getProgress() override { return 0; }
};

// Counts every result it hears.
class RecordingCallback : public IFileTransferOpCallback {
public:
    void onComplete(const VrString& output) override {
        std::lock_guard<std::mutex> hold(mutex);
        outputs.push_back(output.c_str());
    }
    void onFailure(const VrResult& failure) override {
        std::lock_guard<std::mutex> hold(mutex);
        failures.push_back(failure.getCode());
    }
    size_t results() {
        std::lock_guard<std::mutex> hold(mutex);
        return outputs.size() + failures.size();
    }

    std::mutex mutex;
    std::vector<std::string> outputs;
    std::vector<VrResultCode> failures;
};

}  // namespace vrtest
