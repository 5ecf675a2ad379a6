// The log folder from the XDG variables, the deletion root's candidates in order with the unsafe
// ones passed over, and the recording path read in the scopes of each mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "VrClearEntry.h"
#include "VrPreferences.h"
#include "VrCertMintTestUtil.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelUploadFolders.h"

namespace {

using vrtest::ScopedEnv;

// Gives an empty string when the path cannot be resolved, for instance because it does not exist,
// so a comparison against a real folder then fails instead of passing on the unresolved spelling.
std::string realOf(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Members are built in the order declared: dir first, then home inside it, then homeEnv, which
// takes home's text. Moving home above dir would use dir before it exists. HOME therefore names
// the folder before SetUp has created it.
class ZelUploadFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The preferences object is shared by the whole process, so it is pointed into this test's
        // own temporary folder before an entry is written or read.
        vrplatform::Preferences::shared().setRoots(dir.file("prefs-user"), dir.file("prefs-system"));
        mkdir(home.c_str(), 0700);
    }
    // Scope 0 stores the value for all users and scope 1 for the current user. A failed assertion
    // here only returns from this helper; the calling test is marked as failed but runs on.
    void setRecordingPath(const char* value, vruint32 scope) {
        VrClearEntry entry(configurationRoot(), scope);
        ASSERT_EQ(VrError::eNoError, entry.setString("RecordingPath", value).getCode());
    }

    vrtest::TempDir dir;
    std::string home = dir.file("home");
    ScopedEnv homeEnv{"HOME", home.c_str()};
};

