#pragma once
// Ground for the REST layer's tests, as the uploader lays it: the network layer started once per
// test process (a file's global: NetworkLayer::registerOnce(true)), a plugin application whose
// services manager holds the HTTP library's session and client-session providers, the "https"
// I/O provider factory registered, and the local upload service, trusted through SSL_CERT_FILE.
//
//   vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);
//   TEST(...) { vrtest::RestRig rig(*g_upload); ...; RESTCall call(1); call.send(...); }
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>
#include <memory>
#include <random>
#include <string>

#include "CPluginApplication.h"
#include "CServicesManager.h"
#include "CommandLine.h"
#include "HttpClientSession.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpServiceIds.h"
#include "HttpSessionProvider.h"
#include "HttpSessionTestUtil.h"
#include "HttpsIoProviders.h"
#include "IFileTransferOp.h"
#include "IRestCallback.h"
#include "VrJsonParser.h"
#include "VrCryptoTestUtil.h"
#include "VrJsonSerializer.h"
#include "VrThreadTestUtil.h"
#include "VrUploadServiceTestUtil.h"

namespace vrtest {

// A plugin application with the services manager and the two HTTP providers published in it,
// and the upload service's CA as the trust store, for one test.
class RestRig {
public:
    explicit RestRig(const UploadService& service, bool publishProviders = true)
        : _trust("SSL_CERT_FILE", service.caFile()) {
        storeCommandLine(0, NULL);
        app.reset(new CPluginApplication());
        EXPECT_EQ(2000, app->addPluginRegistrant(createServicesManagerRegistrant()).getCode());
        EXPECT_EQ(2000, app->loadPlugins().getCode());
        std::shared_ptr<IPlugin> plugin;
        EXPECT_EQ(2000, getPluginByName(kServicesManagerName, plugin).getCode());
        if (plugin) {
            EXPECT_EQ(2000, getInterface<IServicesManager>(plugin, manager).getCode());
        }
        comm::http::HttpSessionProvider::registerIoProviderFactory(
            "https", std::make_shared<comm::http::HttpsIoProviderFactory>());
        if (publishProviders && manager) {
            EXPECT_EQ(2000, manager->registerService(ServiceIdOf<comm::http::IHttpSessionProvider>::get(),
                                                     std::shared_ptr<comm::http::IHttpSessionProvider>(sessions))
                                .getCode());
            EXPECT_EQ(2000,
                      manager->registerService(ServiceIdOf<comm::httpclient::IHttpClientSessionProvider>::get(),
                                               std::shared_ptr<comm::httpclient::IHttpClientSessionProvider>(clients))
                          .getCode());
        }
    }
    ~RestRig() {
        manager.reset();
        app->shutdown();
        app.reset();
        storeCommandLine(0, NULL);
    }
    RestRig(const RestRig&) = delete;
    RestRig& operator=(const RestRig&) = delete;

    std::unique_ptr<CPluginApplication> app;
    std::shared_ptr<IServicesManager> manager;
    std::shared_ptr<comm::http::HttpSessionProvider> sessions = std::make_shared<comm::http::HttpSessionProvider>();
    std::shared_ptr<comm::httpclient::HttpClientSessionProvider> clients =
        std::make_shared<comm::httpclient::HttpClientSessionProvider>();

private:
    ScopedEnv _trust;
};

// True once no thread named "http" followed by digits is left (the sessions' scheduler threads).
inline bool noHttpSessionThreadLeft(int seconds = 60) {
    return vrthreadtest::waitUntil(
        [] {
            for (const std::string& name : vrthreadtest::allSystemThreadNames())
                if (name.size() > 4 && name.compare(0, 4, "http") == 0 &&
                    name.find_first_not_of("0123456789", 4) == std::string::npos)
                    return false;
            return true;
        },
        seconds);
}

// A test suite over one upload service (it mints certificates, so it is started once per
// suite); each test sees the requests recorded since it began and ends with no session thread.
class UploadServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveUploadService()) return;
        dir = new TempDir();
        service = new UploadService(*dir);
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
        delete dir;
        dir = nullptr;
    }
    // Skips without the service.
    void SetUp() override {
        if (!service) GTEST_SKIP() << "nginx, openssl or python3 missing (scripts/install-deps.sh)";
        service->setControl("");
        _recordsBefore = service->records().size();
    }
    void TearDown() override {
        if (service) {
            EXPECT_TRUE(noHttpSessionThreadLeft());
        }
    }
    // What the service recorded during this test.
    std::vector<std::string> records() const {
        std::vector<std::string> all = service->records();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(_recordsBefore, all.size())), all.end());
    }

    static TempDir* dir;
    static UploadService* service;

