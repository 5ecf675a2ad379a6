// File and push-stream downloads run on a request host over the connection library's HTTPS
// provider to nginx (TLS 1.2, chain minted here): bodies arrive whole with the file's SHA-256, ranges stream, refused answers carry their
// page and create no file, HEAD touches no file, an unwritable path fails before the body is
// read, and a listener that fails a chunk ends the download with its result. A scripted server
// behind TLS answers 206s that are not the part asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "HttpHostTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "HttpsFileDownloadRequest.h"
#include "JHttpPieceServer.h"

using namespace vrtest;
using comm::http::HttpsFileDownloadRequest;
using comm::http::HttpsPushStreamDownloadRequest;

namespace {

// Set up during static initialization, before a test runs. The fixtures dereference it, and the
// scripted server borrows its certificate and key.
NetworkLayer* g_network = NetworkLayer::registerOnce();

// The request methods as the numbers that downloadInfo() takes.
const vruint32 kGet = 0, kPut = 2, kHead = 4;

// A stat() that fails for whatever reason counts as absent, so a path inside a missing folder
// gives false too.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class NginxDownloads : public ::testing::Test {
protected:
    NginxDownloads() : server(*g_network) {
        // 10485777 bytes. The odd 17 keep the size off a round boundary, so the last piece of the
        // body is a partial one.
        ten = patternBytes(10 * 1024 * 1024 + 17);
        // Written and closed before a request is made, so nginx serves the complete file.
        std::ofstream(server.nginx.root() + "/ten.bin", std::ios::binary) << ten;
    }

    // Runs one file download on a fresh host; answers the listener once it has heard something.
    std::shared_ptr<RecordingFileListener> fileDownload(const comm::http::HttpRequestInfo& info, const std::string& path,
                                                        std::string* hostReport = NULL) {
        auto listener = std::make_shared<RecordingFileListener>();
        // The host lives only for this call. What a test wants to know afterwards must be in the
        // listener or in hostReport.
        DownloadHostRig host(port());
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(host.connect()) << server.nginx.errors();
        auto request = std::make_shared<HttpsFileDownloadRequest>(info, nullptr, 30000, nullptr,
                                                                  VrString(path.c_str()), listener);
        host.host->assignRequest(request);
        // The listener's call and the host's report on the connection are separate events and may
        // come in either order. Without waiting for the second report, last() could return the
        // earlier one and not "released" or "aborted".
        EXPECT_TRUE(host.runUntil([&] { return listener->calls.load() > 0 && host.hostListener->reports.size() > 1; }))
            << server.nginx.errors();
        if (hostReport != NULL) *hostReport = host.hostListener->last();
        return listener;
    }

    // The caller supplies the listener so that it can be prepared first, for example to fail on a
    // given chunk. The body is null except for an upload.
    std::shared_ptr<RecordingPushListener> pushDownload(const comm::http::HttpRequestInfo& info,
                                                        const std::shared_ptr<RecordingPushListener>& listener,
                                                        std::string* hostReport = NULL,
                                                        const std::shared_ptr<comm::http::IHttpBodyUploadInternal>& body =
                                                            nullptr) {
        DownloadHostRig host(port());
        EXPECT_TRUE(host.connect()) << server.nginx.errors();
        auto request = std::make_shared<HttpsPushStreamDownloadRequest>(info, body, 30000, nullptr, listener);
        host.host->assignRequest(request);
        // Waits for the end of the download, not for headers or chunks, and for the host's second
        // report as the file variant does.
        EXPECT_TRUE(host.runUntil([&] { return listener->ends.load() > 0 && host.hostListener->reports.size() > 1; }))
            << server.nginx.errors();
        if (hostReport != NULL) *hostReport = host.hostListener->last();
        return listener;
    }

    // nginx's, unless a test points the downloads at a scripted server.
    unsigned short port() const { return scripted ? scripted : server.nginx.port(); }
    // Zero selects nginx. It must be set before downloadInfo() is called with port(), since both
    // the request and the host's connection take their port from there.
    unsigned short scripted = 0;

