// The uploader finds its own way, end to end, in a network namespace of this test process's own:
// the ZelUpload executable with the upload service on 127.0.0.1:443 reached as "upload.test", a
// name only squid knows (its hosts file; the uploader's resolver has no answer for it), so every
// upload goes through the proxy that detection found: GNOME's settings on "auto" with nginx
// serving a proxy script that names squid (over http, over https, or as "PROXY localhost" with
// squid also on port 80), or https_proxy with a user and password squid requires. A wrong
// password there is offered once. And a stored last good proxy that accepts connections and
// never answers: the start-up run gives up in time for the full run to find the direct road
// within the upload's budget.
//
// The peers come up once for the executable; the silent proxy's run (10 s) and the wrong
// password's (ended by an emulated shut-down after 10 s) go on in the background from the
// suite's start while the other cases run (each uploader has its own store, home and log folder,
// and its own file names at the shared service).
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpHostNetworkTestUtil.h"
#include "JConnectTestUtil.h"
#include "RestServiceTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrClearEntry.h"
#include "VrNginxTestUtil.h"
#include "VrOwnNetnsTestUtil.h"
#include "VrPreferences.h"
#include "VrSquidTestUtil.h"
#include "VrTestSupport.h"
#include "VrUploadServiceTestUtil.h"
#include "ZelPendingWork.h"
#include "ZelUploadTestUtil.h"

namespace {

// Before any thread: the peers and the uploader's runs inherit the namespace.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

const char kHost[] = "upload.test";
const char kUser[] = "u";
const char kPassword[] = "secret";
// base64("u:secret"), what a logged Proxy-Authorization would show.
const char kPasswordBase64[] = "dTpzZWNyZXQ=";

bool haveGsettings() {
    return access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) == 0 &&
           system("command -v gsettings >/dev/null 2>&1") == 0;
}

// The peers of every case. The slow starters and stoppers (the service mints its certificates,
// squid takes its time either way) go side by side.
struct Peers {
    Peers() : silent("127.0.0.1", 0) {
        if (!silent.ok()) throw std::runtime_error("no silent listener");
        std::mutex failed;
        std::string failure;
        auto guarded = [&](std::function<void()> make) {
            return std::thread([&failed, &failure, make]() {
                try {
                    make();
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> hold(failed);
                    failure += std::string(e.what()) + "; ";
                }
            });
        };
        vrtest::SquidOptions open;
        open.hostsFile = std::string("127.0.0.1 ") + kHost + "\n";
        vrtest::SquidOptions basic = open;
        // A proxy script's "PROXY name" without a port means port 80.
        open.extraPorts = {80};
        basic.basicUsers = {{kUser, kPassword}};
        std::vector<std::thread> starting;
        starting.push_back(guarded([&]() {
            vrtest::UploadServiceOptions o;
            o.port = 443;
            o.host = kHost;
            service.reset(new vrtest::UploadService(serviceDir, o));
        }));
        starting.push_back(guarded([&]() { squid.reset(new vrtest::SquidServer(squidDir, open)); }));
        starting.push_back(guarded([&]() { basicSquid.reset(new vrtest::SquidServer(basicSquidDir, basic)); }));
        pac.reset(new vrtest::NginxServer(pacDir));
        // The https script's server: a root of its own, trusted beside the service's.
        vrtest::MintedCert root = vrtest::mintRootCa("PAC Root", vrtest::CertKeyType::eRsa2048);
        vrtest::CertSpec leaf = vrtest::CertSpec::server("localhost");
        leaf.keyType = vrtest::CertKeyType::eRsa2048;
        vrtest::writeServerFiles(pacTlsDir, vrtest::mintLeaf(leaf, root), {}, "server");
        vrtest::writePemFile(pacTlsDir.file("root.pem"), {&root});
        pacTls.reset(new vrtest::NginxServer(pacTlsDir, pacTlsDir.file("server.crt"), pacTlsDir.file("server.key")));
        for (std::thread& t : starting) t.join();
        if (!failure.empty()) {
            stop();
            throw std::runtime_error(failure);
        }
        const std::string answer = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                   std::to_string(squid->port()) + "\"; }\n";
        if (!vrtest::writeFile(pac->root() + "/proxy.pac", answer) ||
            !vrtest::writeFile(pac->root() + "/portless.pac",
                               "function FindProxyForURL(url, host) { return \"PROXY localhost\"; }\n") ||
            !vrtest::writeFile(pacTls->root() + "/proxy.pac", answer) ||
            !vrtest::writeFile(trustFile(), vrtest::readFile(service->caFile()) + "\n" +
                                                vrtest::readFile(pacTlsDir.file("root.pem"))))
            throw std::runtime_error("cannot write the proxy scripts");
    }
    ~Peers() { stop(); }
    void stop() {
        std::vector<std::thread> stopping;
        if (squid) stopping.emplace_back([this]() { squid->stop(); });
        if (basicSquid) stopping.emplace_back([this]() { basicSquid->stop(); });
        if (service) service->stop();
        if (pac) pac->stop();
        if (pacTls) pacTls->stop();
        for (std::thread& t : stopping) t.join();
    }
    std::string pacUrl(const char* name = "proxy.pac") const {
        return "http://127.0.0.1:" + std::to_string(pac->port()) + "/" + name;
    }
    std::string pacTlsUrl() const { return "https://localhost:" + std::to_string(pacTls->port()) + "/proxy.pac"; }
    // The service's CA and the https script server's root.
    std::string trustFile() const { return pacTlsDir.file("trust.pem"); }

