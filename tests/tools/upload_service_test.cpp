// The local upload service that the REST and upload tests run against, checked over TLS through
// the TLS layer: the upload-URL request and its checks, the PUT store, the scripted failures and
// its stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "CBareConnMgr.h"
#include "VrCertMintTestUtil.h"
#include "VrJsonParser.h"
#include "VrJsonValue.h"
#include "VrNginxTestUtil.h"
#include "VrTlsPumpTestUtil.h"
#include "VrUploadServiceTestUtil.h"

namespace {

// The service checks the agent of upload-URL requests: this one is accepted, while the
// "Mozilla/4.0 (compatible)" of a case below gets 400.
const char kUserAgent[] = "Quorvane/8.36.2.10982 (MacOSX)";

// A parsed HTTP answer; status stays 0 when the connection, the handshake or the parsing failed,
// so it matches no expected status.
struct Response {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        // The leading line break ties the match to the start of a header line, so a name inside
        // another header's value is not found. The match is case-sensitive, and a missing header
        // gives "".
        const std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

class UploadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so the tests may rely on
        // service and manager being set.
        if (!vrtest::haveUploadService()) GTEST_SKIP() << "nginx, openssl or python3 missing (scripts/install-deps.sh)";
        // The service comes first because the CA file's path is known only after its constructor
        // has returned.
        service.reset(new vrtest::UploadService(dir));
        trust.reset(new vrtest::ScopedEnv("SSL_CERT_FILE", service->caFile()));
        const std::string ca = vrtest::readFile(service->caFile());
        VrResult r = linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(ca.data(), ca.size()),
                                                                     false, false, manager);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    }

    // One request on a fresh TLS connection to "localhost", read to the connection's end.
    Response exchange(const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers) {
        Response response;
        std::shared_ptr<linksec::IConnection> connection;
        EXPECT_EQ(VrError::eNoError, manager->createConnection(VrMemBlock(), VrString("localhost"), connection).getCode());
        if (!connection) return response;
        // The pump owns the socket and closes it on every return below. A failed connect hands it
        // -1, which shows up as a failed handshake.
        vrtest::TlsPump pump(*connection, connectLoopback());
        VrResult handshake = pump.handshake();
        EXPECT_EQ(VrError::eNoError, handshake.getCode()) << handshake.getMessage();
        if (handshake.isError()) return response;
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(service->port()) + "\r\n";
        for (const std::string& h : headers) request += h + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        EXPECT_EQ(VrError::eNoError, pump.send(request));
        std::string text;
        // No text reaches this size, so reading goes on until the connection ends, fails or 60 s
        // have passed. The "Connection: close" sent above is what makes the server end it. The
        // code is not checked, as the parsing below decides whether an answer came.
        pump.receive(text, static_cast<size_t>(-1), 60000);
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return response;
        response.status = std::stoi(text.substr(9, 3));
        // The head keeps the line break of its last header, which header() needs to find that
        // value's end. For "HTTP/1.1 201 Created\r\nA: b\r\n\r\nxy" end is 26: the head is the
        // first 28 characters and the body starts at 30 with "xy".
        response.head = text.substr(0, end + 2);
        response.body = text.substr(end + 4);
        return response;
    }

    // Tenant and query go into the target unescaped, and the body is sent as given, so a test can
    // break one part and keep the rest valid.
    Response post(const std::string& tenant, const std::string& body,
                  const std::string& userAgent = kUserAgent, const std::string& query = "?url") {
        const std::string target = "/fileupload/tenants/" + tenant + "/public/path/endpoint-legacy" + query;
        return exchange("POST", target, body, {"User-Agent: " + userAgent, "Content-type: application/json"});
    }

    // The target of an upload URL of this service.
    std::string targetOf(const std::string& url) {
        const std::string prefix = service->baseAddress();
        EXPECT_EQ(0u, url.find(prefix)) << url;
        return url.compare(0, prefix.size(), prefix) == 0 ? url.substr(prefix.size()) : "/";
    }

    int connectLoopback() { return connectTo(service->port()); }
    static int connectTo(unsigned short port);

    // Members are destroyed in reverse order, so dir has to stay first: the service stops while
    // its folder still exists.
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::UploadService> service;
    std::unique_ptr<vrtest::ScopedEnv> trust;
    std::shared_ptr<linksec::stream::IBareConnMgr> manager;
};

