// The system-settings sniffers over the environment and GNOME records, and the stored-values
// sniffer over a configuration in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "JCredentialsTestUtil.h"
#include "JProxyCredentials.h"
#include "JProxySniffers.h"
#include "JSniffRecorders.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSystemProxySettings.h"

using namespace sockets::jinet;
using vrplatform::SystemProxySettings;

namespace {

typedef std::map<std::string, std::string> Env;

vrplatform::EnvironmentReader readerOf(const Env& env) {
    return [env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? NULL : found->second.c_str();
    };
}

// The record the sniffers read in these tests.
Env g_env;
bool g_available = true;
bool readTestSettings(SystemProxySettings& out, std::vector<vrplatform::ProxyCredentials>* credentials) {
    if (!g_available) return false;
    return vrplatform::readEnvironmentProxySettings(readerOf(g_env), out, credentials);
}

std::vector<std::string> sniffDirect(const Env& env) {
    g_env = env;
    vrtest::ResolverRecorder resolver;
    JDirectSnifferSafari sniffer;
    sniffer.setResolver(&resolver);
    sniffer.handleSniff(NULL);
    return resolver.lines;
}

class SystemSniffers : public ::testing::Test {
protected:
    void SetUp() override {
        setSystemProxySettingsReader(readTestSettings);
        g_available = true;
    }
    void TearDown() override { setSystemProxySettingsReader(NULL); }
};

}  // namespace

TEST_F(SystemSniffers, EnvironmentTable) {
    struct Case {
        Env env;
        std::vector<std::string> expected;
    } cases[] = {
        // Set means enabled: 100, SOCKS 95; a missing port is the scheme's.
        {{{"http_proxy", "http://proxy.test"}}, {"1 proxy.test:80 100/1 4096/0"}},
        {{{"http_proxy", "proxy.test:3128/"}, {"https_proxy", "http://proxy2.test:8080"}},
         {"1 proxy.test:3128 100/1 4096/0", "1 proxy2.test:8080 100/1 4096/0"}},
        // Upper-case HTTP_PROXY is never read (a CGI request header could set it).
        {{{"HTTP_PROXY", "http://evil.test:80"}}, {}},
        {{{"HTTPS_PROXY", "evil2.test:81"}, {"https_proxy", "good.test:82"}}, {"1 good.test:82 100/1 4096/0"}},
        {{{"HTTPS_PROXY", "upper.test:83"}}, {"1 upper.test:83 100/1 4096/0"}},
        // all_proxy: a SOCKS scheme is the SOCKS proxy, another fills HTTPS when unset.
        {{{"all_proxy", "socks5://socks.test"}}, {"2 socks.test:1080 95/1 4096/0"}},
        {{{"ALL_PROXY", "socks5h://s.test:9050"}, {"http_proxy", "h.test:1"}},
         {"1 h.test:1 100/1 4096/0", "2 s.test:9050 95/1 4096/0"}},
        {{{"all_proxy", "http://all.test:8000"}, {"https_proxy", "https.test:8001"}}, {"1 https.test:8001 100/1 4096/0"}},
        {{{"all_proxy", "all.test:8000"}}, {"1 all.test:8000 100/1 4096/0"}},
        // IPv6 hosts lose their brackets; ports 0 and 70000 drop the entry.
        {{{"http_proxy", "http://[fe80::1]:3128"}}, {"1 [fe80::1]:3128 100/1 4096/0"}},
        {{{"http_proxy", "http://p.test:0"}, {"https_proxy", "q.test:70000"}}, {}},
        {{{"http_proxy", "http://p.test:abc"}}, {}},
        // A TLS proxy or an unknown scheme is not one we can speak to.
        {{{"http_proxy", "https://p.test:443"}, {"https_proxy", "ftp://q.test:21"}}, {}},
        // The user and password never reach the endpoint.
        {{{"http_proxy", "http://alice:s3cret@auth.test:3128"}}, {"1 auth.test:3128 100/1 4096/0"}},
        {{{"http_proxy", ""}}, {}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& e : c.env) label += e.first + "=" + e.second + " ";
        EXPECT_EQ(c.expected, sniffDirect(c.env)) << label;
    }
}