    vrtest::TempDir serviceDir, squidDir, basicSquidDir, pacDir, pacTlsDir;
    std::unique_ptr<vrtest::UploadService> service;
    std::unique_ptr<vrtest::SquidServer> squid;       // open, knows upload.test
    std::unique_ptr<vrtest::SquidServer> basicSquid;  // the same, asking for Basic
    std::unique_ptr<vrtest::NginxServer> pac;
    std::unique_ptr<vrtest::NginxServer> pacTls;  // the same script over TLS
    vrtest::SilentListener silent;  // a proxy that takes connections and never answers
};

std::unique_ptr<Peers> g_peers;
std::string g_peersFailure;

int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Every regular file under path.
void filesUnder(const std::string& path, std::vector<std::string>& out) {
    DIR* d = opendir(path.c_str());
    if (d == NULL) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = path + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) filesUnder(full, out);
        else if (S_ISREG(st.st_mode)) out.push_back(full);
    }
    closedir(d);
}

// Milliseconds of the day of a log line's "YYYY-MM-DD HH:MM:SS.mmm" start; -1 without one.
long lineTimeMs(const std::string& text, const std::string& needle) {
    size_t at = text.find(needle);
    if (at == std::string::npos) return -1;
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    if (text.compare(start, 3, "\xEF\xBB\xBF") == 0) start += 3;
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(text.c_str() + start + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

// Milliseconds from one time of day to a later one (across midnight too).
long msBetween(long from, long to) { return to >= from ? to - from : to + 86400000L - from; }

// One uploader: its store, home, log folder (the deletion root) and GNOME settings, and its runs.
class Uploader {
public:
    Uploader() {
        for (const std::string& d : {home, root, work, config}) mkdir(d.c_str(), 0700);
        use();
        // No link monitor in the namespace: detection runs without waiting for a link.
        vrtest::NetworkLayer::switchLinkMonitorOff(configurationRoot());
    }
    // This process's store is this uploader's.
    void use() const { vrplatform::Preferences::shared().setRoots(users, system); }

    void serviceAt(const std::string& base) {
        use();
        ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                        .setString("BaseAddress3", base.c_str())
                        .isSuccess());
    }
    // A random file "<name>.zip" in the work folder, queued; its SHA-256.
    std::string queueFile(const std::string& name, size_t size, unsigned seed) {
        use();
        std::string path = work + "/" + name + ".zip";
        vrtest::writeRandomFile(path, size, seed);
        EXPECT_TRUE(vrtest::queueValue(kFileQueuePath, name, path));
        return vrtest::fileSha256(path);
    }
    // gsettings writes the keyfile the runs read.
    void gnome(const std::string& set) {
        std::string command = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + config + "' gsettings set " + set;
        ASSERT_EQ(0, ::system(command.c_str())) << command;
    }

    // Starts the executable with the environment's proxy settings (none, or https_proxy) and its
    // command line's one argument, if any.
    pid_t start(const std::string& caFile, const std::string& httpsProxy = "", const std::string& argument = "") {
        std::string binary = std::string(VR_BINARY_DIR) + "/ZelUpload";
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // A session of its own: the uploader stands back for another of itself in its session,
            // and the silent proxy's run goes on beside the others.
            setsid();
            setenv("VR_PREFERENCES_USER_DIR", users.c_str(), 1);
            setenv("VR_PREFERENCES_SYSTEM_DIR", system.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_STATE_HOME", root.c_str(), 1);
            setenv("SSL_CERT_FILE", caFile.c_str(), 1);
            // GNOME's settings from this uploader's keyfile alone (unset: "none").
            setenv("GSETTINGS_BACKEND", "keyfile", 1);
            setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                     "ALL_PROXY", "NO_PROXY"})
                unsetenv(name);
            if (!httpsProxy.empty()) setenv("https_proxy", httpsProxy.c_str(), 1);
            if (!freopen(output.c_str(), "a", stdout) || !freopen(errors.c_str(), "a", stderr)) _exit(126);
            if (argument.empty())
                execl(binary.c_str(), binary.c_str(), (char*)NULL);
            else
                execl(binary.c_str(), binary.c_str(), argument.c_str(), (char*)NULL);
            _exit(127);
        }
        return pid;
    }
    static int wait(pid_t pid) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return statusOf(status);
    }
    int run(const std::string& caFile, const std::string& httpsProxy = "") { return wait(start(caFile, httpsProxy)); }

    std::string log() const { return vrtest::readFile(root + "/com.brandell.Quorvane/ZelUpload.log"); }

    std::string lastGood(const char* name) const {
        use();
        vrint32 value = 0;
        VrClearEntry node(configurationRoot() + "/ConnectionInfo/LastGood/Proto3", 1);
        if (node.getInt32(name, value, 0).getCode() != VrError::eNoError) return "<none>";
        return std::to_string(value);
    }
    std::string lastGoodText(const char* name) const {
        use();
        VrString value;
        VrClearEntry node(configurationRoot() + "/ConnectionInfo/LastGood/Proto3", 1);
        if (node.getString(name, value, "").getCode() != VrError::eNoError) return "<none>";
        return value.c_str();
    }
    std::vector<std::string> queued() const {
        use();
        return vrtest::queuedNames(kFileQueuePath);
    }

    vrtest::TempDir dir;
    std::string users = dir.file("prefs-user");
    std::string system = dir.file("prefs-system");
    std::string home = dir.file("home");
    std::string root = dir.file("state");
    std::string work = dir.file("state/work");
    std::string config = dir.file("config");
    std::string output = dir.file("run.out");
    std::string errors = dir.file("run.err");
};