// Answers a connected socket that the caller must close, or -1 when either the socket or the
// connection fails.
int UploadServiceTest::connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The member order matters: the same two members swapped are refused with 400 below.
const char kZipBody[] = "{\"contentType\":\"application/zip\",\"filename\":\"c.zip\"}";

TEST_F(UploadServiceTest, AnUploadUrlRequestThenThePutStoresTheBytes) {
    Response answer = post("yemdev", kZipBody);
    ASSERT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ("application/json", answer.header("Content-Type"));
    const std::string url = vrtest::jsonMember(answer.body, "uploadUrl");
    // The number before the file name counts the upload-URL requests: this first one gets 1, the
    // "d e.zip" below gets 2.
    const std::string prefix = service->baseAddress() + "/put/1-c.zip?sig=";
    ASSERT_EQ(0u, url.find(prefix)) << url;
    EXPECT_EQ(32u, url.size() - prefix.size());

    std::string bytes(1 << 20, '\0');
    // The fixed seed gives the same bytes in every run, so a failure can be repeated. One MiB
    // spans many TLS records, which hold at most 16 KiB each.
    std::mt19937 random(46);
    for (char& c : bytes) c = static_cast<char>(random());
    Response put = exchange("PUT", targetOf(url), bytes, {"User-Agent: " + std::string(kUserAgent),
                                                          "Content-type: application/zip"});
    EXPECT_EQ(201, put.status);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(vrtest::readFile(service->store() + "/1-c.zip") == bytes);

    ASSERT_EQ(200, post("yem", "{\"contentType\":\"application/zip\",\"filename\":\"d e.zip\"}").status);
    const std::vector<std::string> records = service->records();
    // Only upload-URL requests are recorded: the PUT between the two added no entry, and the
    // second has one although nothing was uploaded for it.
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("yemdev", vrtest::jsonMember(records[0], "tenant"));
    EXPECT_EQ("c.zip", vrtest::jsonMember(records[0], "filename"));
    EXPECT_EQ("application/zip", vrtest::jsonMember(records[0], "contentType"));
    EXPECT_EQ(kZipBody, vrtest::jsonMember(records[0], "body"));
    EXPECT_EQ(url, vrtest::jsonMember(records[0], "uploadUrl"));
    EXPECT_EQ("yem", vrtest::jsonMember(records[1], "tenant"));
    // The space is escaped in the URL, so "d%20e" takes four characters more than the "c" in
    // prefix; hence the + 4.
    EXPECT_EQ(service->baseAddress() + "/put/2-d%20e.zip?sig=",
              vrtest::jsonMember(records[1], "uploadUrl").substr(0, prefix.size() + 4));
}

TEST_F(UploadServiceTest, RequestsThatBreakTheContractGet400AndAreRecorded) {
    // Each case departs from a valid request in one respect, so the error text must name that very
    // problem.
    const struct {
        const char* name;
        std::string tenant, body, agent, query;
        const char* problem;
    } cases[] = {
        {"query", "yem", kZipBody, kUserAgent, "?uri", "query"},
        {"no query", "yem", kZipBody, kUserAgent, "", "query"},
        {"user agent", "yem", kZipBody, "Mozilla/4.0 (compatible)", "?url", "User-Agent"},
        {"member order", "yem", "{\"filename\":\"c.zip\",\"contentType\":\"application/zip\"}", kUserAgent, "?url",
         "body members"},
        {"extra member", "yem", "{\"contentType\":\"application/zip\",\"filename\":\"c.zip\",\"path\":\"/a\"}",
         kUserAgent, "?url", "body members"},
        {"folder in name", "yem", "{\"contentType\":\"application/zip\",\"filename\":\"../c.zip\"}", kUserAgent,
         "?url", "no plain file name"},
        {"not json", "yem", "contentType=application/zip", kUserAgent, "?url", "no JSON object"},
    };
    size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = post(c.tenant, c.body, c.agent, c.query);
        EXPECT_EQ(400, r.status);
        EXPECT_NE(std::string::npos, vrtest::jsonMember(r.body, "error").find(c.problem)) << r.body;
        // Refused requests are recorded too, one entry each: the first case expects 1, the seventh
        // 7. The service is shared by all cases, so the count runs on.
        EXPECT_EQ(++recorded, service->records().size());
    }
    // Another tenant is no endpoint of the service at all.
    EXPECT_EQ(404, post("other", kZipBody).status);
}

