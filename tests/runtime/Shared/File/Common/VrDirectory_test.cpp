/*
 * Tests creating, finding and removing folders, the current folder and the home folder against a
 * real file system. Trees are built in temporary folders with plain POSIX calls, so that the class
 * under test is not the only witness of its own work. The removal tests put link targets in a
 * second temporary folder and check afterwards that these are untouched. The current folder and
 * HOME belong to the whole process, so the tests that change them put the old values back.
 */
#include "VrDirectory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "VrTestSupport.h"

namespace {

// Uses lstat so that a link counts as present by itself, even when its target is gone.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs.
void make(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

TEST(VrDirectory, CreateWithParents) {
    vrtest::TempDir dir;
    std::string abc = dir.file("a/b/c");
    // Only "a" is made by hand, so create() has to accept an existing parent and add both "b" and
    // "c". A repeated call on the finished path succeeds as well.
    mkdir(dir.file("a").c_str(), 0755);
    EXPECT_EQ(VrError::eNoError, VrDirectory::create(abc.c_str()).getCode());
    EXPECT_EQ(VrStatus::eYes, VrDirectory::exists(abc.c_str()));
    EXPECT_EQ(VrError::eNoError, VrDirectory::create(abc.c_str()).getCode());
    EXPECT_EQ(VrError::eNoError, VrDirectory::create((abc + "/d/").c_str()).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, VrDirectory::create("").getCode());

    // A file in the way fails with the mkdir error and the path.
    make(dir.file("a/file"));
    // The walk stops at the first element it cannot make, so the message names "a/file/" and not
    // the full path that was asked for.
    std::string blocked = dir.file("a/file/sub");
    VrResult r = VrDirectory::create(blocked.c_str());
    EXPECT_TRUE(r.isError());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\"mkdir()\""));
    EXPECT_NE(nullptr, strstr(r.getMessage(), ("Failed to create directory \"" + dir.file("a/file/") + "\"").c_str())) << r.getMessage();
    // An existing folder counts as success for create(), but an existing plain file with that name
    // does not.
    r = VrDirectory::create(dir.file("a/file").c_str());
    EXPECT_EQ(VrError::eExists, r.getCode());

    // makeDirectory() lacks the tolerance of create(): the folder that create() accepted twice
    // above is an error here.
    r = VrDirectory::makeDirectory(abc.c_str());
    EXPECT_EQ(VrError::eExists, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error occurred"));
}

TEST(VrDirectory, Exists) {
    vrtest::TempDir dir;
    make(dir.file("f"));
    mkdir(dir.file("d").c_str(), 0755);
    // A plain file answers no, because the question is whether a folder exists, not whether the
    // name is taken.
    EXPECT_EQ(VrStatus::eNo, VrDirectory::exists(dir.file("f").c_str()));
    EXPECT_EQ(VrStatus::eNo, VrDirectory::exists(dir.file("none").c_str()));
    EXPECT_EQ(VrStatus::eYes, VrDirectory::exists((dir.path() + "//d/").c_str()));
    // The return value carries either a status or an error code, so an empty path can be told
    // apart from a plain no.
    EXPECT_EQ(VrError::ePreconditionFailed, VrDirectory::exists(""));
}

TEST(VrDirectory, RemoveDeletesLinksNotTheirTargets) {
    vrtest::TempDir outside, dir;
    std::string outFile = outside.file("keep.txt");
    make(outFile, "precious");
    mkdir(outside.file("folder").c_str(), 0755);
    make(outside.file("folder/inner.txt"));

    std::string tree = dir.file("tree");
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0755);
    make(tree + "/a.txt");
    make(tree + "/sub/b.txt");
    // Three kinds of link are planted: to a file, to a folder and to nothing. Each must be
    // unlinked as an entry of its own, since one left behind would keep its folder from being
    // removed.
    ASSERT_EQ(0, symlink(outFile.c_str(), (tree + "/sub/link-to-file").c_str()));
    ASSERT_EQ(0, symlink(outside.file("folder").c_str(), (tree + "/link-to-folder").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent/target", (tree + "/dangling").c_str()));

    EXPECT_EQ(VrError::eNoError, VrDirectory::remove(tree.c_str()).getCode());
    EXPECT_FALSE(present(tree));
    // Following a link would have emptied or deleted these targets, so their content and presence
    // are the real check.
    EXPECT_EQ("precious", vrtest::readFile(outFile));
    EXPECT_TRUE(present(outside.file("folder/inner.txt")));
}

TEST(VrDirectory, RemoveOfALinkToAFolderNeverEntersIt) {
    vrtest::TempDir outside, dir;
    make(outside.file("keep"));
    std::string link = dir.file("link");
    ASSERT_EQ(0, symlink(outside.path().c_str(), link.c_str()));
    // Here the link is the argument itself and not an entry inside the tree. The call fails, and
    // both the link and the folder behind it stay.
    VrResult r = VrDirectory::remove(link.c_str());
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), ("VrDirectory::remove(" + link + "/) error").c_str()));
    EXPECT_TRUE(present(outside.file("keep")));
    EXPECT_TRUE(present(link));
}

