// The queues in the configuration store, environments from value names, file ages and the
// "$HOME" forms of paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VrCertMintTestUtil.h"
#include "IFileTransferOp.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "VrTime.h"
#include "ZelPendingWork.h"
#include "ZelUploadFolders.h"

using zeluploader::ZelUpload;

namespace {

// Points the process-wide preference store at two folders of a fresh temporary directory, so queue
// values written here start from an empty store. The member dir is built before SetUp runs, which
// is why its paths can be used there. TearDown resets the roots because the shared store outlives
// each test object.
class ZelPendingWorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override { vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system")); }
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    // Starts from an empty vector on each call, so the returned names are exactly what this call
    // added. A wrong result code is recorded without stopping the test, with the key path as the
    // message. Names become std::string so whole lists can be compared and printed.
    std::vector<std::string> list(const VrString& keyPath, VrResultCode expected) {
        std::vector<VrString> names;
        EXPECT_EQ(expected, ZelUpload::enumRegistryValuesFromPath(keyPath, names).getCode()) << keyPath.c_str();
        std::vector<std::string> out;
        for (const VrString& n : names) out.push_back(n.c_str());
        return out;
    }

    vrtest::TempDir dir;
};

// The current user's store gets two file queue values, surrounded by neighbours that resemble
// them: a nested queue, a path sharing only leading characters, a deeper subkey and a value for
// all users. Each listing must leave the neighbours out.
TEST_F(ZelPendingWorkQueueTest, EachQueueListsOnlyItsOwnValuesInStoreOrder) {
    VrClearEntry files(configurationRoot() + kFileQueuePath, 1);
    ASSERT_TRUE(files.setString("z", "/z").isSuccess());
    // The folder queue lies below the file queue, so its key also begins with "Upload/YEM/". The
    // file listing has to stop at direct values, or "b" would be taken for a file.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + kFolderQueuePath, 1).setString("b", "/b").isSuccess());
    // "YEMX" begins with the same characters as "YEM" but is another path element. A prefix
    // comparison that ignored the following slash would list "c".
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/YEMX", 1).setString("c", "/c").isSuccess());
    ASSERT_TRUE(files.setString("a", "/a").isSuccess());
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/YEM/Other/Deeper", 1).setString("d", "/d").isSuccess());
    // All users' values are not the current user's queue.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + kFileQueuePath, 0).setString("s", "/s").isSuccess());

    // The expected order is read from the store itself, since neither the order of writing, z
    // before a, nor alphabetical order is assumed.
    std::vector<std::string> keys;
    ASSERT_TRUE(vrplatform::Preferences::shared()
                    .copyKeyList("com.brandell.Quorvane", vrplatform::PrefUser::eCurrentUser,
                                 vrplatform::PrefHost::eCurrentHost, keys)
                    .ok());
    std::vector<std::string> expected;
    // "Upload/YEM/" is 11 characters long, so "Upload/YEM/z" is cut to "z", the bare name the
    // listing returns.
    for (const std::string& k : keys)
        if (k == "Upload/YEM/z" || k == "Upload/YEM/a") expected.push_back(k.substr(11));
    // Both values must have been found in the raw keys. Otherwise the comparison below would run
    // against an incomplete list.
    ASSERT_EQ(2u, expected.size());

    EXPECT_EQ(expected, list(configurationRoot() + kFileQueuePath, VrStatus::eYes));
    EXPECT_EQ(std::vector<std::string>{"b"}, list(configurationRoot() + kFolderQueuePath, VrStatus::eYes));
    // A path with no values yields eNo, which callers can tell apart from both a filled queue and
    // a read error.
    EXPECT_EQ(std::vector<std::string>{}, list(configurationRoot() + "/Upload/None", VrStatus::eNo));
}

TEST_F(ZelPendingWorkQueueTest, PathOutsideTheRootIsLoggedAndListedWhole) {
    // The value lies under "Other/Upload/YEM" within the domain, so it can be reached both through
    // the root and by the bare relative path used at the end of this test.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Other/Upload/YEM", 1).setString("x", "/x").isSuccess());
    vrtest::LogCapture log;
    // The path ends like the file queue but does not start with the configuration root. It is
    // logged at level 3, and the result is still eNo because no key begins with the whole path.
    EXPECT_EQ(std::vector<std::string>{}, list("Software/Elsewhere/Upload/YEM", VrStatus::eNo));
    EXPECT_TRUE(log.has(3, "Expected app name in path Software/Elsewhere/Upload/YEM"));
    // Searches all captured records, since the position of the matching one is not fixed. The
    // function text is compared exactly, so a changed parameter type or even different spacing
    // makes this fail.
    bool signature = false;
    for (const vrtest::LogRecord& r : log.records())
        signature = signature || r.function == "static VrResult zeluploader::ZelUpload::enumRegistryValuesFromPath("
                                               "const VrString &, std::vector<VrString> &)";
    EXPECT_TRUE(signature);
    // The whole path is the relative path: a key of the domain that begins with it is listed.
    EXPECT_EQ(std::vector<std::string>{"x"}, list("Other/Upload/YEM", VrStatus::eYes));
}

TEST_F(ZelPendingWorkQueueTest, EmptyDomainLeavesNamesAndBrokenStoreFails) {
    // The vector starts with an entry to show that the call neither clears nor replaces what the
    // caller passed in, whether the queue is empty or the read fails.
    std::vector<VrString> names{VrString("kept")};
    EXPECT_EQ(VrStatus::eNo, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, names).getCode());
    ASSERT_EQ(1u, names.size());

