// The preferences store: value kinds survive the XML file, files land where the scope says with
// the scope's mode, a bad file is reported and kept, failures of the file system are reported.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include "VrPreferences.h"
#include "VrTestSupport.h"

using vrplatform::PrefHost;
using vrplatform::PrefStatus;
using vrplatform::PrefUser;
using vrplatform::PrefValue;
using vrplatform::Preferences;

namespace {

const PrefUser kUser = PrefUser::eCurrentUser;
const PrefHost kHost = PrefHost::eCurrentHost;

// Gives each test a store of its own, with the user and system roots as two folders inside a fresh
// temporary folder, so no test sees another's files or the real preferences.
class VrPreferencesTest : public ::testing::Test {
protected:
    VrPreferencesTest() : prefs(dir.file("user"), dir.file("system")) {}

    std::string path(const std::string& domain, PrefUser user = kUser, PrefHost host = kHost) {
        std::string p;
        EXPECT_TRUE(prefs.filePath(domain, user, host, p).ok());
        return p;
    }
    // A missing key or file is no error to copyValue: the status is ok and the value's kind is
    // eNone, which the tests check on the result.
    PrefValue read(const std::string& key, const std::string& domain = "com.brandell.T") {
        PrefValue v;
        PrefStatus s = prefs.copyValue(domain, kUser, kHost, key, v);
        EXPECT_TRUE(s.ok()) << s.describe();
        return v;
    }
    // Passes the address of the value, because a null pointer would mean removal. A failed ASSERT
    // leaves just this helper, and the calling test runs on.
    void write(const std::string& key, const PrefValue& v, const std::string& domain = "com.brandell.T") {
        PrefStatus s = prefs.setValue(domain, kUser, kHost, key, &v);
        ASSERT_TRUE(s.ok()) << s.describe();
    }

    // Must stay above prefs: members are built in this order, and the constructor makes the roots
    // of prefs from this folder.
    vrtest::TempDir dir;
    Preferences prefs;
};

TEST_F(VrPreferencesTest, TextsSurviveTheFile) {
    // These are texts an XML file easily damages: markup needs escaping, a parser turns a bare
    // \r\n into \n, outer blanks may be trimmed, and "]]>" would end a CDATA section early.
    const std::string texts[] = {"",
                                 "plain",
                                 "a\nb\n\n",
                                 "<tag attr=\"x\">&amp; 'q'</tag>",
                                 "tab\there\r\ncrlf",
                                 "  leading and trailing  ",
                                 "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                 "]]> <![CDATA[ x"};
    int i = 0;
    // The texts are written one after another before the first is read, so each write must also
    // keep the keys already in the file.
    for (const std::string& t : texts) write("k" + std::to_string(i++), PrefValue::makeString(t));
    i = 0;
    for (const std::string& t : texts) {
        PrefValue v = read("k" + std::to_string(i++));
        EXPECT_EQ(v.kind, PrefValue::eString);
        EXPECT_EQ(v.text, t);
    }
}

TEST_F(VrPreferencesTest, NumbersKeepSignAndWidth) {
    // The values sit on both sides of the 32-bit limits. INT32_MAX + 1 is 2147483648, which would
    // come back as -2147483648 if it were cut to 32 bits on the way.
    const int64_t numbers[] = {0, 1, -1, -5, INT32_MAX, INT32_MIN, int64_t(INT32_MAX) + 1, INT64_MAX, INT64_MIN};
    // Each round replaces the same key, so after the loop the file holds the last number,
    // INT64_MIN, and the search below looks for that one.
    for (int64_t n : numbers) {
        write("n", PrefValue::makeNumber(n));
        PrefValue v = read("n");
        EXPECT_EQ(v.kind, PrefValue::eNumber);
        EXPECT_EQ(v.number, n);
    }
    // The text of the file holds the number as written, sign included.
    EXPECT_NE(vrtest::readFile(path("com.brandell.T")).find("<integer>-9223372036854775808</integer>"),
              std::string::npos);
}

TEST_F(VrPreferencesTest, BytesAndKeysAsGiven) {
    // The length is given because the first byte is zero; built from the bare literal, the string
    // would be empty.
    std::string bytes("\0\x01\xFF\x7F\n", 5);
    write("Upload/YEM/b", PrefValue::makeData(bytes.data(), bytes.size()));
    // Data of no length is still a value: it must come back as eData with no bytes and not as
    // eNone, which stands for a missing key.
    write("Upload/YEM/empty", PrefValue::makeData(nullptr, 0));
    write("Key With <Odd> & \"chars\"", PrefValue::makeString("v"));
    PrefValue b = read("Upload/YEM/b");
    EXPECT_EQ(b.kind, PrefValue::eData);
    EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), bytes);
    PrefValue e = read("Upload/YEM/empty");
    EXPECT_EQ(e.kind, PrefValue::eData);
    EXPECT_TRUE(e.bytes.empty());
    EXPECT_EQ(read("Key With <Odd> & \"chars\"").text, "v");
    EXPECT_EQ(read("missing").kind, PrefValue::eNone);
    EXPECT_EQ(read("x", "com.brandell.NoFile").kind, PrefValue::eNone);