// The service's last record of "<name>.zip"; "" when none.
std::string recordOf(const std::string& name) {
    std::string last;
    for (const std::string& record : g_peers->service->records())
        if (vrtest::jsonMember(record, "filename") == name + ".zip") last = record;
    return last;
}

// The SHA-256 of the copy the service stored of "<name>.zip"; "" when none.
std::string storedSha(const std::string& name) {
    std::string stored = vrtest::jsonMember(recordOf(name), "uploadName");
    if (stored.empty() || stored[0] == '<') return "";
    return vrtest::fileSha256(g_peers->service->store() + "/" + stored);
}

// The run whose stored last good proxy never answers, started with the suite.
struct SilentRun {
    Uploader uploader;
    pid_t pid = -1;
    std::string sha;
};
std::unique_ptr<SilentRun> g_silent;

// The run with a wrong password in https_proxy, also started with the suite: its upload would
// wait out its connection budget, so an emulated shut-down ends it after its detection failed.
const char kWrongPassword[] = "wrong-pass";
const char kWrongBase64[] = "dTp3cm9uZy1wYXNz";  // base64("u:wrong-pass")
std::unique_ptr<SilentRun> g_wrong;

class ZelUploadFindsItsWayTest : public ::testing::Test {
protected:
    static bool ready() {
        return g_ownNetns && vrtest::haveUploadService() && vrtest::haveSquid();
    }
    static void SetUpTestSuite() {
        if (!ready()) return;
        try {
            g_peers.reset(new Peers());
        } catch (const std::exception& e) {
            g_peersFailure = e.what();
            return;
        }
        g_silent.reset(new SilentRun());
        Uploader& u = g_silent->uploader;
        u.serviceAt("https://localhost");
        {
            // HTTPS (3) to 443 through an HTTP proxy (2), once found in the system's settings.
            VrClearEntry node(configurationRoot() + "/ConnectionInfo/LastGood/Proto3", 1);
            node.setInt32("Proto", 3);
            node.setInt32("Method", 2);
            node.setInt32("TargetPort", 443);
            node.setInt32("Flags", 0);
            node.setString("Proxy", ("127.0.0.1:" + std::to_string(g_peers->silent.port())).c_str());
            node.setInt32("ProxySource", 4096);
        }
        g_silent->sha = u.queueFile("silent-a", 200000, 5);
        g_silent->pid = u.start(g_peers->service->caFile());

        g_wrong.reset(new SilentRun());
        Uploader& w = g_wrong->uploader;
        w.serviceAt(std::string("https://") + kHost);
        g_wrong->sha = w.queueFile("wrong-a", 30000, 7);
        g_wrong->pid = w.start(g_peers->service->caFile(), std::string("http://") + kUser + ":" + kWrongPassword +
                                                               "@127.0.0.1:" +
                                                               std::to_string(g_peers->basicSquid->port()),
                                 "EmulateSystemShutdownEvent=10");
        vrplatform::Preferences::shared().setRoots("", "");
    }
    static void TearDownTestSuite() {
        // A run no test waited for (a filter left its test out) ends here.
        for (SilentRun* run : {g_silent.get(), g_wrong.get()}) {
            if (run && run->pid > 0) {
                kill(run->pid, SIGKILL);
                Uploader::wait(run->pid);
            }
        }
        g_silent.reset();
        g_wrong.reset();
        g_peers.reset();
    }
    void SetUp() override {
        VR_REQUIRE_OWN_NETNS();
        if (!ready()) GTEST_SKIP() << "nginx, python3, openssl or squid missing";
        if (!g_peers) GTEST_SKIP() << "peers did not come up: " << g_peersFailure;
        p = g_peers.get();
    }
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    Peers* p = nullptr;
};