TEST_F(SystemSniffers, EnvironmentCredentialsStayOutOfRecordAndLog) {
    vrtest::LogCapture log;
    Env env = {{"http_proxy", "http://alice:s%40cret@auth.test:3128"}, {"https_proxy", "http://other.test:3129"}};
    SystemProxySettings settings;
    std::vector<vrplatform::ProxyCredentials> credentials;
    ASSERT_TRUE(vrplatform::readEnvironmentProxySettings(readerOf(env), settings, &credentials));
    for (const auto& text : settings.texts) {
        EXPECT_EQ(std::string::npos, text.second.find("alice"));
        EXPECT_EQ(std::string::npos, text.second.find("cret"));
    }
    ASSERT_EQ(1u, credentials.size());
    EXPECT_EQ("auth.test", credentials[0].host);
    EXPECT_EQ(3128, credentials[0].port);
    EXPECT_EQ("alice", credentials[0].user);
    EXPECT_EQ("s@cret", credentials[0].password);

    EXPECT_EQ((std::vector<std::string>{"1 auth.test:3128 100/1 4096/0", "1 other.test:3129 100/1 4096/0"}),
              sniffDirect(env));
    for (const std::string& line : log.messages()) {
        EXPECT_EQ(std::string::npos, line.find("alice")) << line;
        EXPECT_EQ(std::string::npos, line.find("cret")) << line;
    }

    // Bound to that proxy's host and port alone.
    JEnvironmentProxyCredentials& held = JEnvironmentProxyCredentials::instance();
    held.reload(readerOf(env));
    UserCredentials found;
    ASSERT_TRUE(held.find("auth.test : 3128", found));
    EXPECT_STREQ("alice", found.userName.c_str());
    EXPECT_STREQ("s@cret", found.password.c_str());
    EXPECT_TRUE(held.find("AUTH.test : 3128", found));
    EXPECT_FALSE(held.find("auth.test : 3129", found));
    EXPECT_FALSE(held.find("other.test : 3129", found));
    EXPECT_FALSE(held.find("auth.test:3128", found));
    held.reload(readerOf({{"http_proxy", "http://bob:pw@[FE80::1]:8080"}, {"all_proxy", "socks5://carol:x@127.0.0.1"}}));
    EXPECT_TRUE(held.find("[fe80::1] : 8080", found));
    EXPECT_TRUE(held.find("127.0.0.1 : 1080", found));
    EXPECT_STREQ("carol", found.userName.c_str());
    held.reload(readerOf({}));
    EXPECT_EQ(0u, held.size());
}

TEST_F(SystemSniffers, ScriptUrlAndMissingSettings) {
    vrtest::LogCapture log;
    g_available = false;
    vrtest::ResolverRecorder resolver;
    vrtest::ScriptRegistrations scripts;
    JDirectSnifferSafari direct;
    direct.setResolver(&resolver);
    direct.handleSniff(NULL);
    JScriptSnifferSafari script;
    script.setScriptCollector(&scripts);
    script.handleSniff(NULL);
    EXPECT_TRUE(resolver.lines.empty());
    EXPECT_TRUE(scripts.lines.empty());
    EXPECT_TRUE(log.has(0, "JDirectSnifferSafari: Safari settings are not available"));
    EXPECT_TRUE(log.has(0, "JScriptSnifferSafari: Safari settings are not available"));
    // The environment carries no script URL.
    g_available = true;
    g_env = {{"http_proxy", "p.test:1"}};
    script.handleSniff(NULL);
    EXPECT_TRUE(scripts.lines.empty());
    EXPECT_TRUE(log.has(0, "JScriptSnifferSafari: Safari settings have no PAC file URL"));
}

TEST(SystemProxyEntry, ReadingRulesOfTheRecord) {
    SystemProxySettings s;
    s.texts["HTTPProxy"] = " \t[fe80::1]\r\n";
    s.numbers["HTTPPort"] = 8080;
    s.numbers["HTTPEnable"] = 0;
    VrString host;
    vruint16 port = 0;
    bool enabled = true;
    ASSERT_TRUE(readSystemProxyEntry(s, "HTTPProxy", "HTTPPort", "HTTPEnable", host, port, enabled));
    EXPECT_STREQ("fe80::1", host.c_str());
    EXPECT_EQ(8080, port);
    EXPECT_FALSE(enabled);
    s.numbers["HTTPPort"] = 65536;
    EXPECT_FALSE(readSystemProxyEntry(s, "HTTPProxy", "HTTPPort", "HTTPEnable", host, port, enabled));
    s.numbers["HTTPPort"] = 1;
    s.numbers.erase("HTTPEnable");
    EXPECT_FALSE(readSystemProxyEntry(s, "HTTPProxy", "HTTPPort", "HTTPEnable", host, port, enabled));
    s.numbers["HTTPEnable"] = 1;
    s.texts["HTTPProxy"] = " [ ] ";
    EXPECT_FALSE(readSystemProxyEntry(s, "HTTPProxy", "HTTPPort", "HTTPEnable", host, port, enabled));
}