TEST_F(ZelUploadFoldersTest, LogFolderFollowsXdgStateHomeElseHome) {
    struct Case {
        // "STATE" is a marker, not a path: the loop swaps it for a folder below dir. The other
        // values are passed on as they stand, and both the relative and the empty one must fall
        // back to the home folder.
        const char* state;  // NULL: unset
        std::string expected;
    } cases[] = {
        {NULL, home + "/.local/state"},
        {"relative/state", home + "/.local/state"},
        {"", home + "/.local/state"},
        {"STATE", dir.file("state")},
    };
    for (const Case& c : cases) {
        // The real folder is spelt with a tail of "//./", while the expected text has none, so
        // logFolder has to tidy the path as well as accept it.
        std::string state = c.state && std::string(c.state) == "STATE" ? dir.file("state") + "//./" : "";
        // An empty state means this case is not the marker, so c.state itself goes in, including
        // NULL for an unset variable.
        ScopedEnv env("XDG_STATE_HOME", state.empty() ? c.state : state.c_str());
        VrString folder;
        ASSERT_EQ(VrError::eNoError, logFolder(folder).getCode()) << (c.state ? c.state : "unset");
        EXPECT_EQ(c.expected, folder.c_str());
        struct stat st;
        // Nothing in the test creates these folders, so finding one here shows that logFolder made
        // it, missing parents such as ".local" included.
        EXPECT_EQ(0, stat(folder.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // The file system's root is absolute but still refused, and there is no fallback to the home
    // folder: both functions report the error.
    ScopedEnv root("XDG_STATE_HOME", "/");
    VrString folder;
    EXPECT_EQ(VrError::eSomeError, userLogsFolder(folder).getCode());
    EXPECT_EQ(VrError::eSomeError, logFolder(folder).getCode());
}

TEST_F(ZelUploadFoldersTest, DeletionRootTakesCandidatesInOrder) {
    // A regular file. A path below it, such as blocker/state, can't be created whatever rights the
    // test runs with, which is how the log folder is made to fail further down.
    std::string blocker = dir.file("blocker");
    std::ofstream(blocker) << "x";
    std::string recordings = dir.file("rec");
    mkdir(recordings.c_str(), 0700);
    std::string link = dir.file("reclink");
    ASSERT_EQ(0, symlink(recordings.c_str(), link.c_str()));
    VrString root;

    {  // The log folder first, as its real path.
        ScopedEnv env("XDG_STATE_HOME", dir.file("state").c_str());
        // A usable recording path is set as well, so the result shows that the log folder wins by
        // order and not for lack of another candidate.
        setRecordingPath(recordings.c_str(), 1);
        ASSERT_EQ(VrError::eNoError, deletionRoot(root).getCode());
        EXPECT_EQ(realOf(dir.file("state")), root.c_str());
    }
    // No log folder (it cannot be created): the recording path, through its link.
    ScopedEnv env("XDG_STATE_HOME", (blocker + "/state").c_str());
    // The path stored is the link, but the root expected is the folder it points to.
    setRecordingPath(link.c_str(), 1);
    ASSERT_EQ(VrError::eNoError, deletionRoot(root).getCode());
    EXPECT_EQ(realOf(recordings), root.c_str());

    // "/", the home folder (also spelt another way), a folder that holds it, a relative or missing
    // path: passed over to "Documents/Recordings", then "/tmp".
    const std::string bad[] = {"/",      "/..",           home,       home + "/", home + "/./x/..", dir.path(),
                               dir.path() + "/home/..", "rel/path", dir.file("missing")};
    for (const std::string& value : bad) {
        setRecordingPath(value.c_str(), 1);
        ASSERT_EQ(VrError::eNoError, deletionRoot(root).getCode());
        // Documents/Recordings has not been created yet, so the search runs through to the last
        // candidate. It is compared by real path because /tmp may itself be a link.
        EXPECT_EQ(realOf("/tmp"), root.c_str()) << value;
    }
    std::string docs = home + "/Documents/Recordings";
    ASSERT_EQ(0, system(("mkdir -p '" + docs + "'").c_str()));
    // The recording path is set to one already shown to be refused, so the only change from the
    // loop above is that the Documents folder now exists, and it must come before /tmp.
    setRecordingPath("/", 1);
    ASSERT_EQ(VrError::eNoError, deletionRoot(root).getCode());
    EXPECT_EQ(realOf(docs), root.c_str());
}

TEST_F(ZelUploadFoldersTest, LogFolderThatIsHomeIsPassedOver) {
    // The home folder exists and could hold logs, yet it must not become the root of a deletion,
    // so the choice moves on to the recording path.
    ScopedEnv env("XDG_STATE_HOME", home.c_str());
    setRecordingPath(dir.file("rec").c_str(), 1);
    mkdir(dir.file("rec").c_str(), 0700);
    VrString root;
    ASSERT_EQ(VrError::eNoError, deletionRoot(root).getCode());
    EXPECT_EQ(realOf(dir.file("rec")), root.c_str());
}

TEST_F(ZelUploadFoldersTest, RecordingPathAndScopeModes) {
    VrString value;
    EXPECT_EQ(VrError::eNotFound, recordingPath(value).getCode());

    // Only for all users: mode 0 (the recording path's) does not find it.
    setRecordingPath("/all", 0);
    EXPECT_EQ(VrError::eNotFound, recordingPath(value).getCode());
    // The two tables together show the modes. Mode 0 reads the current user's value alone; mode 2
    // prefers it and falls back to the one for all users. Modes 1 and 3 give the value for all
    // users when both exist; these cases do not tell those two apart.
    struct Case {
        vruint32 mode;
        VrResultCode code;
        const char* value;
    } onlyAll[] = {{0, VrError::eNotFound, ""}, {1, 2000, "/all"}, {2, 2000, "/all"}, {3, 2000, "/all"}};
    for (const Case& c : onlyAll) {
        // Filled beforehand so that a miss has to empty it: in mode 0 the code is eNotFound and
        // the text must be "" rather than "stale".
        value = "stale";
        EXPECT_EQ(c.code, readValueInScopes(configurationRoot(), "RecordingPath", value, c.mode).getCode()) << c.mode;
        EXPECT_STREQ(c.value, value.c_str()) << c.mode;
    }

    setRecordingPath("/mine", 1);
    ASSERT_EQ(VrError::eNoError, recordingPath(value).getCode());
    EXPECT_STREQ("/mine", value.c_str());
    Case both[] = {{0, 2000, "/mine"}, {1, 2000, "/all"}, {2, 2000, "/mine"}, {3, 2000, "/all"}};
    for (const Case& c : both) {
        EXPECT_EQ(c.code, readValueInScopes(configurationRoot(), "RecordingPath", value, c.mode).getCode()) << c.mode;
        EXPECT_STREQ(c.value, value.c_str()) << c.mode;
    }
    // Modes run from 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(VrError::eBadParameter, readValueInScopes(configurationRoot(), "RecordingPath", value, 4).getCode());
}

TEST(ZelPendingWorkTest, HomeForms) {
    vrtest::TempDir dir;
    ScopedEnv env("HOME", dir.path().c_str());
    EXPECT_STREQ((dir.path() + "/a").c_str(), expandHome("$HOME/a").c_str());
    // Only a leading $HOME is expanded. The next two checks show the same rule the other way
    // round: the home path is shortened at the start of a path, but not in the middle.
    EXPECT_STREQ("/x/$HOME/a", expandHome("/x/$HOME/a").c_str());
    EXPECT_STREQ("$HOME/a", abbreviateHome((dir.path() + "/a").c_str()).c_str());
    EXPECT_STREQ(("/x" + dir.path()).c_str(), abbreviateHome(("/x" + dir.path()).c_str()).c_str());
    EXPECT_STREQ("Software/BrandellInc/Quorvane", configurationRoot().c_str());
    EXPECT_STREQ("Software/Vantrel/Quorvane", formerConfigurationRoot().c_str());
}

}  // namespace

namespace {

TEST(ZelPendingWorkTest, QueueListsOnlyItsOwnValues) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.file("u"), dir.file("s"));
    // Starts with one entry so that the two outcomes can be told apart: a missing queue answers
    // eNo and leaves the list as it was, while eYes replaces its contents. Appending would give
    // two entries below.
    std::vector<VrString> names{VrString("stale")};
    EXPECT_EQ(VrStatus::eNo,
              zeluploader::ZelUpload::enumRegistryValuesFromPath(configurationRoot() + "/Upload/YEM", names).getCode());
    EXPECT_EQ(1u, names.size());
    VrClearEntry(configurationRoot() + "/Upload/YEM", 1).setString("a", "/a");
    VrClearEntry(configurationRoot() + "/Upload/YEM/Uncompressed", 1).setString("b", "/b");
    // This key merely begins with the same letters as the queue's, and the one before it lies
    // beneath the queue. Neither may show up in the queue's own list, so matching by plain text
    // prefix would fail here.
    VrClearEntry(configurationRoot() + "/Upload/YEMX", 1).setString("c", "/c");
    ASSERT_EQ(VrStatus::eYes,
              zeluploader::ZelUpload::enumRegistryValuesFromPath(configurationRoot() + "/Upload/YEM", names).getCode());
    ASSERT_EQ(1u, names.size());
    EXPECT_STREQ("a", names[0].c_str());
    ASSERT_EQ(VrStatus::eYes, zeluploader::ZelUpload::enumRegistryValuesFromPath(
                                  configurationRoot() + "/Upload/YEM/Uncompressed", names).getCode());
    ASSERT_EQ(1u, names.size());
    EXPECT_STREQ("b", names[0].c_str());
}

}  // namespace
