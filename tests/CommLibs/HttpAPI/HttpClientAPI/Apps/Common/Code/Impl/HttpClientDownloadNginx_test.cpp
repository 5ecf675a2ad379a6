// File and push-stream downloads through a client session, to nginx (TLS 1.2, chain minted
// here) through the started network layer: whole bodies with the file's SHA-256, ranges,
// refused answers with their pages and no file, HEAD, a missing folder, a 302 followed so that
// only the final attempt reports and one back to itself refused as a loop, a caller's failing chunk that does not stop the download, and
// cancels while streaming and before the URL is parsed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "HttpClientTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "JSchedulerInterface.h"

using namespace comm::http;
using namespace comm::httpclient;

// Each test sends downloads through one client session to an nginx of its own and checks three
// records against each other: what the listener heard, what lies on disk, and what nginx logged.
// The fixture's helpers start a download and wait for its closing report, so most results can be
// read straight afterwards; tests that cancel or drop a handle start theirs directly and poll for
// progress. The network layer is registered during static initialisation and shared by the tests,
// while server, session and client are new for each. The table of provider factories outlives a
// test, so the fixture restores its "https" entry.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

const vruint32 kGet = 0, kPut = 2, kHead = 4;

// True for whatever stat can reach, a folder included; an error of any kind counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Counts the download providers asked of the "https" factory.
class CountingDownloadFactory : public HttpsIoProviderFactory {
public:
    VrResult createFileDownloadProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers,
                                        IHttpFileDownloadProviderPtr& out) override {
        // Counted before the base class is asked, so a request that then fails is counted too.
        ++asked;
        return HttpsIoProviderFactory::createFileDownloadProvider(session, servers, out);
    }
    VrResult createPushStreamDownloadProvider(const IHttpSessionOpaquePtr& session,
                                              const HttpServerAddressLists& servers,
                                              IHttpPushStreamDownloadProviderPtr& out) override {
        ++asked;
        return HttpsIoProviderFactory::createPushStreamDownloadProvider(session, servers, out);
    }
    // Atomic because the test reads it on its own thread while the session's work runs on others.
    std::atomic<int> asked{0};
};

class HttpClientDownloadNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion here leaves the members below null and the test body unrun,
        // but TearDown still runs.
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        // nginx makes the relative target absolute with the request's host and its own port.
        // /hundred.bin at 16 MiB/s: on a loaded machine the whole file must not arrive before a cancel.
        server.reset(new vrtest::DownloadNginx(*g_network,
                                               "location = /moved { return 302 /ten.bin; } "
                                               "location = /loop { return 302 /loop; } "
                                               "location = /hundred.bin { limit_rate 16m; }"));
        // The odd length, 10,485,765 bytes, is no multiple of any power-of-two buffer, so a reader
        // that lost or padded its last short piece would fail the comparisons.
        ten = vrtest::patternBytes(10 * 1024 * 1024 + 5);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a request can ask for it.
        std::ofstream(server->nginx.root() + "/ten.bin", std::ios::binary) << ten;
        client = vrtest::makeClientSession(true, &session);
        ASSERT_TRUE(client);
    }
    // Runs after skipped tests as well, so it must not touch server or client. The plain factory
    // goes back in because one test replaces it with a counting one, which would otherwise stay
    // for the tests that follow.
    void TearDown() override {
        HttpSessionProvider::registerIoProviderFactory("https", std::make_shared<HttpsIoProviderFactory>());
    }
    HttpRequestInfo request(vruint32 method, const std::string& path) {
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = ("https://localhost:" + std::to_string(server->nginx.port()) + path).c_str();
        return info;
    }
    // Waits up to 60 seconds for the first report, which for a file download is also the last. The
    // handle has to stay in scope until then, since dropping it gives the download up. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value; after a timeout
    // the caller still gets the listener and its own checks fail on it.
    std::shared_ptr<vrtest::RecordingFileListener> fileDownload(const HttpRequestInfo& info, const std::string& path) {
        auto listener = std::make_shared<vrtest::RecordingFileListener>();
        IHttpFileDownloadPtr handle;
        EXPECT_EQ(2000, client->createFileDownload(info, NULL, 60000, false, true, path.c_str(), NULL, listener, handle)
                            .getCode());
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return listener->calls.load() > 0; }, 60)) << server->nginx.errors();
        return listener;
    }
    // Takes the listener from the caller so that a test can set it up first, for instance to fail
    // a chunk. It waits on ends and not on the first report, because "headers" arrives well before
    // the download is over; "refused" and "failure" count as ends just as "success" does.
    std::shared_ptr<vrtest::RecordingPushListener> pushDownload(
        const HttpRequestInfo& info, const std::shared_ptr<vrtest::RecordingPushListener>& listener,
        const IHttpBodyUploadPtr& body = NULL) {
        IHttpPushStreamDownloadPtr handle;
        EXPECT_EQ(2000, client->createPushStreamDownload(info, body, 60000, false, true, NULL, listener, handle).getCode());
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return listener->ends.load() > 0; }, 60)) << server->nginx.errors();
        return listener;
    }
    // Relies on the session being an HttpSessionExternal: for another type the cast gives null.
    // The id lets a test post its own task to the scheduler that runs this session's work.
    vrint32 schedulerId() const {
        return std::dynamic_pointer_cast<HttpSessionExternal>(session)->getSession()->getSchedulerId();
    }

    // Members are destroyed from the last to the first, so the client and the session go before
    // the server they talk to. Keep the server declared first.
    std::unique_ptr<vrtest::DownloadNginx> server;
    std::string ten;
    IHttpSessionOpaquePtr session;
    IHttpClientSessionPtr client;
};