// ---- GNOME: each case in a child with its own keyfile settings ----

namespace {

// Runs `gsettings set` lines and both sniffers in a child whose settings live in a temporary
// folder; answers the lines the sniffers reported, or "not available".
std::string gnomeCase(const std::vector<std::string>& sets, bool withSchema = true) {
    vrtest::TempDir dir;
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        if (!withSchema) setenv("GSETTINGS_SCHEMA_DIR", dir.path().c_str(), 1);
        if (!withSchema) setenv("XDG_DATA_DIRS", dir.path().c_str(), 1);
        for (const std::string& set : sets) {
            std::string command = "gsettings set " + set + " >/dev/null 2>&1";
            if (system(command.c_str()) != 0) _exit(3);
        }
        SystemProxySettings settings;
        std::string out;
        if (!vrplatform::readGnomeProxySettings(settings)) {
            out = "not available";
        } else {
            setSystemProxySettingsReader([](SystemProxySettings& o, std::vector<vrplatform::ProxyCredentials>*) {
                return vrplatform::readGnomeProxySettings(o);
            });
            vrtest::ResolverRecorder resolver;
            vrtest::ScriptRegistrations scripts;
            JDirectSnifferSafari direct;
            direct.setResolver(&resolver);
            direct.handleSniff(NULL);
            JScriptSnifferSafari script;
            script.setScriptCollector(&scripts);
            script.handleSniff(NULL);
            for (const std::string& l : resolver.lines) out += l + ";";
            for (const std::string& l : scripts.lines) out += l + ";";
        }
        if (write(fds[1], out.data(), out.size()) < 0) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
    return out;
}

}  // namespace

TEST(GnomeProxySettings, ModesGivePriorities) {
    if (access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) != 0 || system("command -v gsettings >/dev/null") != 0)
        GTEST_SKIP() << "gsettings-desktop-schemas or gsettings not installed";
    const std::vector<std::string> proxies = {
        "org.gnome.system.proxy.http host 'web.test'", "org.gnome.system.proxy.http port 3128",
        "org.gnome.system.proxy.https host '[fe80::1]'", "org.gnome.system.proxy.https port 3129",
        "org.gnome.system.proxy.socks host 'socks.test'", "org.gnome.system.proxy.socks port 1080",
        "org.gnome.system.proxy autoconfig-url 'http://wpad.test/proxy.pac'"};
    std::vector<std::string> manual(proxies);
    manual.push_back("org.gnome.system.proxy mode 'manual'");
    EXPECT_EQ("1 web.test:3128 100/1 4096/0;1 [fe80::1]:3129 100/1 4096/0;2 socks.test:1080 95/1 4096/0;"
              "http://wpad.test/proxy.pac 80/1 8192;",
              gnomeCase(manual));
    std::vector<std::string> none(proxies);
    none.push_back("org.gnome.system.proxy mode 'none'");
    EXPECT_EQ("1 web.test:3128 80/1 4096/0;1 [fe80::1]:3129 80/1 4096/0;2 socks.test:1080 75/1 4096/0;"
              "http://wpad.test/proxy.pac 80/1 8192;",
              gnomeCase(none));
    std::vector<std::string> automatic(proxies);
    automatic.push_back("org.gnome.system.proxy mode 'auto'");
    EXPECT_EQ("1 web.test:3128 80/1 4096/0;1 [fe80::1]:3129 80/1 4096/0;2 socks.test:1080 75/1 4096/0;"
              "http://wpad.test/proxy.pac 100/1 8192;",
              gnomeCase(automatic));
    // Nothing set: no proxy (port 0), the empty URL is none.
    EXPECT_EQ("", gnomeCase({}));
    EXPECT_EQ("not available", gnomeCase({}, false));
}

// ---- stored values ----

namespace {

class RegistrySniffer : public ::testing::Test {
protected:
    std::vector<std::string> sniff() {
        vrtest::ResolverRecorder resolver;
        JRegistrySniffer sniffer(&env.config);
        sniffer.setResolver(&resolver);
        sniffer.handleSniff(NULL);
        return resolver.lines;
    }
    std::shared_ptr<VrClearEntry> node(const std::string& path) {
        return std::make_shared<VrClearEntry>(VrString(path.c_str()), 1);
    }
    vrtest::CredentialsStoreEnv env;
};

}  // namespace