    DownloadNginx server;
    std::string ten;
};

}  // namespace

TEST_F(NginxDownloads, FileArrivesWholeAndTheConnectionIsKept) {
    const std::string path = server.dir.file("ten.out");
    std::string report;
    auto listener = fileDownload(downloadInfo(kGet, "/ten.bin", port()), path, &report);
    EXPECT_EQ(std::vector<std::string>{"success"}, listener->seen()) << listener->result.getMessage();
    EXPECT_EQ(200u, listener->response.status);
    EXPECT_EQ(sha256Hex(ten), sha256Hex(readFile(path)));
    // The host reports "released" when the connection can serve another request and "aborted" when
    // it had to be given up.
    EXPECT_EQ("released", report);
}

TEST_F(NginxDownloads, RangeIsStreamedAs206) {
    struct Case {
        const char* range;
        // The slice of the file expected back. Both ends of a range count, so 100-4195 is 4195 -
        // 100 + 1 = 4096 bytes. The open range from 10485000 gives 10485777 - 10485000 = 777, and
        // so does the last one, whose end nginx cuts to the file's.
        size_t first, length;
    } cases[] = {
        {"bytes=100-4195", 100, 4096},
        {"bytes=-100", ten.size() - 100, 100},
        {"bytes=10485000-", 10485000, ten.size() - 10485000},
        {"bytes=10485000-20000000", 10485000, ten.size() - 10485000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        // The cases share one path, so the 100 bytes of the second case match only if the 4096 of
        // the first were discarded.
        const std::string path = server.dir.file("range.out");
        comm::http::HttpRequestInfo info = downloadInfo(kGet, "/ten.bin", port());
        info.headers.push_back(std::make_pair(VrString("Range"), VrString(c.range)));
        auto listener = fileDownload(info, path);
        EXPECT_EQ(std::vector<std::string>{"success"}, listener->seen()) << listener->result.getMessage();
        EXPECT_EQ(206u, listener->response.status);
        EXPECT_EQ(ten.substr(c.first, c.length), readFile(path));
        // The same request again as a push stream. Its listener hears of the headers first, and
        // the chunks are not among the events in seen().
        auto push = pushDownload(info, std::make_shared<RecordingPushListener>());
        EXPECT_EQ((std::vector<std::string>{"headers", "success"}), push->seen()) << push->result.getMessage();
        EXPECT_EQ(ten.substr(c.first, c.length), push->bytes());
    }
}

// A 206 is the part asked for or a failure (2025) that writes nothing: neither a file nor a
// chunk, and a file already at the path keeps its bytes. The scripted server answers what nginx
// never would.
TEST_F(NginxDownloads, PartialContentThatIsNotThePartAskedForFails) {
    const std::string part = patternBytes(100);
    // The Content-Length agrees with the 100 bytes sent, so the framing is valid and just the
    // Content-Range can be at fault.
    auto answer = [&](const std::string& contentRange) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange + "\r\nContent-Length: 100\r\n\r\n" +
               part;
    };
    // The chunk size goes out in hexadecimal: 100 bytes as 64, 50 bytes as 32. The Content-Range
    // claims 100 bytes either way, so the 50-byte body contradicts it without breaking the
    // framing.
    auto chunked = [&](const std::string& body) {
        std::ostringstream out;
        out << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1099/5000\r\nTransfer-Encoding: chunked\r\n\r\n"
            << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
        return out.str();
    };
    // kFailsAtHeaders is for answers whose headers already show the mismatch. kFailsAtEnd is for a
    // chunked body, whose length is not known until its last chunk.
    enum Outcome { kAccepted, kFailsAtHeaders, kFailsAtEnd };
    struct Case {
        const char* name;
        const char* range;  // NULL: none asked
        std::string answer;
        Outcome outcome;
        bool fileThere;  // the path holds a file before the download
    } cases[] = {
        {"another part", "bytes=1000-1099", answer("bytes 0-99/1000"), kFailsAtHeaders, false},
        {"another part over a file", "bytes=1000-1099", answer("bytes 0-99/1000"), kFailsAtHeaders, true},
        {"no range asked", NULL, answer("bytes 0-99/1000"), kFailsAtHeaders, false},
        {"no Content-Range", "bytes=1000-1099",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" + part, kFailsAtHeaders, false},
        {"the part asked for", "bytes=1000-1099", answer("bytes 1000-1099/5000"), kAccepted, false},
        {"the part asked for, chunked", "bytes=1000-1099", chunked(part), kAccepted, false},
        // The length shows only at the end of the body: the file goes.
        {"a chunked part of another length", "bytes=1000-1099", chunked(part.substr(0, 50)), kFailsAtEnd, false},
    };
    // One connection a download, in the order they run: file, then push stream, for each case.
    std::string connections;
    // Seven cases with two downloads each give 14 scripted connections. The loops further down
    // must keep this order, or a download would get another case's answer.
    for (const Case& c : cases)
        for (int variant = 0; variant < 2; ++variant)
            connections += (connections.empty() ? "" : ", ") + ConnectionScriptServer::connection({c.answer}, false);
    ConnectionScriptServer fixture("[" + connections + "]", g_network->cert(), g_network->key());
    ASSERT_TRUE(fixture.started());
    // Counts the downloads made so far. The server's record is cumulative, so its number of GETs
    // must match after each one, which shows that a failed download is not tried again.
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool toFile : {true, false}) {
            SCOPED_TRACE(toFile ? "file" : "push stream");
            scripted = fixture.port();
            comm::http::HttpRequestInfo info = downloadInfo(kGet, "/part.bin", port());
            if (c.range) info.headers.push_back(std::make_pair(VrString("Range"), VrString(c.range)));
            const std::string path = server.dir.file("part.out");
            // Removes what the pass before may have left, so that a file found afterwards comes
            // from this download. The call fails harmlessly when there is none.
            unlink(path.c_str());
            // Recreated for both passes, because the unlink above removes it each time.
            if (c.fileThere) std::ofstream(path) << "kept";
            std::string report;
            std::vector<std::string> seen;
            VrResult result;
            std::string streamed;
            if (toFile) {
                auto listener = fileDownload(info, path, &report);
                seen = listener->seen();
                result = listener->result;
            } else {
                auto listener = pushDownload(info, std::make_shared<RecordingPushListener>(), &report);
                seen = listener->seen();
                result = listener->result;
                streamed = listener->bytes();
            }
            scripted = 0;
            const std::string recorded = fixture.recorded();
            size_t seenRequests = 0;
            // Searching on from at + 1 finds each request line once in the text recorded since the
            // server started.
            for (size_t at = recorded.find("GET /part.bin HTTP/1.1"); at != std::string::npos;
                 at = recorded.find("GET /part.bin HTTP/1.1", at + 1))
                ++seenRequests;
            EXPECT_EQ(++requests, seenRequests);
            if (c.outcome == kAccepted) {
                const std::vector<std::string> expected =
                    toFile ? std::vector<std::string>{"success"} : std::vector<std::string>{"headers", "success"};
                EXPECT_EQ(expected, seen) << result.getMessage();
                // The file and the stream must both hold exactly the part, with the chunk framing
                // gone.
                EXPECT_EQ(part, toFile ? readFile(path) : streamed);
                EXPECT_EQ("released", report);
                continue;
            }
            const bool atEnd = c.outcome == kFailsAtEnd;
            // A file listener hears of the outcome alone. A push listener has heard "headers"
            // before the failure only when the mismatch showed at the end of the body.
            const std::vector<std::string> expected =
                toFile || !atEnd ? std::vector<std::string>{"failure"} : std::vector<std::string>{"headers", "failure"};
            ASSERT_EQ(expected, seen);
            EXPECT_EQ(VrError::eBadProtocol, result.getCode()) << result.getMessage();
            // A body whose framing held leaves the connection as good as any other.
            EXPECT_EQ(atEnd ? "released" : "aborted", report);
            // In the chunked case the 50 bytes had been pushed before the length was known and
            // cannot be taken back. A mismatch in the headers stops the download before a chunk is
            // pushed.
            EXPECT_EQ(atEnd && !toFile ? part.substr(0, 50) : "", streamed);
            if (c.fileThere) {
                // The answer is rejected from its headers, before the path is opened, so the old
                // content survives.
                EXPECT_EQ("kept", readFile(path));
            } else {
                // For the chunked part of the wrong length this means that a file already being
                // written was removed again.
                EXPECT_FALSE(exists(path));
            }
        }
    }
}

