// The JEDI message parser on a table of lines, and the "JEDI PING" stage against the fixture
// server: the ping's bytes, an answer in one read or split, rejected and malformed answers, a
// peer that closes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JHttpPieceServer.h"
#include "JJediMessage.h"
#include "JJediPingStage.h"
#include "JSocketConnectManager.h"
#include "JSslStageTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

struct ParseCase {
    const char* line;
    bool ok;
    const char* response;  // expected value of "response" when ok
};

const ParseCase kCases[] = {
    {"JEDI response=0 HTTP/1.0", true, "0"},
    {"  JEDI\tresponse=0&jedi=100 \t HTTP/1.0", true, "0"},
    {"JEDI response=%30 HTTP/1.0", true, "0"},
    {"JEDI response=1 HTTP/1.0 trailing words", true, "1"},
    {"JEDI a+b=c%20d&noequals&response=0 HTTP/1.0", true, "0"},
    {"jedi response=0 HTTP/1.0", false, ""},
    {"JEDI response=0", false, ""},
    {"JEDI response=0 ", false, ""},
    {"JEDI response=0 HTTP/1.1", false, ""},
    {"JEDI", false, ""},
    {"", false, ""},
    {"GET / HTTP/1.0", false, ""},
};

}  // namespace

TEST(JediMessage, ParsesTheTable) {
    for (const ParseCase& c : kCases) {
        VrQueryString query;
        VrResult r = parseJediMessageText(query, c.line);
        if (!c.ok) {
            EXPECT_EQ(VrError::eBadProtocol, r.getCode()) << c.line;
            EXPECT_STREQ("Malformed JEDI message", r.getMessage()) << c.line;
            continue;
        }
        ASSERT_EQ(VrError::eNoError, r.getCode()) << c.line;
        VrString value;
        EXPECT_TRUE(getJediMessageValue(query, "response", value)) << c.line;
        EXPECT_STREQ(c.response, value.c_str()) << c.line;
    }
}

TEST(JediMessage, DecodesKeysAndValuesAndAddsMissingKeys) {
    VrQueryString query;
    ASSERT_EQ(VrError::eNoError, parseJediMessageText(query, "JEDI a+b=c%20d&x=1 HTTP/1.0").getCode());
    VrString value;
    EXPECT_TRUE(getJediMessageValue(query, "a b", value));
    EXPECT_STREQ("c d", value.c_str());
    EXPECT_FALSE(getJediMessageValue(query, "missing", value));
    EXPECT_STREQ("", value.c_str());
    EXPECT_EQ(VrError::eNoError, query.getValue("missing", value).getCode());
    // Latin-1 bytes come in as their UTF-8 characters.
    VrQueryString latin;
    ASSERT_EQ(VrError::eNoError, parseJediMessageText(latin, "JEDI k=\xe9 HTTP/1.0").getCode());
    EXPECT_TRUE(getJediMessageValue(latin, "k", value));
    EXPECT_STREQ("\xc3\xa9", value.c_str());
}

TEST(JediMessage, PingRequestIsTheFixedText) {
    EXPECT_EQ(std::string("JEDI request=ping&jedi=100 HTTP/1.0\r\n\r\n"), std::string(kJediPingRequest));
    EXPECT_EQ(39u, strlen(kJediPingRequest));
}

namespace {

class JJediPingStageTest : public ::testing::Test {
protected:
    // A ping stage over the server's connected socket, started on a director.
    std::shared_ptr<JJediPingStage> startPing(vrtest::PieceServerProcess& server) {
        auto manager = std::make_shared<JSocketSimpleManager>();
        manager->setSocket(server.socket);
        auto stage = std::make_shared<JJediPingStage>();
        stage->setConnectManager(manager);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
        run->director->start(&scheduler, 20000);
        return stage;
    }