TEST_F(RegistrySniffer, StoredValuesEdgeCases) {
    // Nothing stored anywhere.
    EXPECT_TRUE(sniff().empty());
    // Only the old product path: read from there.
    auto old = node("Software/Vantrel/TestProduct_old/ConnectionInfo");
    old->setString("Proxy", "old.test:8080");
    old->setString("SOCKS", "oldsocks.test:1080");
    EXPECT_EQ((std::vector<std::string>{"1 old.test:8080 80/1 4/0", "2 oldsocks.test:1080 80/1 4/0"}), sniff());
    // The current path's node exists: only it is read.
    auto current = node("Software/Vantrel/TestProduct/ConnectionInfo");
    current->setString("SOCKS", "s.test:1080");
    EXPECT_EQ((std::vector<std::string>{"2 s.test:1080 80/1 4/0"}), sniff());
    // "ProxyNotes" empty: "Proxy" parsed; "SOCKS" in either case.
    current->setString("Proxy", "a.test:80;b.test:0;c.test;[::1]:3128");
    current->setString("ProxyNotes", "");
    EXPECT_EQ((std::vector<std::string>{"1 a.test:80 80/1 4/0", "1 [::1]:3128 80/1 4/0", "2 s.test:1080 80/1 4/0"}),
              sniff());
    // "ProxyNotes" present: read instead, with its flags.
    current->setString("ProxyNotes", "a.test:80,abc;[::1]:3128,1028");
    EXPECT_EQ((std::vector<std::string>{"1 a.test:80 80/1 4/0", "1 [::1]:3128 80/1 4/1028", "2 s.test:1080 80/1 4/0"}),
              sniff());
    // Without "Proxy" the notes are not read.
    current->deleteValue("Proxy");
    EXPECT_EQ((std::vector<std::string>{"2 s.test:1080 80/1 4/0"}), sniff());
}

TEST(ProxyUrl, ReadingTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* scheme;
        const char* host;
        long long port;  // -1: none given
        const char* user;
        const char* password;
    } cases[] = {
        {"proxy.test", true, "", "proxy.test", -1, "", ""},
        {" HTTP://Proxy.Test:8080/ \n", true, "http", "Proxy.Test", 8080, "", ""},
        {"socks5h://u@s.test", true, "socks5h", "s.test", -1, "u", ""},
        {"http://a%3Ab:p%40ss%2@h.test:1", true, "http", "h.test", 1, "a:b", "p@ss%2"},
        {"http://x:y@z@h.test", true, "http", "h.test", -1, "x", "y@z"},
        {"[2001:db8::1]:3128", true, "", "2001:db8::1", 3128, "", ""},
        {"h.test:", true, "", "h.test", -1, "", ""},
        {"h.test:70000?x", true, "", "h.test", 70000, "", ""},
        {"[::1", false, "", "", -1, "", ""},
        {"[::1]x", false, "", "", -1, "", ""},
        {"h.test:8o", false, "", "", -1, "", ""},
        {"h.test:-1", false, "", "", -1, "", ""},
        {"http://:3128", false, "", "", -1, "", ""},
        {"u:p@", false, "", "", -1, "", ""},
        {"", false, "", "", -1, "", ""},
    };
    for (const Case& c : cases) {
        vrplatform::ProxyUrl url;
        ASSERT_EQ(c.ok, vrplatform::parseProxyUrl(c.text, url)) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(c.scheme, url.scheme) << c.text;
        EXPECT_EQ(c.host, url.host) << c.text;
        EXPECT_EQ(c.port, url.hasPort ? url.port : -1) << c.text;
        EXPECT_EQ(c.user, url.user) << c.text;
        EXPECT_EQ(c.password, url.password) << c.text;
    }
}

TEST_F(SystemSniffers, DirectProxiesAreCountedInTheStatistics) {
    vruint32 socksBefore = DetectionStatistics::instance().getSocksCount();
    sniffDirect({{"http_proxy", "h.test:1"}, {"all_proxy", "socks://s.test"}});
    EXPECT_NE(0u, DetectionStatistics::instance().getSourceBits() & 4096u);
    EXPECT_EQ(socksBefore + 1, DetectionStatistics::instance().getSocksCount());
}