private:
    size_t _recordsBefore = 0;
};

inline TempDir* UploadServiceSuite::dir = nullptr;
inline UploadService* UploadServiceSuite::service = nullptr;

// A file of pseudo-random bytes (seeded, so a failure can be repeated).
inline void writeRandomFile(const std::string& path, size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string block(1 << 16, '\0');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    while (size > 0) {
        for (char& c : block) c = static_cast<char>(random());
        const size_t n = size < block.size() ? size : block.size();
        out.write(block.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// The file's SHA-256 in lower-case hex, read in pieces (the files run to 100 MiB); "" when it
// cannot be read.
inline std::string fileSha256(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == NULL) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) EVP_DigestUpdate(ctx, buffer, n);
    fclose(file);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, md, &length);
    EVP_MD_CTX_free(ctx);
    return toHex(md, length);
}

inline std::string jsonTextOf(const VrJsonValue& value) {
    VrString text;
    if (VrJsonSerializer::serialize(value, text).isError()) return "<none>";
    return text.c_str();
}

// Writes down every answer of a REST call as one line ("success 200 {...}", "error 13404 {...}",
// "failure 2017"), with the failures' results; waits for them from other threads.
class RecordingRestCallback : public IRestCallback {
public:
    explicit RecordingRestCallback(bool json = true) : _json(json) {}
    void onSuccess(const comm::http::HttpResponseInfo& r, const VrJsonValue& answer) override {
        note("success " + std::to_string(r.status) + " " + jsonTextOf(answer));
    }
    void onRawSuccess(const comm::http::HttpResponseInfo& r, const VrMemBlock& body) override {
        note("raw " + std::to_string(r.status) + " " +
             std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()));
    }
    void onError(const VrResult& status, const VrJsonValue& answer) override {
        note("error " + std::to_string(status.getCode()) + " " + jsonTextOf(answer));
    }
    void onFailure(const VrResult& failure) override {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            failures.push_back(failure);
        }
        note("failure " + std::to_string(failure.getCode()));
    }
    bool isJsonResponse() override { return _json; }

    bool waitFor(size_t count, int seconds = 120) {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return _calls.size() >= count; });
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _calls;
    }
    std::vector<VrResult> failures;

private:
    void note(const std::string& line) {
        std::lock_guard<std::mutex> hold(_mutex);
        _calls.push_back(line);
        _changed.notify_all();
    }
    bool _json;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _calls;
};

// Counts the results of a transfer and keeps them; waits for them from other threads.
class TransferResults : public IFileTransferOpCallback {
public:
    void onComplete(const VrString& output) override { note("complete " + std::string(output.c_str()), VrResult(VrError::eNoError)); }
    void onFailure(const VrResult& failure) override { note("failure " + std::to_string(failure.getCode()), failure); }
    bool waitFor(size_t count, int seconds = 120) {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return _lines.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines;
    }
    VrResult first() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _results.empty() ? VrResult() : _results.front();
    }

private:
    void note(const std::string& line, const VrResult& result) {
        std::lock_guard<std::mutex> hold(_mutex);
        _lines.push_back(line);
        _results.push_back(result);
        _changed.notify_all();
    }
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    std::vector<VrResult> _results;
};

// The value of the "sig" argument of an upload URL ("" when it has none).
inline std::string signatureOf(const std::string& url) {
    const size_t at = url.find("sig=");
    if (at == std::string::npos) return "";
    return url.substr(at + 4, url.find('&', at) == std::string::npos ? std::string::npos : url.find('&', at) - at - 4);
}

}  // namespace vrtest