    JScheduler scheduler;
    std::shared_ptr<vrtest::DirectorRun> run;
};

// The 39 bytes of the ping gate 39 pieces: the answer line, then nothing, so a 40th piece comes
// only when the test sends a byte of its own.
std::vector<std::string> gatedAnswer(const std::string& line, const std::string& rest) {
    std::vector<std::string> pieces(39, std::string());
    pieces[0] = line;
    pieces.push_back(rest);
    return pieces;
}

// The JEDI server of the request mode: reads the ping (head ends with the empty line) and
// answers with the pieces.
class JediServer : public vrtest::PieceServerProcess {
public:
    JediServer(const std::vector<std::string>& pieces, const std::string& record) {
        launch("{\"mode\": \"request\", \"close\": false, \"record\": \"" + record +
               "\", \"responses\": [{\"pieces\": " + hexList(pieces) + "}]}");
    }
};

}  // namespace

TEST_F(JJediPingStageTest, AnswerInOneReadCompletes) {
    vrtest::TempDir dir;
    std::string record = dir.file("request.bin");
    JediServer server({"JEDI response=0&jedi=100 HTTP/1.0\r\n\r\n"}, record);
    ASSERT_TRUE(server.ok());
    auto stage = startPing(server);
    VrResult r = run->wait(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(1, run->reports);
    EXPECT_EQ(std::string(kJediPingRequest), vrtest::readFile(record));
    // Nothing of the answer is left behind for the next reader.
    EXPECT_EQ(0u, server.socket->getReadAheadCount());
}

TEST_F(JJediPingStageTest, SplitAnswerCompletesOnTheNextLine) {
    vrtest::HttpPieceServer server(gatedAnswer("JEDI response=%30 HTTP/1.0\r\n", "\r\n"), false);
    ASSERT_TRUE(server.ok());
    startPing(server);
    // The answer line alone does not end the stage.
    run->wait(scheduler, 500);
    ASSERT_EQ(vrtest::DirectorRun::eRunning, run->outcome);
    char ask = 'n';
    ASSERT_EQ(1, ::send(server.socket->getDescriptor(), &ask, 1, MSG_NOSIGNAL));
    VrResult r = run->wait(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(1, run->reports);
}

TEST_F(JJediPingStageTest, RejectedAndMalformedAnswers) {
    struct Case {
        const char* answer;
        VrResultCode code;
        const char* text;
    } cases[] = {
        {"JEDI response=1 HTTP/1.0\r\n\r\n", VrError::eBadProtocol, "JEDI ping rejected"},
        {"JEDI jedi=100 HTTP/1.0\r\n\r\n", VrError::eBadProtocol, "JEDI ping rejected"},
        {"jedi response=0 HTTP/1.0\r\n\r\n", VrError::eBadProtocol, "Failed to parse JEDI ping response"},
        {"JEDI response=0\r\n\r\n", VrError::eBadProtocol, "Malformed JEDI message"},
        {"HTTP/1.1 200 OK\r\n\r\n", VrError::eBadProtocol, "Failed to parse JEDI ping response"},
        {"", VrError::eEnd, ""},
    };
    for (const Case& c : cases) {
        vrtest::HttpPieceServer server({c.answer}, true);
        ASSERT_TRUE(server.ok());
        startPing(server);
        VrResult r = run->wait(scheduler, 20000);
        EXPECT_EQ(c.code, r.getCode()) << c.answer << ": " << r.getMessage();
        EXPECT_NE(nullptr, strstr(r.getMessage(), c.text)) << r.getMessage();
        EXPECT_EQ(1, run->reports);
    }
}

TEST_F(JJediPingStageTest, WriteFailureIsAnIoError) {
    vrtest::HttpPieceServer server({"x"}, true);
    ASSERT_TRUE(server.ok());
    server.socket->close();
    startPing(server);
    VrResult r = run->wait(scheduler, 20000);
    EXPECT_EQ(VrError::eIOError, r.getCode()) << r.getMessage();
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Failed to send JEDI ping, code=")) << r.getMessage();
}

TEST_F(JJediPingStageTest, CancelStopsMonitoring) {
    vrtest::HttpPieceServer server(gatedAnswer("JEDI response=0 HTTP/1.0\r\n", "\r\n"), false);
    ASSERT_TRUE(server.ok());
    startPing(server);
    run->wait(scheduler, 300);
    run->director->cancel();
    char ask = 'n';
    ::send(server.socket->getDescriptor(), &ask, 1, MSG_NOSIGNAL);
    run->wait(scheduler, 300);
    EXPECT_EQ(vrtest::DirectorRun::eCancelled, run->outcome);
    EXPECT_EQ(1, run->reports);
}