TEST_F(UploadServiceTest, TheControlFileScriptsTheFailures) {
    // Each setControl replaces the whole file, so no setting of an earlier step carries over into
    // the next.
    service->setControl("{\"status\": 500, \"once\": true}");
    EXPECT_EQ(500, post("yem", kZipBody).status);
    // "once": the next request is answered normally.
    Response normal = post("yem", kZipBody);
    ASSERT_EQ(200, normal.status);

    service->setControl("{\"body\": \"<html>not json</html>\"}");
    Response text = post("yem", kZipBody);
    EXPECT_EQ(200, text.status);
    EXPECT_EQ("<html>not json</html>", text.body);

    // The delay only has to leave the answer intact; its length is not measured.
    service->setControl("{\"noUploadUrl\": true, \"delayMs\": 200}");
    Response noUrl = post("yem", kZipBody);
    EXPECT_EQ(200, noUrl.status);
    EXPECT_EQ("<missing>", vrtest::jsonMember(noUrl.body, "uploadUrl"));

    service->setControl("{\"upload\": \"fail\", \"failStatus\": 503}");
    const std::string failing = vrtest::jsonMember(post("yem", kZipBody).body, "uploadUrl");
    // The failure is written into the URL: the upload-URL request itself succeeds, and the later
    // PUT to that URL gets the 503.
    EXPECT_NE(std::string::npos, failing.find("/fail/503/")) << failing;
    EXPECT_EQ(503, exchange("PUT", targetOf(failing), "bytes", {"Content-type: application/zip"}).status);

    service->setControl("{\"upload\": \"redirect\"}");
    const std::string redirecting = vrtest::jsonMember(post("yem", kZipBody).body, "uploadUrl");
    Response moved = exchange("PUT", targetOf(redirecting), "bytes", {"Content-type: application/zip"});
    // exchange does not follow redirects, so the 307 and its Location can be checked here.
    EXPECT_EQ(307, moved.status);
    std::string location = redirecting;
    // Ten is the length of "/redirect/". The rest of the URL stays as it was, so its signature
    // must hold for the "/put/" target as well.
    location.replace(location.find("/redirect/"), 10, "/put/");
    EXPECT_EQ(location, moved.header("Location"));
    EXPECT_EQ(201, exchange("PUT", targetOf(location), "bytes", {"Content-type: application/zip"}).status);

    // Without a control file the service answers normally again.
    service->setControl("");
    EXPECT_EQ(200, post("yem", kZipBody).status);
}

TEST_F(UploadServiceTest, PutsNeedASignatureAndOnlyTheEndpointsTakePosts) {
    // The target has no "sig" argument, and the PUT is refused with 403. The two GETs tell an
    // unknown path (404) from a known endpoint with the wrong method (405).
    EXPECT_EQ(403, exchange("PUT", "/put/x.zip", "bytes", {}).status);
    EXPECT_EQ(404, exchange("GET", "/fileupload/", "", {}).status);
    EXPECT_EQ(405, exchange("GET", "/fileupload/tenants/yem/public/path/endpoint-legacy?url", "", {}).status);
}

TEST_F(UploadServiceTest, StoppingTheScriptStopsNginx) {
    const pid_t nginx = service->nginxPid();
    ASSERT_GT(nginx, 0);
    // Signal 0 delivers nothing and only asks whether the process exists, which proves that the
    // pid was live before the stop.
    ASSERT_EQ(0, kill(nginx, 0));
    // The service's destructor calls stop() again at the end of the test, so a second call must do
    // no harm.
    service->stop();
    // The script waits for nginx before it exits, and stop() waits for the script.
    EXPECT_EQ(-1, kill(nginx, 0));
    // ESRCH means that the pid is gone altogether; a zombie not yet waited for would still answer
    // 0.
    EXPECT_EQ(ESRCH, errno);
    // With nginx gone nothing listens on the port, so the connection is refused.
    EXPECT_EQ(-1, connectTo(service->port()));
}

}  // namespace