    std::vector<std::string> keys;
    ASSERT_TRUE(prefs.copyKeyList("com.brandell.T", kUser, kHost, keys).ok());
    // Keys come in the order they were first written, not sorted: "Key With..." would otherwise
    // stand before "Upload/...".
    EXPECT_EQ(keys, (std::vector<std::string>{"Upload/YEM/b", "Upload/YEM/empty", "Key With <Odd> & \"chars\""}));
    // The list still holds three keys from the call above, so the empty result also shows that the
    // call clears what it is given.
    ASSERT_TRUE(prefs.copyKeyList("com.brandell.NoFile", kUser, kHost, keys).ok());
    EXPECT_TRUE(keys.empty());
}

TEST_F(VrPreferencesTest, ReplacingAndRemoving) {
    write("a", PrefValue::makeString("1"));
    // The new value takes the place of the old one together with its kind, here a number over a
    // string.
    write("a", PrefValue::makeNumber(2));
    EXPECT_EQ(read("a").kind, PrefValue::eNumber);
    // A null value removes the key.
    ASSERT_TRUE(prefs.setValue("com.brandell.T", kUser, kHost, "a", nullptr).ok());
    EXPECT_EQ(read("a").kind, PrefValue::eNone);
    ASSERT_TRUE(prefs.setValue("com.brandell.T", kUser, kHost, "a", nullptr).ok());  // already gone
    // Removing from a domain without a file creates none.
    ASSERT_TRUE(prefs.setValue("com.brandell.None", kUser, kHost, "a", nullptr).ok());
    struct stat st;
    EXPECT_NE(stat(path("com.brandell.None").c_str(), &st), 0);

    // The prefix is compared as plain text with its closing slash. "Upload/YEM/x" and
    // "Upload/YEM/Sub/y" match, while "Upload/YEMX/z" differs at the X and stays, hence a count of
    // 2.
    for (const char* k : {"Upload/YEM/x", "Upload/YEM/Sub/y", "Upload/YEMX/z", "Other"})
        write(k, PrefValue::makeNumber(1));
    size_t removed = 0;
    ASSERT_TRUE(prefs.removeKeysWithPrefix("com.brandell.T", kUser, kHost, "Upload/YEM/", &removed).ok());
    EXPECT_EQ(removed, 2u);
    std::vector<std::string> keys;
    ASSERT_TRUE(prefs.copyKeyList("com.brandell.T", kUser, kHost, keys).ok());
    EXPECT_EQ(keys, (std::vector<std::string>{"Upload/YEMX/z", "Other"}));
    // An empty prefix matches each key, so the two left over from the first removal go as well.
    ASSERT_TRUE(prefs.removeKeysWithPrefix("com.brandell.T", kUser, kHost, "", &removed).ok());
    EXPECT_EQ(removed, 2u);
    ASSERT_TRUE(prefs.copyKeyList("com.brandell.T", kUser, kHost, keys).ok());
    EXPECT_TRUE(keys.empty());
}

