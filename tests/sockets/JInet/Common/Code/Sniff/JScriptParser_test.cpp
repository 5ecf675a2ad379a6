// The PAC and INS text parser against scripts nginx serves (redirects by `return 302`): the text
// rules as one table, the INS redirect chain and its limit, Host following an INS redirect to
// another port, "https" never fetched, size bounds, file scripts, cancel, and what is logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JInetConfig.h"
#include "JProxySnifferCreators.h"
#include "JScriptParser.h"
#include "JScriptProcessorTestUtil.h"
#include "JScriptSource.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jinet;
using Proxies = std::vector<std::pair<std::string, int>>;

namespace {

JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

std::shared_ptr<JScriptParser> newParser(bool pacScan = true) {
    std::shared_ptr<JScriptParser> parser;
    EXPECT_EQ(VrError::eNoError, JScriptParser::create(parser).getCode());
    parser->setConfig(&config());
    parser->setPacScanEnabled(pacScan);
    return parser;
}

class JScriptParserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vrtest::haveNginx()) return;
        dir = new vrtest::TempDir();
        // The second server only answers the INS chain's last step and logs the Host it got.
        vrtest::NginxOptions otherOptions;
        otherOptions.httpDirectives = "log_format hosts '$http_host $request_uri';";
        otherOptions.serverDirectives = "access_log " + dir->file("hosts.log") + " hosts;";
        otherDir = new vrtest::TempDir();
        other = new vrtest::NginxServer(*otherDir, "", "", otherOptions);
        std::ofstream(other->root() + "/last.ins") << "[Proxy]\nHTTP_Proxy_Server=last.example:3128\n";

        vrtest::NginxOptions options;
        const std::string otherPort = std::to_string(other->port());
        options.serverDirectives =
            "location = /moved.pac { return 302 /pac1.pac; }\n"
            "    location = /to-other.ins { return 200 \"[URL]\\nAutoConfigURL=http://127.0.0.1:" + otherPort +
            "/last.ins\\n\"; }\n"
            "    location = /big-chunked.pac { echo_duplicate 65536 \"proxy a.b:8080;  \"; }\n";
        nginx = new vrtest::NginxServer(*dir, "", "", options);
        const std::string base = "http://127.0.0.1:" + std::to_string(nginx->port());
        std::ofstream(nginx->root() + "/pac1.pac")
            << "function FindProxyForURL(url, host) {\n  return \"PROXY a.example:8080; SOCKS b.example:1080; DIRECT\";\n}\n";
        // An INS chain of six files, each naming the next and one proxy.
        for (int i = 1; i <= 6; ++i) {
            std::ofstream(nginx->root() + "/chain" + std::to_string(i) + ".ins")
                << "[Proxy]\nHTTP_Proxy_Server=hop" << i << ".example:80" << i << "\n[URL]\nAutoConfigJSURL=" << base
                << "/chain" << i + 1 << ".ins\n";
        }
        std::ofstream(nginx->root() + "/big.pac") << std::string(2 * 1024 * 1024, ' ');
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete other;
        delete dir;
        delete otherDir;
        nginx = other = NULL;
        dir = otherDir = NULL;
    }
    void SetUp() override {
        if (nginx == NULL) GTEST_SKIP() << "nginx not installed";
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + path;
    }
    // Serves text under name and parses it.
    Proxies parseText(const std::string& name, const std::string& text, bool pacScan = true) {
        std::ofstream(nginx->root() + "/" + name) << text;
        vrtest::ScriptRun run;
        auto recorder = run.add(newParser(pacScan), url("/" + name));
        EXPECT_TRUE(run.run());
        EXPECT_EQ(1, recorder->started);
        EXPECT_EQ(1, recorder->finished);
        return recorder->proxies;
    }

    static vrtest::TempDir* dir;
    static vrtest::TempDir* otherDir;
    static vrtest::NginxServer* nginx;
    static vrtest::NginxServer* other;
};

vrtest::TempDir* JScriptParserTest::dir = NULL;
vrtest::TempDir* JScriptParserTest::otherDir = NULL;
vrtest::NginxServer* JScriptParserTest::nginx = NULL;
vrtest::NginxServer* JScriptParserTest::other = NULL;

}  // namespace