TEST_F(HttpClientDownloadNginx, FileArrivesWholeAndARangeIsStreamedAs206) {
    const std::string path = server->dir.file("ten.out");
    auto whole = fileDownload(request(kGet, "/ten.bin"), path);
    // Comparing the whole list also proves that no other report came with it.
    EXPECT_EQ(std::vector<std::string>{"success"}, whole->seen()) << whole->result.getMessage();
    EXPECT_EQ(200u, whole->response.status);
    EXPECT_EQ(vrtest::sha256Hex(ten), vrtest::sha256Hex(vrtest::readFile(path)));

    const std::string part = server->dir.file("range.out");
    HttpRequestInfo ranged = request(kGet, "/ten.bin");
    // Both ends of a byte range are inclusive: 70999 - 1000 + 1 = 70000 bytes, the length taken
    // from ten below.
    ranged.headers.push_back(std::make_pair(VrString("Range"), VrString("bytes=1000-70999")));
    auto range = fileDownload(ranged, part);
    EXPECT_EQ(std::vector<std::string>{"success"}, range->seen());
    EXPECT_EQ(206u, range->response.status);
    EXPECT_EQ(ten.substr(1000, 70000), vrtest::readFile(part));
}

TEST_F(HttpClientDownloadNginx, NotFoundHeadAndMissingFolder) {
    const std::string missing = server->dir.file("missing.out");
    auto refused = fileDownload(request(kGet, "/missing.bin"), missing);
    // An error status is "refused", not "failure": the exchange itself worked, so the listener
    // gets the status and the page, and the page is not written to the target path.
    EXPECT_EQ(std::vector<std::string>{"refused"}, refused->seen());
    EXPECT_EQ(404u, refused->response.status);
    EXPECT_NE(std::string::npos, refused->body.find("404 Not Found")) << refused->body;
    EXPECT_FALSE(exists(missing));

    const std::string head = server->dir.file("head.out");
    // HEAD succeeds with status 200 but brings no body, and without one the target file is not
    // even created.
    auto headed = fileDownload(request(kHead, "/ten.bin"), head);
    EXPECT_EQ(std::vector<std::string>{"success"}, headed->seen());
    EXPECT_EQ(200u, headed->response.status);
    EXPECT_FALSE(exists(head));

    const std::string nowhere = server->dir.file("no/such/folder/ten.out");
    // The server's answer would be good here; only the target's folder is missing. The download
    // therefore ends as "failure" with an error result, where the 404 above ended as "refused".
    auto failed = fileDownload(request(kGet, "/ten.bin"), nowhere);
    ASSERT_EQ(std::vector<std::string>{"failure"}, failed->seen());
    EXPECT_TRUE(failed->result.isError());
    EXPECT_NE(nullptr, strstr(failed->result.getMessage(), "Error returned"));
    EXPECT_FALSE(exists(nowhere));
}