TEST(VrDirectory, RemoveKeepsAReadOnlyFileAndReportsEachFolder) {
    vrtest::TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(VrError::eNoError, VrDirectory::create((tree + "/sub").c_str()).getCode());
    make(tree + "/gone.txt");
    make(tree + "/sub/gone-too.txt");
    std::string readOnly = tree + "/sub/ro.txt";
    make(readOnly);
    // On Linux the right to unlink comes from the folder and not from the file's mode, so it is
    // remove() itself that spares a file without write permission.
    chmod(readOnly.c_str(), 0444);

    VrResult r = VrDirectory::remove((tree + "/").c_str());
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    std::string message = r.getMessage();
    // One kept file makes its folder non-empty, and that one its parent in turn. The message
    // therefore collects the file's error and one for each of the two folders, joined by a line
    // break and a tab.
    EXPECT_NE(std::string::npos, message.find("Unable to delete file " + readOnly + ", error 2006 ("));
    EXPECT_NE(std::string::npos, message.find("VrDirectory::remove(" + tree + "/sub/) error "));
    EXPECT_NE(std::string::npos, message.find("VrDirectory::remove(" + tree + "/) error "));
    EXPECT_NE(std::string::npos, message.find("\n\t"));
    EXPECT_TRUE(present(readOnly));
    // A failure does not stop the walk: the deletable files beside and above the read-only one are
    // gone.
    EXPECT_FALSE(present(tree + "/gone.txt"));
    EXPECT_FALSE(present(tree + "/sub/gone-too.txt"));

    EXPECT_EQ(VrError::ePreconditionFailed, VrDirectory::remove("").getCode());
    // A folder that cannot be opened is reported through its own removal.
    r = VrDirectory::remove(dir.file("none").c_str());
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "VrDirectory::remove("));
}

TEST(VrDirectory, RemoveEmpty) {
    vrtest::TempDir dir;
    mkdir(dir.file("e").c_str(), 0755);
    EXPECT_EQ(VrError::eNoError, VrDirectory::removeEmpty(dir.file("e").c_str()).getCode());
    // The first call removed the folder, so the same call now reports that it is missing.
    VrResult r = VrDirectory::removeEmpty(dir.file("e").c_str());
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\"rmdir()\""));
}

TEST(VrDirectory, CurrentFolder) {
    vrtest::TempDir dir;
    // Kept so that the last line can go back, which also leaves the temporary folder before dir is
    // cleaned up.
    VrString before;
    ASSERT_EQ(VrError::eNoError, VrDirectory::getCurrent(before).getCode());
    EXPECT_EQ(VrStatus::eYes, before.endsWith("/"));
    ASSERT_EQ(VrError::eNoError, VrDirectory::setCurrent(dir.path().c_str()).getCode());
    VrString now;
    ASSERT_EQ(VrError::eNoError, VrDirectory::getCurrent(now).getCode());
    // The system reports the current folder with links resolved, while the temporary path may
    // contain some, so the expected text goes through realpath first.
    char real[4096];
    ASSERT_NE(nullptr, realpath(dir.path().c_str(), real));
    EXPECT_EQ(std::string(real) + "/", now.c_str());
    EXPECT_EQ(VrError::eNotFound, VrDirectory::setCurrent(dir.file("none").c_str()).getCode());
    EXPECT_TRUE(VrDirectory::setCurrent("").isError());
    ASSERT_EQ(VrError::eNoError, VrDirectory::setCurrent(before).getCode());
}

// Saves HOME before each test and restores it afterwards, removing it again if it was not set.
class HomeFolder : public testing::Test {
protected:
    void SetUp() override {
        const char* home = getenv("HOME");
        _had = home != NULL;
        if (_had) _saved = home;
    }
    void TearDown() override {
        if (_had)
            setenv("HOME", _saved.c_str(), 1);
        else
            unsetenv("HOME");
    }
    bool _had = false;
    std::string _saved;
};

TEST_F(HomeFolder, FromEnvironmentOrPasswordEntry) {
    // A trailing slash is dropped, except where the slash is the whole path.
    setenv("HOME", "/Users/u/", 1);
    EXPECT_STREQ("/Users/u", getHomeDirectory().c_str());
    setenv("HOME", "/", 1);
    EXPECT_STREQ("/", getHomeDirectory().c_str());
    // A relative or empty HOME is not trusted: the password entry answers (none, for a user
    // id without one, as containers often run).
    setenv("HOME", "relative", 1);
    VrString fromEntry = getHomeDirectory();
    const passwd* entry = getpwuid(getuid());
    EXPECT_STREQ(entry != NULL && entry->pw_dir != NULL ? entry->pw_dir : "", fromEntry.c_str());
    // An unset HOME must lead to the same answer as the relative one above.
    unsetenv("HOME");
    EXPECT_STREQ(fromEntry.c_str(), getHomeDirectory().c_str());
}

TEST_F(HomeFolder, Abbreviate) {
    setenv("HOME", "/Users/u", 1);
    // The prefix must end at an element boundary and match by case, so "/Users/u2" and
    // "/users/u/x" stay as they are. What follows the home folder is kept, even a lone slash.
    const char* cases[][2] = {
        {"/Users/u/Library/Logs", "$HOME/Library/Logs"},
        {"/Users/u", "$HOME"},
        {"/Users/u/", "$HOME/"},
        {"/Users/u2", "/Users/u2"},
        {"/users/u/x", "/users/u/x"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_STREQ(c[1], VrDirectory::abbreviateHomePath(c[0]).c_str()) << c[0];
    // With "/" as home, each absolute path would begin with it, so nothing is shortened.
    setenv("HOME", "/", 1);
    EXPECT_STREQ("/x", VrDirectory::abbreviateHomePath("/x").c_str());
}

}  // namespace
