// Downloads cancelled from the caller's thread while nginx (TLS 1.2, through the connection
// library's provider) streams to them: the writer
// stops, the connection is given up before the whole file went out (nginx's log says how much),
// and nobody is told; a download cancelled before its host starts it sends nothing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "HttpHostTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "HttpsFileDownloadRequest.h"
#include "VrSyncTestUtil.h"

using namespace vrtest;
using comm::http::HttpsFileDownloadRequest;
using comm::http::HttpsPushStreamDownloadRequest;

namespace {

NetworkLayer* g_network = NetworkLayer::registerOnce();

const size_t kHundredMiB = 100 * 1024 * 1024;

// Whether this process holds a descriptor on the file.
bool openHere(const std::string& path) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == NULL) return true;
    bool open = false;
    char target[4096];
    for (struct dirent* e = readdir(fds); e != NULL && !open; e = readdir(fds)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) open = std::string(target, static_cast<size_t>(n)) == path;
    }
    closedir(fds);
    return open;
}

}  // namespace

TEST(HttpsDownloadRequestMt, CancelWhileStreamingStopsTheWriterAndTellsNobody) {
    // Sent at 16 MiB/s: on a loaded machine the whole file must not arrive before the cancel.
    DownloadNginx rig(*g_network, "location = /hundred.bin { limit_rate 16m; }");
    {
        std::ofstream out(rig.nginx.root() + "/hundred.bin", std::ios::binary);
        const std::string mib = patternBytes(1024 * 1024);
        for (size_t i = 0; i < kHundredMiB / mib.size(); ++i) out << mib;
    }
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file" : "push stream");
        const std::string uri = toFile ? "/hundred.bin?file" : "/hundred.bin?push";
        DownloadHostRig host(rig.nginx.port());
        ASSERT_TRUE(host.connect()) << rig.nginx.errors();
        RecordingQueueHost queue;
        auto push = std::make_shared<RecordingPushListener>();
        auto file = std::make_shared<RecordingFileListener>();
        const std::string path = rig.dir.file("hundred.out");
        std::shared_ptr<comm::http::HttpsPushStreamDownloadRequestBase> request;
        std::function<VrResult()> cancel;
        if (toFile) {
            auto r = std::make_shared<HttpsFileDownloadRequest>(downloadInfo(0, uri, rig.nginx.port()), nullptr, 30000,
                                                                nullptr, VrString(path.c_str()), file);
            cancel = [r]() { return r->cancel(); };
            request = r;
        } else {
            auto r = std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, uri, rig.nginx.port()), nullptr,
                                                                      30000, nullptr, push);
            cancel = [r]() { return r->cancel(); };
            request = r;
        }
        request->setQueueHost(&queue);
        host.host->assignRequest(request);

        // The caller cancels from its own thread once a few hundred KiB have arrived.
        std::atomic<bool> cancelled{false};
        std::thread caller([&]() {
            vrsynctest::waitUntil([&]() {
                if (toFile) {
                    std::ifstream in(path, std::ios::binary | std::ios::ate);
                    return in && in.tellg() >= 256 * 1024;
                }
                return push->received.load() >= 256 * 1024;
            });
            EXPECT_EQ(VrError::eNoError, cancel().getCode());
            cancelled = true;
        });
        // The server agent passes the cancel to the request's host on the scheduler thread.
        bool asked = host.runUntil([&]() { return !queue.cancelledRequests().empty(); });
        caller.join();
        ASSERT_TRUE(asked && cancelled);
        EXPECT_EQ(request.get(), queue.cancelledRequests()[0]);
        host.host->cancelRequest();
        EXPECT_FALSE(request->isPushActive() && host.host->getRequest());
        ASSERT_TRUE(host.runUntil([&]() { return host.hostListener->last() == "aborted"; }));
        // As the host manager does with an aborted host.
        host.host->close();
        host.host.reset();

        EXPECT_EQ(0, push->ends.load());
        EXPECT_EQ(0, file->calls.load());
        if (toFile) {
            // The writer lets the file go once its last write is done: closed, and left in place.
            EXPECT_TRUE(vrsynctest::waitUntil([&]() { return !openHere(path); }));
        }
        const size_t got = toFile ? readFile(path).size() : push->bytes().size();
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, kHundredMiB);
        // The connection was given up: nginx logs the request with fewer bytes than the file.
        long long sent = -1;
        // The scheduler keeps turning: the host's last engine objects let the socket go on a later turn.
        ASSERT_TRUE(host.runUntil([&]() { return (sent = rig.bytesSent(uri)) >= 0; }, 30000)) << rig.bytesLog() << rig.nginx.errors();
        EXPECT_LT(sent, static_cast<long long>(kHundredMiB));
    }
}

TEST(HttpsDownloadRequestMt, CancelBeforeTheHostStartsItSendsNothing) {
    DownloadNginx rig(*g_network);
    std::ofstream(rig.nginx.root() + "/small.bin") << "small";
    DownloadHostRig host(rig.nginx.port());
    ASSERT_TRUE(host.connect()) << rig.nginx.errors();
    auto listener = std::make_shared<RecordingPushListener>();
    auto early = std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, "/small.bin?early", rig.nginx.port()),
                                                                  nullptr, 30000, nullptr, listener);
    std::thread caller([&]() { early->cancel(); });
    caller.join();
    host.host->assignRequest(early);
    EXPECT_EQ("released", host.hostListener->last());

    // The same connection then serves a download that is not cancelled: nginx saw it first.
    auto next = std::make_shared<RecordingPushListener>();
    auto later = std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, "/small.bin?later", rig.nginx.port()),
                                                                  nullptr, 30000, nullptr, next);
    host.host->assignRequest(later);
    ASSERT_TRUE(host.runUntil([&]() { return next->ends.load() > 0; }));
    EXPECT_EQ("small", next->bytes());
    EXPECT_EQ(1, host.provider->connects);
    EXPECT_EQ(0, listener->ends.load());
    EXPECT_TRUE(listener->seen().empty());
    std::string log;
    ASSERT_TRUE(vrsynctest::waitUntil([&]() { return !(log = rig.nginx.accessLog()).empty(); }));
    EXPECT_EQ(std::string::npos, log.find("early")) << log;
    std::istringstream fields(log);
    std::string connection, count;
    fields >> connection >> count;
    EXPECT_EQ("1", count) << log;
}