    std::string path;
    ASSERT_TRUE(vrplatform::Preferences::shared()
                    .filePath("com.brandell.Quorvane", vrplatform::PrefUser::eCurrentUser,
                              vrplatform::PrefHost::eCurrentHost, path)
                    .ok());
    // The value is written first so that the store's file is created, and only then is that file
    // overwritten. In the opposite order, this write would itself meet the broken content.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + kFileQueuePath, 1).setString("a", "/a").isSuccess());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next listing reads it.
    std::ofstream(path, std::ios::trunc) << "not a property list";
    // A store that cannot be read is no empty queue.
    VrResult r = ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, names);
    EXPECT_EQ(VrError::eBadFormat, r.getCode());
    ASSERT_EQ(1u, names.size());
    EXPECT_STREQ("kept", names[0].c_str());
}

// The name must start with "_dev_", two known letters and two underscores; everything else gives
// 3. "_dev_rc__" is enough for 1 with nothing after it, while "_dev_rc_" is one underscore short
// and gives 3. Upper case and a leading "x" also give 3.
TEST(ZelPendingWork, EnvironmentFromValueName) {
    struct Case {
        const char* name;
        vruint32 environment;
    } cases[] = {
        {"_dev_ed__a", 0}, {"_dev_rc__a", 1}, {"_dev_st__a", 2}, {"_dev_xy__a", 3}, {"_dev_rc_", 3},
        {"_dev_rc__", 1},  {"a", 3},          {"", 3},           {"_DEV_rc__a", 3}, {"x_dev_rc__a", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.environment, environmentFromValueName(c.name)) << c.name;
    // The prefix alone: anything after "_dev_" and the four characters does not matter.
    EXPECT_EQ(1u, environmentFromPrefix("_dev_rc__and more"));
    // With none of the four characters after "_dev_", the prefix falls back to 3, the same result
    // as for a name that does not match.
    EXPECT_EQ(3u, environmentFromPrefix("_dev_"));
}

TEST(ZelPendingWork, FileAgeAgainstTheLimit) {
    vrtest::TempDir dir;
    std::string file = dir.file("f.zip");
    std::ofstream(file) << "x";
    // A fixed modification time makes the ages exact to the second. utime sets access and
    // modification time together, hence the same value twice.
    const vrint64 modified = 1700000000;
    struct utimbuf times = {static_cast<time_t>(modified), static_cast<time_t>(modified)};
    ASSERT_EQ(0, utime(file.c_str(), &times));

    struct Case {
        vrint64 now;
        bool tooOld;
    } cases[] = {
        {modified + kMaxUploadFileAge, false},
        {modified + kMaxUploadFileAge + 1, true},
        {modified, false},
        {modified - 100000, false},  // modified in the future
    };
    // The limit is inclusive: an age of exactly kMaxUploadFileAge passes and one second more does
    // not. For the last case the age is -100000, which must stay negative; in unsigned arithmetic
    // it would become huge and count as too old.
    for (const Case& c : cases) EXPECT_EQ(c.tooOld, isFileTooOld(file.c_str(), kMaxUploadFileAge, c.now)) << c.now;

    vrtest::LogCapture log;
    EXPECT_FALSE(isFileTooOld(file.c_str(), kMaxUploadFileAge, modified + 1));
    // Only the start of the message is compared, because a formatted date follows it.
    EXPECT_TRUE(log.startsWith(0, "File '" + file + "' was last modified on "));

    // Times that cannot be read: logged, and not too old.
    log.clear();
    // With a limit of 0 and a very late current time, any modification time that could be read
    // near the present would be too old. The false result therefore comes from the failed read.
    EXPECT_FALSE(isFileTooOld(dir.file("missing").c_str(), 0, modified + kMaxUploadFileAge * 100));
    EXPECT_FALSE(log.messages(3).empty());
    // The real clock: a file written just now is not too old, one from 1970 is.
    EXPECT_FALSE(isFileTooOld(dir.path().c_str(), kMaxUploadFileAge));
    // The file still carries the modification time 1700000000 set above, which is in November
    // 2023, so its age by the real clock is beyond the limit.
    EXPECT_TRUE(isFileTooOld(file.c_str(), kMaxUploadFileAge));
}

TEST(ZelPendingWork, HomeForms) {
    vrtest::TempDir dir;
    std::string home = dir.path();
    // Both conversions are tested against HOME, so it is set to a known directory for the
    // comparisons below.
    vrtest::ScopedEnv env("HOME", home);
    struct Case {
        std::string path;
        std::string expanded;
    } expand[] = {
        {"$HOME", home},
        {"$HOME/a/b", home + "/a/b"},
        {"$HOMEx/a", "$HOMEx/a"},
        {"/x/$HOME/a", "/x/$HOME/a"},
        {"a/$HOME", "a/$HOME"},
        {"", ""},
    };
    // "$HOME" is replaced only as the complete first element of a path. "$HOMEx/a" continues the
    // name, and "/x/$HOME/a" has it further in, so both come back unchanged.
    for (const Case& c : expand) EXPECT_STREQ(c.expanded.c_str(), expandHome(c.path.c_str()).c_str()) << c.path;
    // The reverse direction reuses the struct, so the field named expanded holds the abbreviated
    // form here. A path such as home followed by "x/a" shares the characters of the home folder
    // but not the whole element, and must stay as it is.
    Case abbreviate[] = {
        {home, "$HOME"},
        {home + "/a", "$HOME/a"},
        {home + "x/a", home + "x/a"},
        {"/x" + home, "/x" + home},
    };
    for (const Case& c : abbreviate) EXPECT_STREQ(c.expanded.c_str(), abbreviateHome(c.path.c_str()).c_str()) << c.path;

    // With "/" as home, plain joining would turn "$HOME/a" into "//a". The result must have a
    // single slash, while "$HOME" alone must still give "/" and not an empty path.
    vrtest::ScopedEnv rootHome("HOME", "/");
    EXPECT_STREQ("/a", expandHome("$HOME/a").c_str());
    EXPECT_STREQ("/", expandHome("$HOME").c_str());
}

// Pins the literal values, because the roots and queue paths name keys in the stored
// configuration. A changed string would make the code look under other keys than those already
// written.
TEST(ZelPendingWork, RootsAndLimits) {
    EXPECT_STREQ("Software/BrandellInc/Quorvane", configurationRoot().c_str());
    EXPECT_STREQ("Software/Vantrel/Quorvane", formerConfigurationRoot().c_str());
    EXPECT_STREQ("/Upload/YEM", kFileQueuePath);
    EXPECT_STREQ("/Upload/YEM/Uncompressed", kFolderQueuePath);
    EXPECT_EQ(5, kMaxFilesPerRun);
    // The limit is a decimal 1000000000 bytes, not a power of two; the size test below sets a file
    // to exactly this length.
    EXPECT_EQ(1000000000, kMaxUploadFileSize);
    EXPECT_EQ(30000, kMeetingWaitMs);
}

}  // namespace