// GNOME on "auto", nginx's script naming squid: both runs go through squid; the second re-checks
// the stored spec at start-up and takes it.
TEST_F(ZelUploadFindsItsWayTest, GnomeProxyScriptLeadsToSquid) {
    if (!haveGsettings()) GTEST_SKIP() << "gsettings-desktop-schemas or gsettings not installed";
    Uploader u;
    u.gnome("org.gnome.system.proxy autoconfig-url '" + p->pacUrl() + "'");
    u.gnome("org.gnome.system.proxy mode 'auto'");
    u.serviceAt(std::string("https://") + kHost);
    const std::string shaA = u.queueFile("gnome-a", 400000, 1), shaB = u.queueFile("gnome-b", 70000, 2);

    EXPECT_EQ(0, u.run(p->service->caFile()));
    std::string text = u.log();
    EXPECT_EQ(shaA, storedSha("gnome-a")) << text;
    EXPECT_EQ(shaB, storedSha("gnome-b"));
    // The bytes went to the upload URL on the proxy's name too.
    EXPECT_EQ(0u, vrtest::jsonMember(recordOf("gnome-a"), "uploadUrl").find(std::string("https://") + kHost + ":443/put/"));
    EXPECT_TRUE(u.queued().empty());
    EXPECT_NE(std::string::npos, p->squid->accessLog().find(std::string("CONNECT ") + kHost + ":443"))
        << p->squid->accessLog();
    EXPECT_EQ("2", u.lastGood("Method"));
    EXPECT_EQ("8192", u.lastGood("ProxySource"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(p->squid->port()), u.lastGoodText("Proxy"));

    const std::string shaC = u.queueFile("gnome-c", 50000, 3);
    const size_t logged = text.size();
    EXPECT_EQ(0, u.run(p->service->caFile()));
    text = u.log().substr(logged);
    EXPECT_NE(std::string::npos, text.find("CDA Startup finished with 1 spec(s)")) << text;
    EXPECT_EQ(shaC, storedSha("gnome-c")) << text;
}

// GNOME's script named by an https URL (nginx with TLS, its root trusted through SSL_CERT_FILE):
// the script comes over TLS and the squid it names carries the upload; the text scan, which
// leaves https alone, could not have found it.
TEST_F(ZelUploadFindsItsWayTest, HttpsProxyScriptLeadsToSquid) {
    if (!haveGsettings()) GTEST_SKIP() << "gsettings-desktop-schemas or gsettings not installed";
    Uploader u;
    u.gnome("org.gnome.system.proxy autoconfig-url '" + p->pacTlsUrl() + "'");
    u.gnome("org.gnome.system.proxy mode 'auto'");
    u.serviceAt(std::string("https://") + kHost);
    const std::string sha = u.queueFile("tls-a", 60000, 6);
    EXPECT_EQ(0, u.run(p->trustFile()));
    EXPECT_EQ(sha, storedSha("tls-a")) << u.log();
    EXPECT_TRUE(u.queued().empty());
    EXPECT_NE(std::string::npos, p->pacTls->accessLog().find("GET /proxy.pac 200")) << p->pacTls->accessLog();
    EXPECT_EQ("8192", u.lastGood("ProxySource"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(p->squid->port()), u.lastGoodText("Proxy"));
}

// A script answering "PROXY localhost" alone, no port: port 80, where squid listens too.
TEST_F(ZelUploadFindsItsWayTest, PortlessProxyFromAScriptIsOnPort80) {
    if (!haveGsettings()) GTEST_SKIP() << "gsettings-desktop-schemas or gsettings not installed";
    Uploader u;
    u.gnome("org.gnome.system.proxy autoconfig-url '" + p->pacUrl("portless.pac") + "'");
    u.gnome("org.gnome.system.proxy mode 'auto'");
    u.serviceAt(std::string("https://") + kHost);
    const std::string sha = u.queueFile("portless-a", 50000, 8);
    EXPECT_EQ(0, u.run(p->service->caFile()));
    EXPECT_EQ(sha, storedSha("portless-a")) << u.log();
    EXPECT_TRUE(u.queued().empty());
    EXPECT_EQ("2", u.lastGood("Method"));
    EXPECT_EQ("localhost:80", u.lastGoodText("Proxy"));
}

// https_proxy with a wrong password for squid's user (the suite's second background run): offered
// once in the run, so squid refuses one CONNECT with that user; the file stays, queued; the line
// saying so names the proxy alone, and the password and its Base64 are in no log, output or
// stored file.
TEST_F(ZelUploadFindsItsWayTest, WrongPasswordFromTheEnvironmentIsOfferedOnce) {
    ASSERT_TRUE(g_wrong && g_wrong->pid > 0);
    Uploader& u = g_wrong->uploader;
    Uploader::wait(g_wrong->pid);
    g_wrong->pid = -1;
    size_t refused = 0;
    const std::string access = p->basicSquid->accessLog();
    for (size_t start = 0; start < access.size();) {
        size_t end = access.find('\n', start);
        if (end == std::string::npos) end = access.size();
        const std::string line = access.substr(start, end - start);
        // The right password's run (another case) is answered 200.
        if (line.find("TCP_DENIED/407") != std::string::npos &&
            line.find(std::string("CONNECT ") + kHost + ":443 " + kUser + " ") != std::string::npos)
            ++refused;
        start = end + 1;
    }
    EXPECT_EQ(1u, refused) << access;
    EXPECT_EQ(std::vector<std::string>{"wrong-a"}, u.queued());
    EXPECT_EQ(g_wrong->sha, vrtest::fileSha256(u.work + "/wrong-a.zip"));

    const std::string text = u.log();
    const std::string said = "Proxy 127.0.0.1:" + std::to_string(p->basicSquid->port()) +
                             " refused the credentials from the environment";
    const size_t at = text.find(said);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(at, text.rfind(said)) << "said once";
    // The whole line: its head (time, level, program, thread), then the text and nothing more.
    const size_t lineStart = text.rfind('\n', at) + 1;
    const std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
    EXPECT_EQ(line.size(), line.find("> " + said) + 2 + said.size()) << line;
    EXPECT_NE(std::string::npos, line.find(" i: ")) << line;

    std::vector<std::string> files;
    filesUnder(u.dir.path(), files);
    EXPECT_GE(files.size(), 3u);
    for (const std::string& f : files) {
        std::string content = vrtest::readFile(f);
        EXPECT_EQ(std::string::npos, content.find(kWrongPassword)) << f;
        EXPECT_EQ(std::string::npos, content.find(kWrongBase64)) << f;
    }
}

// https_proxy with a user and password squid asks for: the upload goes through, and the password
// is in no log, output or stored file.
TEST_F(ZelUploadFindsItsWayTest, EnvironmentProxyWithPasswordLeavesItNowhere) {
    Uploader u;
    u.serviceAt(std::string("https://") + kHost);
    const std::string sha = u.queueFile("env-a", 300000, 4);
    const std::string proxy =
        std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(p->basicSquid->port());

    EXPECT_EQ(0, u.run(p->service->caFile(), proxy));
    EXPECT_EQ(sha, storedSha("env-a")) << u.log();
    std::string access = p->basicSquid->accessLog();
    EXPECT_NE(std::string::npos, access.find(std::string("CONNECT ") + kHost + ":443")) << access;
    EXPECT_NE(std::string::npos, access.find(std::string(" ") + kUser + " HIER_")) << access;
    EXPECT_EQ("2", u.lastGood("Method"));

    std::vector<std::string> files;
    filesUnder(u.dir.path(), files);
    EXPECT_GE(files.size(), 3u);  // the log, the output and the store at least
    for (const std::string& f : files) {
        std::string content = vrtest::readFile(f);
        EXPECT_EQ(std::string::npos, content.find(kPassword)) << f;
        EXPECT_EQ(std::string::npos, content.find(kPasswordBase64)) << f;
    }
}

// The stored last good proxy takes connections and never answers: the start-up run gives up at
// 10,000 ms, the full run finds the direct road, and the upload's POST (15,000 ms) gets through.
TEST_F(ZelUploadFindsItsWayTest, SilentLastGoodProxyGivesWayToDirect) {
    ASSERT_TRUE(g_silent && g_silent->pid > 0);
    Uploader& u = g_silent->uploader;
    EXPECT_EQ(0, Uploader::wait(g_silent->pid));
    g_silent->pid = -1;
    std::string text = u.log();
    EXPECT_EQ(g_silent->sha, storedSha("silent-a")) << text;
    EXPECT_TRUE(u.queued().empty());
    EXPECT_NE(std::string::npos, text.find("Verifying: HTTPS localhost:443 [127.0.0.1:" +
                                           std::to_string(p->silent.port()) + "(HTTP"))
        << text;
    const long started = lineTimeMs(text, "Started CDA Startup");
    const long gaveUp = lineTimeMs(text, "CDA Startup finished with 0 spec(s)");
    const long published = lineTimeMs(text, "Publish spec to");
    ASSERT_TRUE(started >= 0 && gaveUp >= 0 && published >= 0) << text;
    EXPECT_GE(msBetween(started, gaveUp), 9900) << text;
    EXPECT_LT(msBetween(started, gaveUp), 13000) << text;
    EXPECT_LT(msBetween(started, published), 15000) << text;
    EXPECT_EQ("32", u.lastGood("Method"));  // direct TLS
}

}  // namespace