TEST_F(HttpClientDownloadNginx, FileDownloadFollowsA302AndReportsOnlyTheFinalAttempt) {
    const std::string path = server->dir.file("moved.out");
    auto listener = fileDownload(request(kGet, "/moved"), path);
    EXPECT_EQ(std::vector<std::string>{"success"}, listener->seen()) << listener->result.getMessage();
    // The 302 never shows in the listener's response; nginx's log below is the only proof that two
    // requests were made.
    EXPECT_EQ(200u, listener->response.status);
    EXPECT_EQ(vrtest::sha256Hex(ten), vrtest::sha256Hex(vrtest::readFile(path)));
    const std::string log = server->nginx.accessLog();
    EXPECT_NE(std::string::npos, log.find("GET /moved 302")) << log;
    EXPECT_NE(std::string::npos, log.find("GET /ten.bin 200")) << log;
    // Nothing more arrives after the final report.
    EXPECT_EQ(1, listener->calls.load());

    // A redirect back to the URL itself is a loop: a failure, and no file.
    const std::string looped = server->dir.file("loop.out");
    // nginx would answer 302 for ever, so it is the client that has to end this, well before the
    // helper's 60 seconds are up.
    auto loop = fileDownload(request(kGet, "/loop"), looped);
    ASSERT_EQ(std::vector<std::string>{"failure"}, loop->seen());
    EXPECT_EQ(2034, loop->result.getCode());
    EXPECT_STREQ("Redirect loop detected", loop->result.getMessage());
    EXPECT_FALSE(exists(looped));
}

TEST_F(HttpClientDownloadNginx, PushStreamHeadersThenChunksInOrderThenSuccess) {
    auto listener = pushDownload(request(kGet, "/ten.bin"), std::make_shared<vrtest::RecordingPushListener>());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), listener->seen()) << listener->result.getMessage();
    EXPECT_EQ(200u, listener->response.status);
    EXPECT_EQ(vrtest::sha256Hex(ten), vrtest::sha256Hex(listener->bytes()));
    // Chunks on the writer's thread, the other reports on the one "Notify" thread.
    std::lock_guard<std::mutex> lock(listener->_mutex);
    // One entry for "headers" and one for "success"; chunks are recorded in dataThreads instead.
    ASSERT_EQ(2u, listener->notifyThreads.size());
    EXPECT_EQ(listener->notifyThreads[0], listener->notifyThreads[1]);
    ASSERT_FALSE(listener->dataThreads.empty());
    EXPECT_NE(listener->notifyThreads[0], listener->dataThreads[0]);
}

TEST_F(HttpClientDownloadNginx, PushStreamRefusesCreatedAndNoContentWithTheirBodies) {
    IHttpBodyUploadPtr body;
    ASSERT_EQ(2000, client->createMemoryBody(vrtest::memBlock("uploaded bytes"), body).getCode());
    // A 2xx status alone is not enough for a push stream: 201 and 204 both end as "refused", with
    // no "headers" report and no chunk. The upload has taken effect all the same, as the file
    // under nginx's root shows.
    auto created = pushDownload(request(kPut, "/files/put.bin"), std::make_shared<vrtest::RecordingPushListener>(), body);
    EXPECT_EQ(std::vector<std::string>{"refused"}, created->seen());
    EXPECT_EQ(201u, created->response.status);
    EXPECT_EQ(0, created->chunks);
    EXPECT_EQ("uploaded bytes", vrtest::readFile(server->nginx.root() + "/files/put.bin"));

    auto empty = pushDownload(request(kGet, "/nocontent"), std::make_shared<vrtest::RecordingPushListener>());
    EXPECT_EQ(std::vector<std::string>{"refused"}, empty->seen());
    EXPECT_EQ(204u, empty->response.status);
    EXPECT_EQ("", empty->body);
}

// The client download answers every chunk with 2000: a caller failing one does not stop it.
TEST_F(HttpClientDownloadNginx, ACallerFailingTheSecondChunkStillGetsTheRestAndSuccess) {
    auto failing = std::make_shared<vrtest::RecordingPushListener>();
    // The recorder answers the second chunk with an error and leaves its bytes out of bytes(),
    // which is why the result is shorter than the file.
    failing->failOnChunk = 2;
    auto listener = pushDownload(request(kGet, "/ten.bin"), failing);
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), listener->seen()) << listener->result.getMessage();
    const std::string got = listener->bytes();
    ASSERT_GT(listener->chunks, 2);
    EXPECT_LT(got.size(), ten.size());
    // Everything but the refused chunk, in order: the first buffer, then the rest of the file.
    const size_t first = listener->chunkSizes[0];
    ASSERT_GT(got.size(), first);
    EXPECT_EQ(ten.substr(0, first), got.substr(0, first));
    // The size of the missing chunk need not be known, because the remainder is matched against
    // the file's tail. With chunks of 16384 bytes, got would hold 10,469,381 bytes and rest would
    // be 10,452,997, so the comparison would start at offset 32768, just past the second chunk.
    const size_t rest = got.size() - first;
    EXPECT_TRUE(ten.compare(ten.size() - rest, rest, got, first, rest) == 0);
}