TEST_F(NginxDownloads, NotFoundIsRefusedWithItsPageAndNoFile) {
    const std::string path = server.dir.file("missing.out");
    std::string report;
    auto listener = fileDownload(downloadInfo(kGet, "/missing.bin", port()), path, &report);
    // A refusal is an outcome of its own, apart from failure: the server answered properly, but
    // not with the file.
    EXPECT_EQ(std::vector<std::string>{"refused"}, listener->seen());
    EXPECT_EQ(404u, listener->response.status);
    EXPECT_NE(std::string::npos, listener->body.find("404 Not Found")) << listener->body;
    EXPECT_FALSE(exists(path));
    // The error page was read to its end, so nothing is left on the connection and it can be kept.
    EXPECT_EQ("released", report);
}

TEST_F(NginxDownloads, HeadSucceedsWithoutTouchingTheFile) {
    const std::string path = server.dir.file("head.out");
    auto listener = fileDownload(downloadInfo(kHead, "/ten.bin", port()), path);
    EXPECT_EQ(std::vector<std::string>{"success"}, listener->seen());
    EXPECT_EQ(200u, listener->response.status);
    // A HEAD answer has the file's headers but no body, so success must not leave an empty file
    // behind.
    EXPECT_FALSE(exists(path));
}

TEST_F(NginxDownloads, MissingFolderFailsBeforeTheBodyAndGivesTheConnectionUp) {
    // The folders do not exist and are not created, so the file cannot be opened once the headers
    // are in.
    const std::string path = server.dir.file("no/such/folder/ten.out");
    std::string report;
    auto listener = fileDownload(downloadInfo(kGet, "/ten.bin", port()), path, &report);
    ASSERT_EQ(std::vector<std::string>{"failure"}, listener->seen());
    EXPECT_TRUE(listener->result.isError());
    EXPECT_NE(nullptr, strstr(listener->result.getMessage(), "Error returned"));
    // Most of the 10 MiB body would still be coming, so the connection cannot carry another
    // request.
    EXPECT_EQ("aborted", report);
    EXPECT_FALSE(exists(path));
}