// The user picks the root and the file mode, the host picks the ByHost folder and the host id in
// the file name. The four pairs therefore lead to four separate files.
TEST_F(VrPreferencesTest, ScopesPickFileAndMode) {
    struct Case {
        PrefUser user;
        PrefHost host;
        std::string root;
        bool byHost;
        mode_t mode;
    } cases[] = {
        {PrefUser::eCurrentUser, PrefHost::eCurrentHost, dir.file("user"), true, 0600},
        {PrefUser::eCurrentUser, PrefHost::eAnyHost, dir.file("user"), false, 0600},
        {PrefUser::eAnyUser, PrefHost::eCurrentHost, dir.file("system"), true, 0644},
        {PrefUser::eAnyUser, PrefHost::eAnyHost, dir.file("system"), false, 0644},
    };
    for (const Case& c : cases) {
        std::string p = path("com.brandell.S", c.user, c.host);
        std::string expected = c.byHost ? c.root + "/ByHost/com.brandell.S." + vrplatform::preferencesHostId() + ".plist"
                                        : c.root + "/com.brandell.S.plist";
        EXPECT_EQ(p, expected);
        // The expected mode doubles as the stored number: 0600 octal is written as 384 and 0644 as
        // 420.
        PrefValue v = PrefValue::makeNumber(c.mode);
        ASSERT_TRUE(prefs.setValue("com.brandell.S", c.user, c.host, "mode", &v).ok());
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits along with setuid, setgid and
        // sticky, so a stray special bit would fail the test too.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << p;
    }
    // Four files, each with its own value.
    for (const Case& c : cases) {
        PrefValue v;
        ASSERT_TRUE(prefs.copyValue("com.brandell.S", c.user, c.host, "mode", v).ok());
        EXPECT_EQ(v.number, static_cast<int64_t>(c.mode));
    }
}

TEST_F(VrPreferencesTest, RefusesDomainsThatAreNoFileName) {
    // A domain becomes part of a file name, so a slash could lead out of the root, and 300 letters
    // exceed the usual limit of 255 bytes for a name. The length 3 keeps the zero byte inside
    // "a\0b", which would otherwise be read as the valid name "a".
    for (const std::string& d : {std::string(""), std::string("a/b"), std::string("../x"),
                                 std::string("a\0b", 3), std::string(300, 'a')}) {
        PrefValue v = PrefValue::makeNumber(1);
        // The status is compared by its code, so that a refusal for another reason, such as a
        // failing file call, does not pass for this one.
        EXPECT_EQ(prefs.setValue(d, kUser, kHost, "k", &v).code, PrefStatus::eBadDomain);
        EXPECT_EQ(prefs.copyValue(d, kUser, kHost, "k", v).code, PrefStatus::eBadDomain);
        std::vector<std::string> keys;
        EXPECT_EQ(prefs.copyKeyList(d, kUser, kHost, keys).code, PrefStatus::eBadDomain);
    }
}