TEST_F(HttpClientDownloadNginx, CancelWhileStreaming100MiBStopsTheWriterAbortsAndTellsNobody) {
    // At the 16 MiB/s limit the whole file takes about six seconds, while the cancel comes after
    // the first MiB.
    const size_t size = 100 * 1024 * 1024;
    std::ofstream(server->nginx.root() + "/hundred.bin", std::ios::binary) << vrtest::patternBytes(size);
    auto listener = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr handle;
    ASSERT_EQ(2000, client->createPushStreamDownload(request(kGet, "/hundred.bin"), NULL, 60000, false, true, NULL,
                                                     listener, handle)
                        .getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->received.load() >= 1024 * 1024; }, 60))
        << server->nginx.errors();
    EXPECT_EQ(2000, handle->cancel().getCode());
    int chunksAtCancel;
    {
        // The count is taken as soon as cancel has returned; a chunk delivered later would make it
        // differ from the one read at the end.
        std::lock_guard<std::mutex> lock(listener->_mutex);
        chunksAtCancel = listener->chunks;
    }
    // nginx logs the request once the connection is gone: fewer bytes than the file.
    long long sent = -1;
    // bytesSent stays negative until the request is in the log. Waiting for it also leaves time
    // for a stray chunk or report to turn up before the final checks.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return (sent = server->bytesSent("/hundred.bin")) >= 0; }, 60))
        << server->bytesLog();
    EXPECT_LT(sent, static_cast<long long>(size));
    std::lock_guard<std::mutex> lock(listener->_mutex);
    EXPECT_EQ(chunksAtCancel, listener->chunks);
    EXPECT_EQ((std::vector<std::string>{"headers"}), listener->events);
    EXPECT_EQ(0, listener->ends.load());
}

// A caller that drops its handle while the file is being written gives the download up: the
// connection is aborted before the whole file went out, and the listener hears nothing.
TEST_F(HttpClientDownloadNginx, DroppingTheHandleWhileStreamingGivesTheDownloadUp) {
    const size_t size = 100 * 1024 * 1024;
    std::ofstream(server->nginx.root() + "/hundred.bin", std::ios::binary) << vrtest::patternBytes(size);
    const std::string path = server->dir.file("dropped.out");
    auto listener = std::make_shared<vrtest::RecordingFileListener>();
    IHttpFileDownloadPtr handle;
    ASSERT_EQ(2000, client->createFileDownload(request(kGet, "/hundred.bin"), NULL, 60000, false, true, path.c_str(),
                                               NULL, listener, handle)
                        .getCode());
    // The file listener hears nothing until the end, so progress is read from the size of the file
    // on disk.
    ASSERT_TRUE(vrthreadtest::waitUntil(
        [&] {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && st.st_size >= 1024 * 1024;
        },
        60))
        << server->nginx.errors();
    // This is the test's only reference, and cancel is not called: letting go has to be enough.
    handle.reset();
    long long sent = -1;
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return (sent = server->bytesSent("/hundred.bin")) >= 0; }, 60))
        << server->bytesLog();
    EXPECT_LT(sent, static_cast<long long>(size));
    EXPECT_EQ(0, listener->calls.load());
}