TEST_F(NginxDownloads, PushStreamHeadersChunksThenSuccess) {
    auto listener = pushDownload(downloadInfo(kGet, "/ten.bin", port()), std::make_shared<RecordingPushListener>());
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), listener->seen()) << listener->result.getMessage();
    EXPECT_EQ(200u, listener->response.status);
    EXPECT_EQ(sha256Hex(ten), sha256Hex(listener->bytes()));
    // Chunks on the writer's thread, notifications on the one "Notify" thread.
    ASSERT_EQ(2u, listener->notifyThreads.size());
    EXPECT_EQ(listener->notifyThreads[0], listener->notifyThreads[1]);
    ASSERT_FALSE(listener->dataThreads.empty());
    EXPECT_NE(listener->notifyThreads[0], listener->dataThreads[0]);
    // This is the test's own thread, the one that drives the host, so a listener must expect its
    // chunks on a different one.
    EXPECT_NE(std::this_thread::get_id(), listener->dataThreads[0]);
}

// Both statuses are successes in HTTP, yet neither is an answer to stream: the listener gets a
// refusal and no chunks, unlike with 200 and 206.
TEST_F(NginxDownloads, PushStreamRefusesCreatedAndNoContentWithTheirBodies) {
    struct Case {
        const char* name;
        vruint32 method;
        const char* uri;
        bool withBody;
        vruint32 status;
    } cases[] = {{"put", kPut, "/files/put.bin", true, 201}, {"nocontent", kGet, "/nocontent", false, 204}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<comm::http::IHttpBodyUploadInternal> body;
        if (c.withBody) body = memoryBody("uploaded bytes");
        std::string report;
        auto listener =
            pushDownload(downloadInfo(c.method, c.uri, port()), std::make_shared<RecordingPushListener>(), &report, body);
        EXPECT_EQ(std::vector<std::string>{"refused"}, listener->seen());
        EXPECT_EQ(c.status, listener->response.status);
        // A 204 cannot have a body, so the text must be empty. The page that comes with the 201 is
        // left unchecked.
        if (c.status == 204) {
            EXPECT_EQ("", listener->body);
        }
        EXPECT_EQ(0, listener->chunks);
        EXPECT_EQ("released", report);
    }
    // The refusal concerns the answer alone. The upload had been accepted, and nginx stored it.
    EXPECT_EQ("uploaded bytes", readFile(server.nginx.root() + "/files/put.bin"));
}