namespace {

// Returns an empty string when the path cannot be resolved. realpath needs a caller's buffer of at
// least PATH_MAX bytes.
std::string realOf(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// lstat looks at the entry itself, so a symbolic link counts as present even if its target is
// gone. With stat, the checks that a link was removed but its target kept could not tell the two
// apart.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The deletion root is the log folder: "<dir>/state".
class ZelPendingWorkFilesTest : public ::testing::Test {
protected:
    // The members below are already built here, so both environment variables name their folders
    // before those folders are created.
    void SetUp() override {
        vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
        mkdir(home.c_str(), 0700);
        mkdir(root.c_str(), 0700);
        mkdir(outside.c_str(), 0700);
    }
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    // Returns the path it wrote, so a case table can create a file and name it in the same
    // expression.
    std::string make(const std::string& path, const std::string& data = "x") {
        EXPECT_TRUE(vrtest::writeFile(path, data)) << path;
        return path;
    }

    // The order of these members matters: dir must exist before the three paths are derived from
    // it, and home and root before the environment guards that use them.
    vrtest::TempDir dir;
    std::string home = dir.file("home");
    std::string root = dir.file("state");
    std::string outside = dir.file("outside");
    vrtest::ScopedEnv homeEnv{"HOME", home};
    vrtest::ScopedEnv stateEnv{"XDG_STATE_HOME", root};
};

TEST_F(ZelPendingWorkFilesTest, DeletionStaysInsideTheRootByRealPathAndWholeElements) {
    VrString realRoot;
    ASSERT_EQ(VrError::eNoError, deletionRoot(realRoot).getCode());
    // The root is compared in resolved form, because the temporary directory may itself lie behind
    // a symbolic link.
    ASSERT_EQ(realOf(root), realRoot.c_str());

    mkdir((root + "/sub").c_str(), 0700);
    mkdir((root + "/folder").c_str(), 0700);
    // "stateX" begins with the root's name and "STATE" differs only in case. Neither may pass for
    // the root "state", so the comparison has to be by whole elements and case-sensitive.
    mkdir(dir.file("stateX").c_str(), 0700);
    mkdir(dir.file("STATE").c_str(), 0700);
    // A link inside the root that leads to a folder outside it. A path through it looks contained
    // as text and is found to be outside only once its folder is resolved.
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/linked").c_str()));
    make(outside + "/target");
    ASSERT_EQ(0, symlink((outside + "/target").c_str(), (root + "/link-to-target").c_str()));

    // The files are created while the table is initialised, so all of them exist before the first
    // deletion. A path may be spelled differently from the entry it removes: "/sub//./c.zip" must
    // remove "/sub/c.zip".
    struct Case {
        std::string path;
        VrResultCode code;
        std::string gone;  // what the call removes; empty: nothing
        std::string kept;  // what must stay
    } cases[] = {
        {make(root + "/a.zip"), VrError::eNoError, root + "/a.zip", ""},
        {make(root + "/sub/b.zip"), VrError::eNoError, root + "/sub/b.zip", ""},
        {root + "/sub//./c.zip", VrError::eNoError, make(root + "/sub/c.zip"), ""},
        // The link goes, never the file it names.
        {root + "/link-to-target", VrError::eNoError, root + "/link-to-target", outside + "/target"},
        {root + "/../outside/target", VrError::eBadParameter, "", outside + "/target"},
        {root + "/linked/target", VrError::eBadParameter, "", outside + "/target"},
        {make(dir.file("stateX/d.zip")), VrError::eBadParameter, "", dir.file("stateX/d.zip")},
        {make(dir.file("STATE/e.zip")), VrError::eBadParameter, "", dir.file("STATE/e.zip")},
        {root + "/folder", VrError::eBadParameter, "", root + "/folder"},
        {root + "/sub/..", VrError::eBadParameter, "", root + "/sub"},
        {root + "/sub/", VrError::eBadParameter, "", root + "/sub"},
        {make(outside + "/f.zip"), VrError::eBadParameter, "", outside + "/f.zip"},
    };
    for (const Case& c : cases) {
        // The folder part is resolved but the last element is not, which is how a link under the
        // root can be removed without touching its target. Folders, and paths ending in ".." or a
        // slash, are refused with eBadParameter and left in place.
        EXPECT_EQ(c.code, ZelUpload::deleteUploadedFile(c.path.c_str()).getCode()) << c.path;
        if (!c.gone.empty()) {
            EXPECT_FALSE(present(c.gone)) << c.path;
        }
        if (!c.kept.empty()) {
            EXPECT_TRUE(present(c.kept)) << c.path;
        }
    }
    // A missing file under the root is a failure, not a deletion.
    EXPECT_TRUE(ZelUpload::deleteUploadedFile((root + "/missing.zip").c_str()).isError());
}

// The file sent goes only while it is still that file: not once written to or replaced by
// another renamed over it. A queued link is judged by the file it leads to and removed itself.
TEST_F(ZelPendingWorkFilesTest, DeletionOfTheFileSentTakesOnlyThatFile) {
    const std::string target = make(outside + "/target", "sent");
    ASSERT_EQ(0, symlink(target.c_str(), (root + "/link").c_str()));
    struct Case {
        const char* name;
        // "appended" grows the file from 4 to 8 bytes. "replaced" renames a new file with the same
        // 4 bytes over the path, so comparing size or content alone would not notice it.
        std::function<void(const std::string&)> change;  // on the file after it was "sent"
        VrResultCode code;
    } cases[] = {
        {"same", [](const std::string&) {}, VrError::eNoError},
        {"appended", [](const std::string& p) { FILE* f = fopen(p.c_str(), "ab"); fputs("more", f); fclose(f); },
         VrError::eBadState},
        {"replaced", [this](const std::string& p) { rename(make(p + ".new", "sent").c_str(), p.c_str()); },
         VrError::eBadState},
    };
    for (const Case& c : cases) {
        const std::string path = make(root + "/" + c.name + ".zip", "sent");
        struct stat sent;
        // The snapshot has to be taken before the change runs, as it stands for the file that was
        // sent.
        ASSERT_EQ(0, stat(path.c_str(), &sent));
        c.change(path);
        // The query and the removal must agree: a reported change means eBadState and a file that
        // stays, no change means the file is gone.
        EXPECT_EQ(c.code != VrError::eNoError, ZelUpload::changedSinceSent(path.c_str(), sent)) << c.name;
        EXPECT_EQ(c.code, ZelUpload::removeSentFile(path.c_str(), sent).getCode()) << c.name;
        EXPECT_EQ(c.code != VrError::eNoError, present(path)) << c.name;
    }
    struct stat sent;
    ASSERT_EQ(0, stat(target.c_str(), &sent));
    struct stat unknown;
    // A zeroed stat stands for an operation that recorded no file. changedSinceSent reports a
    // difference from it, yet removeSentFile accepts it at the end of this test and deletes
    // without comparing.
    memset(&unknown, 0, sizeof(unknown));
    EXPECT_TRUE(ZelUpload::changedSinceSent((root + "/link").c_str(), unknown));
    EXPECT_FALSE(ZelUpload::changedSinceSent((root + "/link").c_str(), sent));
    // Replaced between the look and the removal: the removal itself compares again.
    make(root + "/raced.zip", "sent");
    struct stat raced;
    ASSERT_EQ(0, stat((root + "/raced.zip").c_str(), &raced));
    // The new file has the same content and takes over the path after the snapshot. Passing the
    // snapshot to deleteUploadedFile makes it refuse with eBadState, although the path lies inside
    // the root.
    ASSERT_EQ(0, rename(make(root + "/raced.new", "sent").c_str(), (root + "/raced.zip").c_str()));
    EXPECT_EQ(VrError::eBadState, ZelUpload::deleteUploadedFile((root + "/raced.zip").c_str(), &raced).getCode());
    EXPECT_TRUE(present(root + "/raced.zip"));
    // The snapshot describes the target, so the comparison follows the link, while the removal
    // takes the link alone. The target lies outside the root and must survive.
    EXPECT_EQ(VrError::eNoError, ZelUpload::removeSentFile((root + "/link").c_str(), sent).getCode());
    EXPECT_FALSE(present(root + "/link"));
    EXPECT_TRUE(present(target));
    // An operation that read no file: removed as before.
    EXPECT_EQ(VrError::eNoError, ZelUpload::removeSentFile(make(root + "/unread.zip").c_str(), unknown).getCode());
    EXPECT_FALSE(present(root + "/unread.zip"));
}

TEST_F(ZelPendingWorkFilesTest, QueuedPathThatIsNoRegularFileIsMissingWithoutBlocking) {
    // Nothing opens the other end of this pipe, so code that opened it for reading in the ordinary
    // way would wait forever and hang the test.
    mkfifo(dir.file("fifo").c_str(), 0600);
    make(outside + "/real");
    ASSERT_EQ(0, symlink((outside + "/real").c_str(), dir.file("link").c_str()));
    const vrint64 now = static_cast<vrint64>(VrTime::getEpochSeconds());
    struct Case {
        std::string path;
        QueuedFileVerdict verdict;
    } cases[] = {
        {dir.file("none"), eQueuedFileMissing}, {dir.file("fifo"), eQueuedFileMissing},
        {outside, eQueuedFileMissing},          {"/dev/null", eQueuedFileMissing},
        {"", eQueuedFileMissing},               {dir.file("link"), eQueuedFileUpload},
    };
    // Anything that is not a regular file gets the verdict for a missing one: a pipe, a folder, a
    // device, an empty path. The link is followed to a regular file and is accepted.
    for (const Case& c : cases) {
        vrtest::LogCapture log;
        EXPECT_EQ(c.verdict, examineQueuedFile(c.path.c_str(), now)) << c.path;
        if (c.verdict == eQueuedFileMissing) {
            EXPECT_TRUE(log.has(0, "File '" + c.path + "' does not exist. Removing the registry entry.")) << c.path;
        }
    }
    // The verdict concerns the queue entry only; examining the path must not delete what is there.
    EXPECT_TRUE(present(dir.file("fifo")));
}

TEST_F(ZelPendingWorkFilesTest, SizeAndAgeLimitsAreInclusive) {
    std::string big = make(root + "/big.bin", "");
    // truncate extends the empty file to the full limit without writing the data, which keeps the
    // test quick.
    ASSERT_EQ(0, truncate(big.c_str(), kMaxUploadFileSize));
    struct stat st;
    // The time is read after truncate, because changing the length also updates the modification
    // time.
    ASSERT_EQ(0, stat(big.c_str(), &st));
    const vrint64 modified = st.st_mtime;
    {
        vrtest::LogCapture log;
        EXPECT_EQ(eQueuedFileUpload, examineQueuedFile(big.c_str(), modified + kMaxUploadFileAge));
        EXPECT_EQ(eQueuedFileTooOld, examineQueuedFile(big.c_str(), modified + kMaxUploadFileAge + 1));
        EXPECT_TRUE(log.has(3, "The file '" + big + "' is too old. The file will be deleted now."));
    }
    // One byte over the limit. This updates the modification time again, but the call below passes
    // the earlier time as now, so the age is zero or slightly negative and only the size can
    // decide.
    ASSERT_EQ(0, truncate(big.c_str(), kMaxUploadFileSize + 1));
    vrtest::LogCapture log;
    EXPECT_EQ(eQueuedFileTooBig, examineQueuedFile(big.c_str(), modified));
    EXPECT_TRUE(log.has(3, "The file '" + big + "' exceeds the maximum allowed size limit"));
}

// Only a file worth sending keeps its value in the queue. The other values are dropped, but the
// file itself is deleted only if it is too old and lies under the root: "b" is too big and stays,
// "d" is old but outside and stays.
TEST_F(ZelPendingWorkFilesTest, TakingAQueuedFileDropsTheValueAndOnlyAnOldFileUnderTheRoot) {
    VrClearEntry queue(configurationRoot() + kFileQueuePath, 1);
    std::string fresh = make(root + "/fresh.zip");
    std::string tooBig = make(root + "/big.zip", "");
    ASSERT_EQ(0, truncate(tooBig.c_str(), kMaxUploadFileSize + 1));
    std::string oldInside = make(root + "/old.zip");
    std::string oldOutside = make(outside + "/old.zip");
    // 1000000 seconds after the epoch is still January 1970, so both files are far past the age
    // limit by the real clock.
    struct utimbuf times = {1000000, 1000000};
    ASSERT_EQ(0, utime(oldInside.c_str(), &times));
    ASSERT_EQ(0, utime(oldOutside.c_str(), &times));
    const vrint64 now = static_cast<vrint64>(VrTime::getEpochSeconds());

    struct Case {
        const char* name;
        std::string path;
        bool send;
        bool fileKept;
    } cases[] = {
        {"a", fresh, true, true},         {"b", tooBig, false, true},          {"c", oldInside, false, false},
        {"d", oldOutside, false, true},   {"e", dir.file("gone"), false, false},
    };
    // All values are queued before any is taken, so each call works on a queue that still holds
    // the later entries.
    for (const Case& c : cases) ASSERT_TRUE(queue.setString(c.name, c.path.c_str()).isSuccess());
    for (const Case& c : cases) {
        EXPECT_EQ(c.send, takeQueuedFile(queue, c.name, c.path.c_str(), now)) << c.name;
        VrString value;
        // The length is checked too, because getString is given an empty default and success alone
        // would not prove that the value is still stored.
        EXPECT_EQ(c.send, queue.getString(c.name, value, "").isSuccess() && value.length() > 0) << c.name;
        // For "e" the file never existed, so false here means only that none was created.
        EXPECT_EQ(c.fileKept, present(c.path)) << c.name;
    }
}

TEST(ZelUploadObject, CancelSticksAndCancelsTheOperationInProgressOnce) {
    // Counts the calls to cancel, which lets the test tell one cancellation from several; the
    // other methods do nothing.
    struct Operation : IFileTransferOp {
        void start(const VrJsonValue&, const std::shared_ptr<IFileTransferOpCallback>&) override {}
        void cancel() override { ++cancels; }
        vruint8 getProgress() override { return 0; }
        int cancels = 0;
    };
    // The using declaration makes setOperationInProgress callable from the test, which can then
    // install an operation without starting an upload.
    struct Uploader : ZelUpload {
        Uploader() : ZelUpload(nullptr) {}
        using ZelUpload::setOperationInProgress;
    };
    auto uploader = std::make_shared<Uploader>();
    auto operation = std::make_shared<Operation>();
    EXPECT_FALSE(uploader->isCancelled());
    uploader->setOperationInProgress(operation);
    {
        vrtest::LogCapture log;
        uploader->cancel();
        // Entry and exit are logged at level 1 around the message at level 0. That message appears
        // only when there is an operation to cancel, which the second call below relies on.
        EXPECT_TRUE(log.has(1, ">>> virtual void zeluploader::ZelUpload::cancel()"));
        EXPECT_TRUE(log.has(0, "Cancelling upload in progress."));
        EXPECT_TRUE(log.has(1, "<<< virtual void zeluploader::ZelUpload::cancel()"));
    }
    EXPECT_TRUE(uploader->isCancelled());
    EXPECT_EQ(1, operation->cancels);
    // An operation that has gone is not cancelled again, and the flag stays.
    operation.reset();
    vrtest::LogCapture log;
    // The test has given up its reference by now, so the uploader must cope with an operation that
    // no longer exists. The cancelled state must not depend on finding one.
    uploader->cancel();
    EXPECT_FALSE(log.has(0, "Cancelling upload in progress."));
    EXPECT_TRUE(uploader->isCancelled());
}

}  // namespace