TEST_F(HttpClientDownloadNginx, ACancelBeforeTheParseAsksNoProviderAndTellsNobody) {
    auto counting = std::make_shared<CountingDownloadFactory>();
    // The client was made in SetUp, before this registration. The count of 1 below shows that the
    // factory is looked up for each download, not once per session.
    HttpSessionProvider::registerIoProviderFactory("https", counting);
    // The session's scheduler is held, so the parses cannot have run when cancel comes.
    vrtest::Gate gate;
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(schedulerId(),
                                                                    std::make_shared<vrtest::GateTask>(&gate), true)
                    .isSuccess());
    // Once the task is inside the gate, nothing else posted to this scheduler runs until release.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return gate.entered.load(); }));
    auto file = std::make_shared<vrtest::RecordingFileListener>();
    IHttpFileDownloadPtr fileHandle;
    ASSERT_EQ(2000, client->createFileDownload(request(kGet, "/ten.bin"), NULL, 60000, false, true,
                                               server->dir.file("never.out").c_str(), NULL, file, fileHandle)
                        .getCode());
    auto stream = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr streamHandle;
    ASSERT_EQ(2000, client->createPushStreamDownload(request(kGet, "/ten.bin"), NULL, 60000, false, true, NULL, stream,
                                                     streamHandle)
                        .getCode());
    // Both cancels return while the scheduler is still blocked, so cancel must not wait for work
    // on it; if it did, the test would hang here.
    EXPECT_EQ(2000, fileHandle->cancel().getCode());
    EXPECT_EQ(2000, streamHandle->cancel().getCode());
    gate.release();

    // Parses and reports run in order: once a later download is heard, the first two were seen.
    auto later = pushDownload(request(kHead, "/ten.bin"), std::make_shared<vrtest::RecordingPushListener>());
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), later->seen());
    // The one request belongs to the later download; had the cancelled two gone on to their
    // providers, the count would be 3.
    EXPECT_EQ(1, counting->asked.load());
    EXPECT_EQ(0, file->calls.load());
    EXPECT_EQ(0, stream->ends.load());
    EXPECT_TRUE(stream->seen().empty());
    EXPECT_FALSE(exists(server->dir.file("never.out")));
}

}  // namespace

namespace {

// A URL that cannot be parsed, or whose scheme has no factory, reaches the listener; a download
// started after the session's shut-down is refused to its caller and calls no one.
TEST_F(HttpClientDownloadNginx, ParseFailuresReachTheListenerAndAShutDownSessionRefusesTheStart) {
    struct Case {
        const char* uri;
        // The first address fails in the parser. The second parses, but no factory is registered
        // for "http".
        VrResultCode code;
    } cases[] = {{"not a url", 2017}, {"http://localhost/ten.bin", 2008}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        HttpRequestInfo info;
        info.host = "localhost";
        info.uri = c.uri;
        auto file = std::make_shared<vrtest::RecordingFileListener>();
        IHttpFileDownloadPtr fileHandle;
        // Starting succeeds even with a bad address, because it is parsed later on the session's
        // scheduler; the error can reach the caller only through the listener.
        ASSERT_EQ(2000, client->createFileDownload(info, NULL, 1000, false, true, server->dir.file("x.out").c_str(), NULL,
                                                   file, fileHandle)
                            .getCode());
        auto stream = std::make_shared<vrtest::RecordingPushListener>();
        IHttpPushStreamDownloadPtr streamHandle;
        ASSERT_EQ(2000,
                  client->createPushStreamDownload(info, NULL, 1000, false, true, NULL, stream, streamHandle).getCode());
        ASSERT_TRUE(vrthreadtest::waitUntil([&] { return file->calls.load() > 0 && stream->ends.load() > 0; }, 60));
        EXPECT_EQ(std::vector<std::string>{"failure"}, file->seen());
        EXPECT_EQ(c.code, file->result.getCode());
        EXPECT_EQ(std::vector<std::string>{"failure"}, stream->seen());
        EXPECT_EQ(c.code, stream->result.getCode());
    }

    // From here on the error comes back from the call itself and the handle stays empty, unlike
    // the failures above.
    ASSERT_EQ(2000, client->shutdown().getCode());
    auto file = std::make_shared<vrtest::RecordingFileListener>();
    IHttpFileDownloadPtr fileHandle;
    VrResult r = client->createFileDownload(request(kGet, "/ten.bin"), NULL, 1000, false, true,
                                            server->dir.file("y.out").c_str(), NULL, file, fileHandle);
    EXPECT_EQ(2035, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    EXPECT_FALSE(fileHandle);
    auto stream = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr streamHandle;
    r = client->createPushStreamDownload(request(kGet, "/ten.bin"), NULL, 1000, false, true, NULL, stream, streamHandle);
    EXPECT_EQ(2035, r.getCode());
    EXPECT_FALSE(streamHandle);
    // The client is destroyed before the counts are read, so a report made on its way out would be
    // caught too.
    client.reset();
    EXPECT_EQ(0, file->calls.load());
    EXPECT_EQ(0, stream->ends.load());
}

}  // namespace
