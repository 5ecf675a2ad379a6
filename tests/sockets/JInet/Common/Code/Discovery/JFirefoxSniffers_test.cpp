// Firefox's settings: the profile list, the folder chosen among the classic, snap and flatpak
// ones, the preferences text and the two sniffers, over folders made by the test under a
// temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "JFirefoxSniffers.h"
#include "JSniffRecorders.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;

namespace {

// Follows Firefox's settings from the profile list to the proxies and script addresses that the
// sniffers report. The lines of profiles.ini are parsed into sections, findProfile picks a folder
// from them, and findValue takes single values out of the preferences text there. The sniffer
// tests go through all of this: makeProfile writes the files under a temporary HOME, then
// sniffDirect or sniffScript runs a new sniffer and returns what it reported as text lines. Files
// must therefore be in place before the call, and a rewritten file counts from the next call on.
std::string profileFor(const std::string& ini, const std::string& folder = "/ff") {
    JIniParser parser;
    std::istringstream lines(ini);
    std::string line;
    while (std::getline(lines, line)) parser.parseLine(line.c_str());
    // Starts empty and the result of findProfile is not looked at, so an empty answer stands for
    // "no profile chosen".
    std::string path;
    JSettingsFirefox::findProfile(parser.sections, folder, path);
    return path;
}

// Creates each level in turn, as mkdir makes only one. "/a/b" is split into "", "a" and "b" and
// gives "/", "/a/" and "/a/b/". Levels that exist already make mkdir fail, which is ignored on
// purpose of the walk.
void makeDirs(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        partial += part + "/";
        mkdir(partial.c_str(), 0700);
    }
}

// Sets the file's modification time to now + offset seconds.
void touch(const std::string& path, int offset) {
    struct timeval now;
    gettimeofday(&now, NULL);
    // The first entry is the access time and the second the modification time. Microseconds are 0,
    // so ages in a test should differ by whole seconds.
    struct timeval times[2] = {{now.tv_sec + offset, 0}, {now.tv_sec + offset, 0}};
    utimes(path.c_str(), times);
}

// Gives each test an empty home folder. HOME belongs to the whole process, so the old value is
// kept and put back for the tests that follow.
class FirefoxHome : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = getenv("HOME");
        _oldHome = home ? home : "";
        setenv("HOME", dir.path().c_str(), 1);
    }
    void TearDown() override { setenv("HOME", _oldHome.c_str(), 1); }

    // A profile list naming profile "p" with the preferences text; answers the profile folder.
    std::string makeProfile(const std::string& folder, const std::string& prefs, int age = 0) {
        std::string root = dir.path() + "/" + folder;
        makeDirs(root + "/p");
        EXPECT_TRUE(vrtest::writeFile(root + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p\n"));
        EXPECT_TRUE(vrtest::writeFile(root + "/p/prefs.js", prefs));
        // Has to come after the write, which would set the time to now again. The age is an
        // offset, so -100 makes the file 100 seconds old.
        touch(root + "/p/prefs.js", age);
        return root + "/p";
    }
    // Recorder and sniffer are new on every call, so no result carries over from an earlier one.
    std::vector<std::string> sniffDirect() {
        vrtest::ResolverRecorder resolver;
        JDirectSnifferFirefox sniffer;
        sniffer.setResolver(&resolver);
        sniffer.handleSniff(NULL);
        return resolver.lines;
    }
    std::vector<std::string> sniffScript() {
        vrtest::ScriptRegistrations scripts;
        JScriptSnifferFirefox sniffer;
        sniffer.setScriptCollector(&scripts);
        sniffer.handleSniff(NULL);
        return scripts.lines;
    }

    vrtest::TempDir dir;
    std::string _oldHome;
};

// Leaves out "network.proxy.type", so that each test can append the mode it needs. The brackets of
// the IPv6 literal have to survive into the reported line, and the user and password in the script
// address are there to check the log.
const char kPrefs[] =
    "// Mozilla User Preferences\n"
    "user_pref(\"network.proxy.http\", \"web.test\");\n"
    "user_pref(\"network.proxy.http_port\", 3128);\n"
    "user_pref(\"network.proxy.ssl\", \"[fe80::1]\");\n"
    "user_pref(\"network.proxy.ssl_port\", 3129);\n"
    "user_pref(\"network.proxy.socks\", \"socks.test\");\n"
    "user_pref(\"network.proxy.socks_port\", 1080);\n"
    "user_pref(\"network.proxy.autoconfig_url\", \"http://user:pw@wpad.test/proxy.pac\");\n";

}  // namespace