TEST_F(JScriptParserTest, TextRules) {
    struct Case {
        const char* name;
        const char* text;
        Proxies expected;
    } cases[] = {
        {"pac example", "return \"PROXY a.example:8080; SOCKS b.example:1080; DIRECT\";",
         {{"1 a.example:8080", -20}, {"2 b.example:1080", -25}}},
        {"ins marker in capitals, blanks around =, case kept", "[PROXY]\nHTTP_Proxy_Server = Proxy.Example:8080\n",
         {{"1 Proxy.Example:8080", 0}}},
        {"ins http, secure and socks in that order",
         "[proxy]\nsocks_proxy_server=s.example:1080\nsecure_proxy_server=\t=sec.example:443\r\nhttp_proxy_server=h.example:80\n",
         {{"1 h.example:80", 0}, {"1 sec.example:443", 0}, {"2 s.example:1080", -5}}},
        {"ins key followed by a letter", "[proxy]\nhttp_proxy_serverX=h.example:80\n", {}},
        {"ins key at the very end", "[url]\nhttp_proxy_server", {}},
        {"ins value without a port", "[url]\nhttp_proxy_server=h.example\n", {}},
        {"pac port 65535 rejected", "return \"PROXY p.example:65535; PROXY q.example:65534; DIRECT\";",
         {{"1 q.example:65534", -20}}},
        {"proxy at the very end", "var x = 1; // proxy", {}},
        {"word at the end of the text", "return PROXY", {}},
        {"blanks then the end", "PROXY   ", {}},
        {"FindProxyForURL passed over", "function FindProxyForURL(u, h) { return \"DIRECT\"; }", {}},
        {"token ends at a line break", "PROXY\tt.example:3128\nSOCKS\n u.example:1080", {{"1 t.example:3128", -20}}},
        {"ipv6 token", "PROXY [::1]:3128;", {{"1 [::1]:3128", -20}}},
        {"one proxy as the whole answer, in either quote",
         "return \"PROXY a.example:8080\"; return 'SOCKS b.example:1080';",
         {{"1 a.example:8080", -20}, {"2 b.example:1080", -25}}},
        {"same proxy twice", "PROXY d.example:1; SOCKS d.example:1;", {{"1 d.example:1", -20}, {"2 d.example:1", -25}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, parseText("rule" + std::to_string(++n) + ".txt", c.text)) << c.name;
    }
}

TEST_F(JScriptParserTest, PacScanSwitchedOffStillFinishes) {
    EXPECT_EQ(Proxies(), parseText("off.pac", "return \"PROXY a.example:8080\";", false));
    // The INS rules do not depend on it.
    EXPECT_EQ(Proxies({{"1 i.example:80", 0}}), parseText("off.ins", "[proxy]\nhttp_proxy_server=i.example:80", false));
}

TEST_F(JScriptParserTest, HttpRedirectIsFollowedAndLogged) {
    vrtest::LogCapture log;
    vrtest::ScriptRun run;
    auto recorder = run.add(newParser(), url("/moved.pac"));
    ASSERT_TRUE(run.run());
    EXPECT_EQ(Proxies({{"1 a.example:8080", -20}, {"2 b.example:1080", -25}}), recorder->proxies);
    EXPECT_TRUE(log.has(1, "JScriptParser: HTTP redirect, code=302, url=" + url("/pac1.pac")));
    EXPECT_TRUE(log.has(1, "JScriptParser: PAC PROXY(proxy): a.example:8080"));
    EXPECT_TRUE(log.has(1, "JScriptParser: PAC PROXY(socks): b.example:1080"));
    EXPECT_EQ(1, run.directorListener->done);
    EXPECT_FALSE(run.directorListener->succeeded);
}

TEST_F(JScriptParserTest, InsRedirectLimitKeepsWhatWasFound) {
    vrtest::LogCapture log;
    vrtest::ScriptRun run;
    auto recorder = run.add(newParser(), url("/chain1.ins"));
    ASSERT_TRUE(run.run());
    // chain1 plus four redirects; the fifth is refused.
    EXPECT_EQ(Proxies({{"1 hop1.example:801", 0},
                       {"1 hop2.example:802", 0},
                       {"1 hop3.example:803", 0},
                       {"1 hop4.example:804", 0},
                       {"1 hop5.example:805", 0}}),
              recorder->proxies);
    EXPECT_TRUE(log.has(2, "JScriptParser: INS redirect limit reached"));
    EXPECT_TRUE(log.has(1, "JScriptParser: INS PROXY(http): hop5.example:805"));
    EXPECT_EQ(1, recorder->finished);
    EXPECT_EQ(std::string::npos, nginx->accessLog().find("/chain6.ins"));
}

TEST_F(JScriptParserTest, InsRedirectToAnotherPortSendsThatHost) {
    vrtest::ScriptRun run;
    auto recorder = run.add(newParser(), url("/to-other.ins"));
    ASSERT_TRUE(run.run());
    EXPECT_EQ(Proxies({{"1 last.example:3128", 0}}), recorder->proxies);
    std::string hosts;
    for (int i = 0; i < 200 && hosts.empty(); ++i) {
        hosts = vrtest::readFile(dir->file("hosts.log"));
        if (hosts.empty()) usleep(10000);
    }
    EXPECT_EQ("127.0.0.1:" + std::to_string(other->port()) + " /last.ins\n", hosts);
}

TEST_F(JScriptParserTest, HttpsIsNeverFetched) {
    const std::string before = nginx->accessLog();
    vrtest::ScriptRun run;
    auto recorder = run.add(newParser(), "https://127.0.0.1:" + std::to_string(nginx->port()) + "/pac1.pac");
    ASSERT_TRUE(run.run());
    EXPECT_TRUE(recorder->proxies.empty());
    EXPECT_EQ(1, recorder->finished);
    EXPECT_EQ(1, run.directorListener->done);
    EXPECT_EQ(before, nginx->accessLog());
}

TEST_F(JScriptParserTest, SizeBounds) {
    {
        std::shared_ptr<JScriptParser> parser = newParser();
        vrtest::ScriptRun run;
        auto recorder = run.add(parser, url("/big.pac"));
        ASSERT_TRUE(run.run());
        EXPECT_EQ(VrError::eTooMany, parser->getResult().getCode());
        EXPECT_EQ(0, strncmp("HTTP response body too big", parser->getResult().getMessage(), 26));
        EXPECT_EQ(1, recorder->finished);
    }
    {
        std::shared_ptr<JScriptParser> parser = newParser();
        vrtest::ScriptRun run;
        auto recorder = run.add(parser, url("/big-chunked.pac"));
        ASSERT_TRUE(run.run());
        EXPECT_EQ(VrError::eTooMany, parser->getResult().getCode()) << parser->getResult().getMessage();
        EXPECT_TRUE(recorder->proxies.empty());
    }
}

TEST(JScriptParserLocal, FileScriptsAndBadUrls) {
    vrtest::TempDir dir;
    ASSERT_TRUE(vrtest::writeFile(dir.file("local.pac"), "return \"PROXY l.example:3128; DIRECT\";"));
    vrtest::LogCapture log;
    struct Case {
        std::string url;
        Proxies expected;
    } cases[] = {
        {"file://" + dir.file("local.pac"), {{"1 l.example:3128", -20}}},
        {"FILE://localhost" + dir.file("local.pac"), {{"1 l.example:3128", -20}}},
        {"file://elsewhere" + dir.file("local.pac"), {}},
        {"file://" + dir.file("missing.pac"), {}},
        {"file://" + dir.path(), {}},
        {"http://user:secret@127.0.0.1:1/x.pac", {}},
        {"http://127.0.0.1:0/x.pac", {}},
    };
    for (const Case& c : cases) {
        vrtest::ScriptRun run;
        auto recorder = run.add(newParser(), c.url);
        ASSERT_TRUE(run.run()) << c.url;
        EXPECT_EQ(c.expected, recorder->proxies) << c.url;
        EXPECT_EQ(1, recorder->finished) << c.url;
    }
    EXPECT_TRUE(log.has(1, "Invalid URL for proxy script: http://127.0.0.1:1/x.pac"));
    EXPECT_TRUE(log.has(1, "JScriptParser: enter, scriptUrl=http://127.0.0.1:1/x.pac"));
    for (const std::string& line : log.messages()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

TEST(JScriptParserLocal, CancelFinishesWithoutReport) {
    // A server that takes the connection and never answers.
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(server, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(server, reinterpret_cast<sockaddr*>(&address), &length));
    vrtest::ScriptRun run;
    auto parser = newParser();
    auto recorder = run.add(parser, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.pac");
    run.director->start(&run.scheduler, 20000);
    run.director->cancel();
    for (int i = 0; i < 20; ++i) run.scheduler.runOnce(5);
    EXPECT_EQ(1, recorder->started);
    EXPECT_EQ(1, recorder->finished);
    EXPECT_EQ(0, run.directorListener->done);
    close(server);
}

TEST(JScriptParserLocal, LoggedUrlsLoseUserAndPassword) {
    EXPECT_STREQ("http://h/x", scriptUrlForLog("http://u:p@h/x").c_str());
    EXPECT_STREQ("http://h:8080/x?a@b", scriptUrlForLog("http://u@h:8080/x?a@b").c_str());
    EXPECT_STREQ("h/x", scriptUrlForLog("u:p@h/x").c_str());
    EXPECT_STREQ("http://h/x@y", scriptUrlForLog("http://h/x@y").c_str());
}

TEST(JScriptParserLocal, CreatorReadsThePacScanSwitch) {
    JInetConfig own;
    JScriptParserCreator creator(&own);
    auto on = std::dynamic_pointer_cast<JScriptParser>(creator.createProcessor());
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->isPacScanEnabled());
    ASSERT_EQ(VrError::eNoError, own.setParameter(IJInetParam::eDisablePacParsing, 1));
    auto off = std::dynamic_pointer_cast<JScriptParser>(creator.createProcessor());
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->isPacScanEnabled());
}