TEST_F(VrPreferencesTest, CorruptFileIsReportedAndKept) {
    write("k", PrefValue::makeString("v"));
    std::string p = path("com.brandell.T");
    std::string good = vrtest::readFile(p);
    // Three ways to be unreadable: a file cut off in the middle, text that is no XML, and a
    // well-formed plist whose top element is an array where the store needs a dictionary.
    const std::string bad[] = {good.substr(0, good.size() / 2), "not a plist at all",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"};
    for (const std::string& content : bad) {
        { std::ofstream(p, std::ios::binary | std::ios::trunc) << content; }
        PrefValue v;
        EXPECT_EQ(prefs.copyValue("com.brandell.T", kUser, kHost, "k", v).code, PrefStatus::eCorrupt);
        PrefValue n = PrefValue::makeNumber(1);
        // Writing one key means reading the others first in order to keep them. With an unreadable
        // file that cannot be done, so the change is refused rather than started from nothing.
        PrefStatus s = prefs.setValue("com.brandell.T", kUser, kHost, "k2", &n);
        EXPECT_EQ(s.code, PrefStatus::eCorrupt);
        // The message must name the file, as the user has to find it to repair or delete it.
        EXPECT_NE(s.describe().find(p), std::string::npos);
        EXPECT_EQ(prefs.removeKeysWithPrefix("com.brandell.T", kUser, kHost, "", nullptr).code, PrefStatus::eCorrupt);
        // Neither the refused write nor the refused removal may touch the content, even though an
        // empty prefix asks for each key to go.
        EXPECT_EQ(vrtest::readFile(p), content);
    }
    // An empty file is an empty domain.
    { std::ofstream(p, std::ios::binary | std::ios::trunc); }
    EXPECT_EQ(read("k").kind, PrefValue::eNone);
    // The empty file accepts writes again, unlike the corrupt ones above.
    write("k", PrefValue::makeString("again"));
    EXPECT_EQ(read("k").text, "again");
}

TEST_F(VrPreferencesTest, FileSystemFailuresAreReported) {
    // A user root below a regular file cannot be created, whoever runs the test.
    { std::ofstream(dir.file("plainfile")) << "x"; }
    Preferences blocked(dir.file("plainfile") + "/prefs", dir.file("system"));
    PrefValue v = PrefValue::makeNumber(1);
    PrefStatus s = blocked.setValue("com.brandell.T", kUser, kHost, "k", &v);
    EXPECT_EQ(s.code, PrefStatus::eSystem);
    // The status carries the errno of the call that failed, and its description names that call,
    // here mkdir on a path that runs through a regular file.
    EXPECT_EQ(s.errnum, ENOTDIR);
    EXPECT_NE(s.describe().find("mkdir"), std::string::npos);
    // A folder where the file should be is not read as a domain.
    std::string p = path("com.brandell.Dir");
    // The option -p also makes the folders above, so the test needs no earlier write to this
    // store.
    ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0);
    EXPECT_EQ(prefs.copyValue("com.brandell.Dir", kUser, kHost, "k", v).code, PrefStatus::eSystem);
    EXPECT_EQ(prefs.setValue("com.brandell.Dir", kUser, kHost, "k", &v).code, PrefStatus::eSystem);
}