TEST(FirefoxProfileList, WalkRules) {
    // A relative path is joined to the folder, so "Profiles/b" under "/ff" gives "/ff/Profiles/b",
    // while "/abs/prof/" with IsRelative=0 is used as written. An empty Path gives no profile, nor
    // does a section like "[general]" even with the right keys. An Install section without a
    // Default has no say, and the profile named default is taken as usual.
    struct Case {
        const char* ini;
        const char* expected;
    } cases[] = {
        {"[General]\nStartWithLastProfile=1\n[Profile0]\nName=work\nIsRelative=1\nPath=Profiles/a\n"
         "[Profile1]\nName=default\nIsRelative=1\nPath=Profiles/b\n",
         "/ff/Profiles/b"},
        // Without a default profile the first with a path wins.
        {"[Profile0]\nName=work\nIsRelative=1\nPath=Profiles/a\n[Profile1]\nName=x\nIsRelative=1\nPath=Profiles/b\n",
         "/ff/Profiles/a"},
        // No "IsRelative": never used.
        {"[Profile0]\nName=default\nPath=Profiles/a\n[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/b\n",
         "/ff/Profiles/b"},
        {"[Profile0]\nName=Default\nIsRelative=0\nPath=/abs/prof/\n", "/abs/prof/"},
        {"[Profile0]\nName=default\nIsRelative=1\nPath=\n", ""},
        {"[general]\nName=default\nIsRelative=1\nPath=g\n", ""},
        // Firefox 67 and later: the installation's default wins over the legacy default.
        {"[Install4F96D1932A9F858E]\nDefault=Profiles/new.default-release\nLocked=1\n"
         "[Profile1]\nName=default-release\nIsRelative=1\nPath=Profiles/new.default-release\n"
         "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/old.default\nDefault=1\n",
         "/ff/Profiles/new.default-release"},
        {"[InstallX]\nDefault=/elsewhere/p\n[Profile0]\nName=default\nIsRelative=1\nPath=a\n", "/elsewhere/p"},
        {"[InstallX]\nLocked=1\n[Profile0]\nName=default\nIsRelative=1\nPath=a\n", "/ff/a"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, profileFor(c.ini)) << c.ini;
    // The separator is added only where it is missing, and an empty folder stays empty instead of
    // turning into "/prefs.js".
    EXPECT_EQ("/x/prefs.js", JSettingsFirefox::prefsPath("/x/"));
    EXPECT_EQ("/x/prefs.js", JSettingsFirefox::prefsPath("/x"));
    EXPECT_EQ("", JSettingsFirefox::prefsPath(""));
}

TEST(FirefoxPreferences, ValueRules) {
    struct Case {
        const char* text;
        // The key carries its closing quote. Without it "network.proxy.http" would also match the
        // start of "network.proxy.http_port" and yield the port.
        const char* key;
        bool found;
        // Numbers come without quotes and end before the bracket, so ",2)" gives "2" even without
        // a space or semicolon. Text that breaks off before the value is complete counts as not
        // found.
        const char* value;
    } cases[] = {
        {"user_pref(\"network.proxy.http\", \"proxy.example.com\");", "network.proxy.http\"", true, "proxy.example.com"},
        {"user_pref(\"network.proxy.type\", 1);", "network.proxy.type\"", true, "1"},
        {"user_pref(\"network.proxy.type\",2)", "network.proxy.type\"", true, "2"},
        {"user_pref(\"network.proxy.http_port\", 80);", "network.proxy.http\"", false, ""},
        // The name with its quote inside another preference's value matches there first.
        {"user_pref(\"a\", \"network.proxy.http\" x\");\nuser_pref(\"network.proxy.http\", \"real\");",
         "network.proxy.http\"", true, "x"},
        {"user_pref(\"network.proxy.http\", \"unterminated", "network.proxy.http\"", false, ""},
        {"user_pref(\"network.proxy.http\",", "network.proxy.http\"", false, ""},
        {"", "network.proxy.http\"", false, ""},
        {"x", "", false, ""},
    };
    for (const Case& c : cases) {
        // New for each row, so the value of one row cannot pass for the result of the next.
        std::string value;
        EXPECT_EQ(c.found, JSettingsMozillaBase::findValue(c.text, c.key, value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST_F(FirefoxHome, ModesGivePrioritiesAndUrlIsLoggedWithoutUser) {
    std::string profile = makeProfile(".mozilla/firefox", std::string(kPrefs) + "user_pref(\"network.proxy.type\", 1);\n");
    // Each line holds the proxy type, host and port, priority and source words. With mode 1 the
    // HTTP and SSL proxies get 100 and the SOCKS proxy 95, five less; with modes 0 and 2 they get
    // 80 and 75.
    EXPECT_EQ((std::vector<std::string>{"1 web.test:3128 100/1 1024/0", "1 [fe80::1]:3129 100/1 1024/0",
                                        "2 socks.test:1080 95/1 1024/0"}),
              sniffDirect());
    vrtest::LogCapture log;
    // The script address stays in the list when the mode is not 2, but at 80 instead of 100. It is
    // registered with user and password; only the logged form drops them.
    EXPECT_EQ((std::vector<std::string>{"http://user:pw@wpad.test/proxy.pac 80/1 2048"}), sniffScript());
    EXPECT_TRUE(log.has(0, "JScriptSnifferFirefox: url=http://wpad.test/proxy.pac"));
    // Goes through every captured line, so the password may not slip out through some other
    // message either.
    for (const std::string& line : log.messages()) EXPECT_EQ(std::string::npos, line.find("pw@")) << line;
    // The log writes $HOME in place of the real folder.
    EXPECT_TRUE(log.has(0, "CSettingsFirefox::_findPrefs: $HOME/.mozilla/firefox/p/prefs.js"));

    // Same profile with another mode: the sniffers have to read the file afresh and not keep the
    // earlier values.
    vrtest::writeFile(profile + "/prefs.js", std::string(kPrefs) + "user_pref(\"network.proxy.type\", 0);\n");
    EXPECT_EQ((std::vector<std::string>{"1 web.test:3128 80/1 1024/0", "1 [fe80::1]:3129 80/1 1024/0",
                                        "2 socks.test:1080 75/1 1024/0"}),
              sniffDirect());
    vrtest::writeFile(profile + "/prefs.js", std::string(kPrefs) + "user_pref(\"network.proxy.type\", 2);\n");
    EXPECT_EQ((std::vector<std::string>{"http://user:pw@wpad.test/proxy.pac 100/1 2048"}), sniffScript());
    EXPECT_EQ("1 web.test:3128 80/1 1024/0", sniffDirect().front());

    // Ports 0 and beyond 16 bits, or a missing host, name no proxy.
    vrtest::writeFile(profile + "/prefs.js",
                      "user_pref(\"network.proxy.http\", \"a.test\");\nuser_pref(\"network.proxy.http_port\", 0);\n"
                      "user_pref(\"network.proxy.ssl\", \"b.test\");\nuser_pref(\"network.proxy.ssl_port\", 65537);\n"
                      "user_pref(\"network.proxy.socks_port\", 1080);\n");
    // 65537 is 1 more than 65536, so cut down to 16 bits it would pass as port 1. The range has to
    // be checked before the value is narrowed.
    EXPECT_TRUE(sniffDirect().empty());

    // "user.js" beside it is applied after "prefs.js", at every start: its values win, the others
    // stay; without "prefs.js" it is read alone.
    struct UserCase {
        const char* prefs;  // NULL: no prefs.js
        const char* user;
        // Shows the merge value by value: in the first row the host "user.test" comes from user.js
        // and its port 3128 from prefs.js, and mode 1 of user.js beats mode 2, hence 100.
        std::vector<std::string> direct;
        // Empty in the last row, where prefs.js is gone and user.js names no script address.
        std::vector<std::string> script;
    } userCases[] = {
        {"user_pref(\"network.proxy.type\", 2);\n",
         "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"user.test\");\n",
         {"1 user.test:3128 100/1 1024/0", "1 [fe80::1]:3129 100/1 1024/0", "2 socks.test:1080 95/1 1024/0"},
         {"http://user:pw@wpad.test/proxy.pac 80/1 2048"}},
        {"user_pref(\"network.proxy.type\", 1);\n",
         "user_pref(\"network.proxy.autoconfig_url\", \"http://own.test/a.pac\");\n"
         "user_pref(\"network.proxy.type\", 2);\n",
         {"1 web.test:3128 80/1 1024/0", "1 [fe80::1]:3129 80/1 1024/0", "2 socks.test:1080 75/1 1024/0"},
         {"http://own.test/a.pac 100/1 2048"}},
        {NULL,
         "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"only.test\");\n"
         "user_pref(\"network.proxy.http_port\", 8080);\n",
         {"1 only.test:8080 100/1 1024/0"},
         {}},
    };
    for (const UserCase& c : userCases) {
        // kPrefs goes in front of the row's own text, so every row that has a prefs.js starts from
        // the same proxies.
        if (c.prefs != NULL)
            vrtest::writeFile(profile + "/prefs.js", std::string(kPrefs) + c.prefs);
        else
            unlink((profile + "/prefs.js").c_str());
        vrtest::writeFile(profile + "/user.js", c.user);
        EXPECT_EQ(c.direct, sniffDirect()) << c.user;
        EXPECT_EQ(c.script, sniffScript()) << c.user;
    }
}

TEST_F(FirefoxHome, NewestProfileOfTheThreeFoldersWins) {
    // Each folder has its own host and port, so the reported line tells which profile was read.
    makeProfile(".mozilla/firefox", "user_pref(\"network.proxy.http\", \"classic.test\");\n"
                                    "user_pref(\"network.proxy.http_port\", 1);\n", -100);
    makeProfile("snap/firefox/common/.mozilla/firefox",
                "user_pref(\"network.proxy.http\", \"snap.test\");\nuser_pref(\"network.proxy.http_port\", 2);\n", -10);
    // The snap file is 10 seconds old and the classic one 100, so snap wins. None of these files
    // sets a mode, and the priority is 80 as with mode 0.
    EXPECT_EQ((std::vector<std::string>{"1 snap.test:2 80/1 1024/0"}), sniffDirect());
    makeProfile(".var/app/org.mozilla.firefox/.mozilla/firefox",
                "user_pref(\"network.proxy.http\", \"flat.test\");\nuser_pref(\"network.proxy.http_port\", 3);\n", 0);
    // The flatpak profile, dated now, is newer than both and takes over although the other two are
    // still there.
    EXPECT_EQ((std::vector<std::string>{"1 flat.test:3 80/1 1024/0"}), sniffDirect());
}

TEST_F(FirefoxHome, PreferencesReadUpToOneMebibyte) {
    // Filled with spaces to 3 MiB so that there is room on both sides of the limit. Both
    // replacements keep the length, and std::string::replace would throw if the second position
    // lay beyond the end.
    std::string big(3 * 1024 * 1024, ' ');
    std::string early = "user_pref(\"network.proxy.http\", \"early.test\");\nuser_pref(\"network.proxy.http_port\", 1);\n";
    std::string late = "user_pref(\"network.proxy.ssl\", \"late.test\");\nuser_pref(\"network.proxy.ssl_port\", 2);\n";
    big.replace(0, early.size(), early);
    // Starts 10 bytes past the limit, so none of it may be read. It names the SSL proxy and not
    // the HTTP one, so reading too far would show up as a second line.
    big.replace(kMaxPreferencesSize + 10, late.size(), late);
    makeProfile(".mozilla/firefox", big);
    EXPECT_EQ((std::vector<std::string>{"1 early.test:1 80/1 1024/0"}), sniffDirect());
}

TEST_F(FirefoxHome, MissingPiecesAreDebugLines) {
    // One capture spans all the steps below. They can still be told apart, because each step
    // expects a wording or a sniffer name that the earlier ones did not log.
    vrtest::LogCapture log;
    EXPECT_TRUE(sniffDirect().empty());
    EXPECT_TRUE(log.has(0, "Could not find a Firefox profile"));
    EXPECT_TRUE(log.has(0, "JDirectSnifferFirefox: Firefox settings are not available"));
    // Now the profile is found but its file has no content, which is reported differently from a
    // missing file.
    std::string profile = makeProfile(".mozilla/firefox", "");
    EXPECT_TRUE(sniffScript().empty());
    EXPECT_TRUE(log.has(0, "The Firefox preferences file $HOME/.mozilla/firefox/p/prefs.js is empty"));
    EXPECT_TRUE(log.has(0, "JScriptSnifferFirefox: Firefox settings are not available"));
    // profiles.ini still names the profile, so the search succeeds and only opening the file
    // fails.
    unlink((profile + "/prefs.js").c_str());
    EXPECT_TRUE(sniffScript().empty());
    EXPECT_TRUE(log.has(0, "Missing Firefox preferences file $HOME/.mozilla/firefox/p/prefs.js"));
    // The settings can be read this time and ask for a script, but without an address there is
    // nothing to register.
    vrtest::writeFile(profile + "/prefs.js", "user_pref(\"network.proxy.type\", 2);\n");
    EXPECT_TRUE(sniffScript().empty());
    EXPECT_TRUE(log.has(0, "JScriptSnifferFirefox: no auto-config url"));
}
