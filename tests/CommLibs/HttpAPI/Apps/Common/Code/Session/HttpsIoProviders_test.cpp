// The HTTPS exchange provider: its request checks with their exact texts, the factory's other
// kind, and providers of one address set sharing the session's server agent until the last goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HttpHostTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "HttpsFileDownloadRequest.h"
#include "HttpSession.h"
#include "HttpsIoProviders.h"
#include "JCommProviderCreator.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JSchedulerInterface.h"
#include "VrFailingAllocTestUtil.h"

using namespace comm::http;
using namespace sockets::jinet;

namespace {

// A caller's body whose size is not known up front.
class UnsizedReader : public IHttpBodyReader {
public:
    VrResult getSize(vruint64&) override { return VrResult(VrError::eNotImplemented); }
    VrResult read(vruint32, VrMemBlock&) override { return VrResult(VrError::eEnd); }
    VrResult rewind() override { return VrResult(VrError::eNoError); }
};

HttpRequestInfo request(vruint32 method, const char* host = "localhost", const char* uri = "/x") {
    HttpRequestInfo r;
    r.method = method;
    r.host = host;
    r.uri = uri;
    return r;
}

std::string check(const char* expression) { return std::string("Parameter check \"") + expression + "\" failed at "; }

}  // namespace

TEST(HttpsProviderChecks, Table) {
    auto empty = vrtest::memoryBody("");
    auto one = vrtest::memoryBody("a");
    auto unsized = vrtest::readerBody(std::make_shared<UnsizedReader>());
    auto none = std::make_shared<HttpMessageUploader>();
    ASSERT_TRUE(empty && one && unsized);
    struct Case {
        const char* name;
        HttpRequestInfo request;
        std::shared_ptr<IHttpBodyUploadInternal> body;
        VrResultCode code;
        std::string message;  // the start of it
    };
    const std::string needBody = check("bodyUploader.get() != nullptr");
    const std::string needSource = check("sourceReader.get() != nullptr");
    const std::string needContent = check("( ::_isVrResultError(ecRes) ) || (bodySize > 0)");
    const std::string noContent = check("!( ::_isVrResultError(ecRes) ) && (bodySize == 0)");
    const Case cases[] = {
        {"GET without body", request(0), nullptr, 2000, ""},
        {"GET with 0 bytes", request(0), empty, 2000, ""},
        {"GET with an upload without source", request(0), none, 2000, ""},
        {"GET with 1 byte", request(0), one, 2005, noContent},
        {"DELETE with an unsized body", request(3), unsized, 2005, noContent},
        {"HEAD with 1 byte", request(4), one, 2005, noContent},
        {"OPTIONS with 0 bytes", request(6), empty, 2000, ""},
        {"POST with 1 byte", request(1), one, 2000, ""},
        {"POST with an unsized body", request(1), unsized, 2000, ""},
        {"POST with 0 bytes", request(1), empty, 2005, needContent},
        {"PUT without body", request(2), nullptr, 2005, needBody},
        {"PATCH with an upload without source", request(5), none, 2005, needSource},
        {"method 7", request(7), nullptr, 2005, "Invalid HTTP method"},
        {"method 7 with a body", request(7), one, 2005, "Invalid HTTP method"},
        {"empty host", request(0, ""), nullptr, 2005, check("request.host.isEmpty() == VrStatus::eNo")},
        {"empty uri", request(0, "localhost", ""), nullptr, 2005, check("request.uri.isEmpty() == VrStatus::eNo")},
        {"body checked before host", request(2, ""), nullptr, 2005, needBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrResult r = HttpsProviderBase::_checkRequest(c.request, c.body, 1000, false);
        EXPECT_EQ(c.code, r.getCode());
        std::string message = r.getMessage();
        if (c.code == 2005 && c.message == "Invalid HTTP method") EXPECT_EQ(c.message, message);
        else if (c.code == 2005) {
            EXPECT_EQ(0u, message.find(c.message)) << message;
            EXPECT_NE(std::string::npos, message.find("httpsioproviders.cpp")) << message;
        }
    }
}

class ProviderSessionTest : public ::testing::Test {
protected:
    static const vrint32 kInetSession = 11;
    void SetUp() override {
        JInetInterface::initialize();
        JInetInterface::createSession(kInetSession, std::make_shared<JInetConfig>());
        JInetInterface::createSession(kInetSession, std::make_shared<JHttpsSocketProviderCreator>());
        JInetInterface::createSession(kInetSession, JInetInterface::createHttpsInstaller());
        sockets::jscheduler::JSchedulerInterface::initialize();
        session = std::make_shared<HttpSession>();
        ASSERT_EQ(2000, session->init(kInetSession).getCode());
        handle = std::make_shared<HttpSessionExternal>(session);
    }
    void TearDown() override {
        handle.reset();
        session.reset();
        JInetInterface::shutdown();
    }
    static HttpServerAddressLists servers(const char* host) {
        HttpServerAddressLists s;
        s.addServer("", host, "");
        s.ports.push_back(443);
        return s;
    }
    HttpSessionPtr session;
    IHttpSessionOpaquePtr handle;
};

TEST_F(ProviderSessionTest, ProvidersOfOneAddressSetShareTheAgentUntilTheLastGoes) {
    HttpsIoProviderFactory factory;
    EXPECT_EQ(2018, factory.createOtherProvider().getCode());
    IHttpExchangeProviderPtr a, b, c;
    ASSERT_EQ(2000, factory.createExchangeProvider(handle, servers("localhost"), a).getCode());
    ASSERT_EQ(2000, factory.createExchangeProvider(handle, servers("localhost"), b).getCode());
    auto shimA = std::dynamic_pointer_cast<HttpsExchangeProvider>(a)->getAgentShim();
    auto shimB = std::dynamic_pointer_cast<HttpsExchangeProvider>(b)->getAgentShim();
    ASSERT_TRUE(shimA && shimB);
    EXPECT_EQ(shimA->getAgent(), shimB->getAgent());
    EXPECT_EQ(1u, session->getAgentCount());
    EXPECT_EQ(2u, session->getAgentUseCount(servers("localhost")));
    ASSERT_EQ(2000, factory.createExchangeProvider(handle, servers("example.invalid"), c).getCode());
    EXPECT_EQ(2u, session->getAgentCount());

    // A request that fails the checks is refused, wrapped, and queues nothing.
    IHttpExchangePtr exchange;
    VrResult r = a->createExchange(request(1), nullptr, 1000, true, nullptr, exchange);
    EXPECT_EQ(2005, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    EXPECT_FALSE(exchange);
    // A handle keeps the agent in use after its provider has gone.
    ASSERT_EQ(2000, b->createExchange(request(0), nullptr, 1000, false, nullptr, exchange).getCode());
    ASSERT_TRUE(exchange);
    EXPECT_EQ(2000, exchange->cancel().getCode());
    shimA.reset();
    shimB.reset();
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(1u, session->getAgentUseCount(servers("localhost")));
    exchange.reset();
    EXPECT_EQ(0u, session->getAgentUseCount(servers("localhost")));
    EXPECT_EQ(0u, session->getAgentUseCount(servers("example.invalid")));
    // Released, the agents wait for the idle time-out; a shut-down ends them.
    EXPECT_EQ(2u, session->getAgentCount());
}

// Every provider kind queues what passes its checks; a request object that cannot be made is the
// listener's failure, and the create operation still answers 2000 with no handle.
TEST_F(ProviderSessionTest, DownloadRequestThatCannotBeMadeIsTheListenersFailure) {
    HttpsIoProviderFactory factory;
    IHttpFileDownloadProviderPtr files;
    IHttpPushStreamDownloadProviderPtr streams;
    ASSERT_EQ(2000, factory.createFileDownloadProvider(handle, servers("localhost"), files).getCode());
    ASSERT_EQ(2000, factory.createPushStreamDownloadProvider(handle, servers("localhost"), streams).getCode());
    EXPECT_EQ(1u, session->getAgentCount());

    auto fileListener = std::make_shared<vrtest::RecordingFileListener>();
    IHttpFileDownloadPtr file;
    g_failNextNothrowOfSize = sizeof(HttpsFileDownloadRequest);
    ASSERT_EQ(2000, files->createFileDownload(request(0), nullptr, 1000, false, "/tmp/unused", fileListener, file)
                        .getCode());
    g_failNextNothrowOfSize = 0;
    EXPECT_FALSE(file);
    ASSERT_EQ(std::vector<std::string>{"failure"}, fileListener->seen());
    EXPECT_EQ(2004, fileListener->result.getCode());
    EXPECT_STREQ("Failed to create HTTP request", fileListener->result.getMessage());

    auto streamListener = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr stream;
    g_failNextNothrowOfSize = sizeof(HttpsPushStreamDownloadRequest);
    ASSERT_EQ(2000, streams->createPushStreamDownload(request(0), nullptr, 1000, false, streamListener, stream)
                        .getCode());
    g_failNextNothrowOfSize = 0;
    EXPECT_FALSE(stream);
    ASSERT_EQ(std::vector<std::string>{"failure"}, streamListener->seen());
    EXPECT_EQ(2004, streamListener->result.getCode());

    // Made, a download is queued and its handle cancels it.
    ASSERT_EQ(2000, streams->createPushStreamDownload(request(0), nullptr, 1000, false, streamListener, stream)
                        .getCode());
    ASSERT_TRUE(stream);
    EXPECT_EQ(2000, stream->cancel().getCode());
}