// Reads the file with a second, independent plist reader, so a mistake shared by the store's own
// writer and parser would still show. The plistutil program must be installed for this test.
TEST_F(VrPreferencesTest, WrittenFileOpensWithPlistutil) {
    write("Upload/YEM/a", PrefValue::makeString("/home/u/file.zip"));
    write("n", PrefValue::makeNumber(-42));
    write("b", PrefValue::makeData("\x01\x02", 2));
    std::string p = path("com.brandell.T");
    std::string text = vrtest::readFile(p);
    EXPECT_NE(text.find("<?xml"), std::string::npos);
    EXPECT_NE(text.find("<key>Upload/YEM/a</key>"), std::string::npos);
    // This file and the listing below go into the temporary folder itself and not next to the
    // plist, so they do not turn up in the folder being listed.
    std::string out = dir.file("out.plist");
    ASSERT_EQ(system(("plistutil -i '" + p + "' -o '" + out + "' -f xml").c_str()), 0);
    std::string again = vrtest::readFile(out);
    EXPECT_NE(again.find("<integer>-42</integer>"), std::string::npos);
    EXPECT_NE(again.find("<string>/home/u/file.zip</string>"), std::string::npos);
    // No temporary file stays behind.
    std::string listing = dir.file("listing");
    // The option -a is needed because a leftover name starting with a dot would be hidden from a
    // plain listing.
    ASSERT_EQ(system(("ls -a '" + p.substr(0, p.rfind('/')) + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(vrtest::readFile(listing).find(".XXX"), std::string::npos);
    // The finished file is listed as "com.brandell.T." and the host id, with no dot in front, so a
    // match here could only come from a hidden sibling.
    EXPECT_EQ(vrtest::readFile(listing).find(".com.brandell.T"), std::string::npos);
}

TEST(VrPreferencesText, KindsOfAFileWrittenByHand) {
    // Beside text, number and data, the dictionary holds a boolean and a real, for which PrefValue
    // has no kind of its own.
    const std::string text =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>s</key><string>a&amp;b</string><key>n</key><integer>-7</integer>"
        "<key>d</key><data>AAE=</data><key>t</key><true/><key>r</key><real>1.5</real>"
        "</dict></plist>";
    std::vector<std::pair<std::string, PrefValue>> entries;
    ASSERT_TRUE(vrplatform::parsePreferencesText(text, entries).ok());
    // All five entries come out in file order; the two of foreign kind are kept as eOther instead
    // of being dropped or making the file corrupt.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].first, "s");
    // The escape is resolved while parsing, so callers see a plain "&".
    EXPECT_EQ(entries[0].second.text, "a&b");
    EXPECT_EQ(entries[1].second.number, -7);
    EXPECT_EQ(entries[2].second.bytes, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(entries[3].second.kind, PrefValue::eOther);
    EXPECT_EQ(entries[4].second.kind, PrefValue::eOther);
    // Empty text succeeds and clears the five entries of the previous call, the same rule that
    // makes an empty file an empty domain.
    EXPECT_TRUE(vrplatform::parsePreferencesText("", entries).ok());
    EXPECT_TRUE(entries.empty());
    // Without a dictionary at the top there are no keys to read, even if the XML is well formed.
    EXPECT_EQ(vrplatform::parsePreferencesText("<plist><string>x</string></plist>", entries).code,
              PrefStatus::eCorrupt);
}

TEST(VrPreferencesRoots, FromEnvironmentThenDefaults) {
    vrtest::TempDir dir;
    // The environment belongs to the whole process, so each step unsets the variables of the step
    // before; a leftover one would win over the source under test. The Preferences objects are
    // made anew after each change.
    setenv("VR_PREFERENCES_USER_DIR", dir.file("u").c_str(), 1);
    setenv("VR_PREFERENCES_SYSTEM_DIR", dir.file("s").c_str(), 1);
    {
        Preferences p;
        EXPECT_EQ(p.userRoot(), dir.file("u"));
        EXPECT_EQ(p.systemRoot(), dir.file("s"));
        // Roots given to the constructor win over the environment, which still names other folders
        // at this point.
        Preferences given("/given/u", "/given/s");
        EXPECT_EQ(given.userRoot(), "/given/u");
        EXPECT_EQ(given.systemRoot(), "/given/s");
    }
    unsetenv("VR_PREFERENCES_USER_DIR");
    unsetenv("VR_PREFERENCES_SYSTEM_DIR");
    setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
    {
        // The user root now comes from XDG_CONFIG_HOME with a folder name added, while the system
        // root falls back to a fixed path.
        Preferences p;
        EXPECT_EQ(p.userRoot(), dir.file("xdg") + "/vrpreferences");
        EXPECT_EQ(p.systemRoot(), "/var/lib/vrpreferences");
    }
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", dir.file("home").c_str(), 1);
    {
        // With XDG_CONFIG_HOME gone the root lies under .config in HOME.
        Preferences p;
        EXPECT_EQ(p.userRoot(), dir.file("home") + "/.config/vrpreferences");
        // Roots can also be changed after construction, replacing the one worked out from HOME.
        p.setRoots(dir.file("other"), "");
        EXPECT_EQ(p.userRoot(), dir.file("other"));
    }
}


// A folder someone else can write to decides what the store holds: refused for reads and writes.
TEST(VrPreferencesSafety, ForeignOrSharedFoldersAreRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign;   // owned by another user (needs root to arrange)
        bool byHost;    // the ByHost folder rather than the root
        PrefUser user;
    };
    // Write access for group or others is enough for refusal, also with the sticky bit of a shared
    // temporary folder, and so is another owner even when the mode is as strict as 0700. The
    // ByHost rows keep a good root, so the refusal must come from the inner folder.
    const Case cases[] = {
        {"world-writable root", 0777, false, false, PrefUser::eCurrentUser},
        {"group-writable root", 0770, false, false, PrefUser::eCurrentUser},
        {"shared temporary folder", 01777, false, false, PrefUser::eCurrentUser},
        {"world-writable all-users root", 0757, false, false, PrefUser::eAnyUser},
        {"world-writable ByHost", 0777, false, true, PrefUser::eCurrentUser},
        {"root of another user", 0700, true, false, PrefUser::eCurrentUser},
        {"ByHost of another user", 0755, true, true, PrefUser::eCurrentUser},
        {"all-users root of another user", 0755, true, false, PrefUser::eAnyUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && geteuid() != 0) continue;  // only root can give a folder away
        vrtest::TempDir dir;
        const std::string root = dir.file("store");
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        const std::string target = c.byHost ? root + "/ByHost" : root;
        if (c.byHost) {
            ASSERT_EQ(0, mkdir(target.c_str(), 0700));
        }
        // The mode is set by chmod because mkdir filters its mode through the umask: 0777 under a
        // umask of 022 would become 0755, and the case would test nothing.
        ASSERT_EQ(0, chmod(target.c_str(), c.mode));
        if (c.foreign) {
            ASSERT_EQ(0, chown(target.c_str(), 65534, 65534));
        }
        // Just the root of the scope under test points at the prepared folder; the other names a
        // path that is never made, so it cannot cause the result.
        Preferences prefs(c.user == PrefUser::eCurrentUser ? root : dir.file("unused"),
                          c.user == PrefUser::eAnyUser ? root : dir.file("unused"));
        PrefValue v = PrefValue::makeString("/etc/shadow");
        PrefValue out;
        std::vector<std::string> keys;
        EXPECT_EQ(PrefStatus::eUnsafeFolder, prefs.setValue("com.brandell.T", c.user, kHost, "Upload/x", &v).code);
        EXPECT_EQ(PrefStatus::eUnsafeFolder, prefs.copyValue("com.brandell.T", c.user, kHost, "Upload/x", out).code);
        EXPECT_EQ(PrefStatus::eUnsafeFolder, prefs.copyKeyList("com.brandell.T", c.user, kHost, keys).code);
        EXPECT_EQ(PrefStatus::eUnsafeFolder,
                  prefs.removeKeysWithPrefix("com.brandell.T", c.user, kHost, "", nullptr).code);
        PrefStatus s = prefs.copyValue("com.brandell.T", c.user, kHost, "Upload/x", out);
        // The description must name the very folder that was refused, which for the ByHost cases
        // is the inner one and not the root.
        EXPECT_NE(std::string::npos, s.describe().find(target)) << s.describe();
        // Nothing was written there.
        std::string file;
        // filePath only works out the name and does not judge the folder, so it succeeds here
        // where the reads and writes were refused.
        ASSERT_TRUE(prefs.filePath("com.brandell.T", c.user, kHost, file).ok());
        EXPECT_NE(0, access(file.c_str(), F_OK));
        // A ByHost folder only matters to the current host's files.
        if (c.byHost) {
            // A file for any host lies directly in the root, which is still 0700 and our own, so a
            // bad ByHost folder does not stop it.
            EXPECT_TRUE(prefs.setValue("com.brandell.T", c.user, PrefHost::eAnyHost, "k", &v).ok());
        }
    }
}

// Without a home of any kind the user's store fails instead of using a folder others share.
TEST(VrPreferencesSafety, NoHomeMeansNoUserStore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a user id without a password entry";
    vrtest::TempDir dir;
    const uid_t stranger = 54321;
    // The password entry would be a further source for a home folder, so the chosen id must have
    // none.
    ASSERT_EQ(nullptr, getpwuid(stranger));
    // Giving up root cannot be undone, so it happens in a child. The child reports through its
    // exit code, a different one for each check, as failures recorded by gtest there would not
    // reach the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first: once the user id is no longer root, the process may not change its
        // group. Setting the saved ids too leaves no way back to root.
        if (setresgid(stranger, stranger, stranger) != 0 || setresuid(stranger, stranger, stranger) != 0) _exit(10);
        unsetenv("VR_PREFERENCES_USER_DIR");
        unsetenv("XDG_CONFIG_HOME");
        // A relative HOME counts as none, since the store would otherwise move with the current
        // folder.
        setenv("HOME", "relative/home", 1);
        // An empty user root asks for the default, and no source is left to supply one.
        Preferences prefs("", dir.file("system"));
        if (!prefs.userRoot().empty()) _exit(11);
        PrefValue v = PrefValue::makeNumber(1);
        PrefValue out;
        std::string path;
        if (prefs.filePath("com.brandell.T", kUser, kHost, path).code != PrefStatus::eNoUserFolder) _exit(12);
        if (prefs.setValue("com.brandell.T", kUser, kHost, "k", &v).code != PrefStatus::eNoUserFolder) _exit(13);
        PrefStatus s = prefs.copyValue("com.brandell.T", kUser, kHost, "k", out);
        if (s.code != PrefStatus::eNoUserFolder) _exit(14);
        if (s.describe().find("HOME") == std::string::npos) _exit(15);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The exit code has a meaning just for a normal exit, so a child ended by a signal is caught
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