TEST_F(NginxDownloads, HeadPushStreamStreamsNothingAndSucceeds) {
    auto listener = pushDownload(downloadInfo(kHead, "/ten.bin", port()), std::make_shared<RecordingPushListener>());
    // The headers are still announced, and success follows at once because there is no body to
    // wait for.
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), listener->seen());
    EXPECT_EQ(0, listener->chunks);
}

TEST_F(NginxDownloads, ListenerFailingTheSecondChunkEndsTheDownloadWithItsResult) {
    auto failing = std::make_shared<RecordingPushListener>();
    // Set before the download starts, since chunks reach the listener on another thread.
    failing->failOnChunk = 2;
    std::string report;
    auto listener = pushDownload(downloadInfo(kGet, "/ten.bin", port()), failing, &report);
    EXPECT_EQ((std::vector<std::string>{"headers", "failure"}), listener->seen());
    // The listener's own code and message must come through unchanged, not be replaced by a
    // general write error.
    EXPECT_EQ(VrError::eUserCanceled, listener->result.getCode());
    EXPECT_NE(nullptr, strstr(listener->result.getMessage(), "listener stops"));
    EXPECT_EQ("aborted", report);
    // Only the first chunk was taken: one buffer's worth at most.
    ASSERT_EQ(2u, listener->chunkSizes.size());
    EXPECT_EQ(listener->chunkSizes[0], listener->bytes().size());
    EXPECT_LE(listener->bytes().size(), size_t(comm::http::HttpResponseBodyPushSubmitter::kBufferSize));
    // The accepted bytes are the start of the file, so the chunks came in order from the first
    // byte.
    EXPECT_EQ(ten.substr(0, listener->chunkSizes[0]), listener->bytes());
}

// The file's last bytes reach the disk only when it is closed: a close that fails (a full disk)
// is the download's failure, never a success with a short file.
TEST_F(NginxDownloads, FileThatCannotBeFlushedIsAFailure) {
    std::ofstream(server.nginx.root() + "/small.bin") << "a few bytes that stay in the file's buffer";
    std::string report;
    // On Linux /dev/full opens normally but fails writes with "no space left". The content is
    // small enough to stay buffered, so the error first appears when the close flushes it.
    auto listener = fileDownload(downloadInfo(kGet, "/small.bin", port()), "/dev/full", &report);
    ASSERT_EQ(std::vector<std::string>{"failure"}, listener->seen());
    EXPECT_TRUE(listener->result.isError());
    EXPECT_NE(nullptr, strstr(listener->result.getMessage(), "Error returned"));
    // The exchange itself ended cleanly: the connection is kept.
    EXPECT_EQ("released", report);
}
