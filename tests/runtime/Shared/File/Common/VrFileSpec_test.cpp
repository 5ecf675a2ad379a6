/*
 * Tests how a path is split into a root, folders, a name and an extension, and how parts are read,
 * removed and compared. The tables use the same part numbers for reading and removing, so a row in
 * one can be checked against the other. Removal edits the string it is given, while reading
 * returns a new one. Double slashes inside a path are collapsed along the way, which is why some
 * expected results are shorter than their input.
 */
#include "VrFileSpec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// By index, "D:/data/a.txt" gives 0 "D:/", 1 "data/", 2 "a", 3 "txt", 4 "a.txt", 5 "D:/data/" and
// 6 "a.txt". Parts 4 and 5 are thus combinations, and part 6 is the last element, be it a file or
// a folder.
struct PartCase {
    const char* path;
    const char* parts[7];  // getPart 0..6
};

TEST(VrFileSpec, GetPartTable) {
    // The extension starts after the last dot, so "report.final.txt" keeps "report.final" as its
    // name. A trailing slash marks the last element as a folder, leaving parts 2 to 4 empty. A
    // root gains a closing slash even if the input had none, and it does not count as a last
    // element.
    const PartCase cases[] = {
        {"/Users/u/report.final.txt",
         {"", "/Users/u/", "report.final", "txt", "report.final.txt", "/Users/u/", "report.final.txt"}},
        {"/Users/u/", {"", "/Users/u/", "", "", "", "/Users/u/", "u"}},
        {"D:/data/a.txt", {"D:/", "data/", "a", "txt", "a.txt", "D:/data/", "a.txt"}},
        {"//server/share/a.txt", {"//server/", "share/", "a", "txt", "a.txt", "//server/share/", "a.txt"}},
        {"//server", {"//server/", "", "", "", "", "//server/", ""}},
        {"D:", {"D:/", "", "", "", "", "D:/", ""}},
        {"a.txt", {"", "", "a", "txt", "a.txt", "", "a.txt"}},
        {"noext", {"", "", "noext", "", "noext", "", "noext"}},
        {"x//y///z/", {"", "x/y/z/", "", "", "", "x/y/z/", "z"}},
        {"", {"", "", "", "", "", "", ""}},
        {"///", {"", "", "", "", "", "", ""}},
    };
    for (const PartCase& c : cases) {
        for (vruint32 part = 0; part < 7; ++part)
            EXPECT_STREQ(c.parts[part], VrFileSpec::getPart(part, c.path).c_str()) << c.path << " part " << part;
        // A part number past the table gives an empty string and not an error.
        EXPECT_STREQ("", VrFileSpec::getPart(7, c.path).c_str());
    }
}

TEST(VrFileSpec, ParseFlags) {
    VrFileSpec a("/Users/u/a.txt");
    // A single leading slash belongs to the folder part; the flag is meant for roots such as
    // "//server/" or "D:/".
    EXPECT_FALSE(a.isRooted());
    EXPECT_TRUE(a.hasFolder());
    EXPECT_TRUE(a.hasFileName());
    VrFileSpec b("a.txt");
    EXPECT_FALSE(b.hasFolder());
    VrFileSpec c("//server/");
    EXPECT_TRUE(c.isRooted());
    EXPECT_FALSE(c.hasFolder());
    EXPECT_FALSE(c.hasFileName());
    // With no elements left there is nothing to rebuild, so even the slash is lost.
    VrFileSpec d("/");
    EXPECT_TRUE(d.elements().empty());
    EXPECT_STREQ("", d.rebuild().c_str());
}

struct RemoveCase {
    vruint32 part;
    const char* before;
    VrResultCode code;
    const char* after;
};

TEST(VrFileSpec, RemovePartTable) {
    // Removing the extension also takes its dot, so "/x/a." succeeds although the extension is
    // empty, while "/x/a" has nothing to remove. Removing the name leaves the dot and extension in
    // place. Numbers without a part, such as 7 and 99, remove nothing but still succeed and
    // collapse the slashes.
    const RemoveCase cases[] = {
        {3, "/x/a.txt", VrError::eNoError, "/x/a"},
        {3, "/x/a", VrError::eNotFound, "/x/a"},
        {3, "/x/a.", VrError::eNoError, "/x/a"},
        {2, "/x/a.txt", VrError::eNoError, "/x/.txt"},
        {2, "/x/.txt", VrError::eNotFound, "/x/.txt"},
        {2, "/x/", VrError::eNotFound, "/x/"},
        {4, "/x/a.txt", VrError::eNoError, "/x/"},
        {4, "/x/", VrError::eNotFound, "/x/"},
        {0, "D:/data/a.txt", VrError::eNoError, "data/a.txt"},
        {0, "/data/a.txt", VrError::eNotFound, "/data/a.txt"},
        {1, "D:/data/more/a.txt", VrError::eNoError, "D:/a.txt"},
        {1, "D:/a.txt", VrError::eNotFound, "D:/a.txt"},
        {5, "D:/data/a.txt", VrError::eNoError, "a.txt"},
        {5, "/data/", VrError::eNoError, ""},
        {6, "//server", VrError::eNotFound, "//server"},
        {6, "//server/share", VrError::eNoError, "//server/"},
        {7, "/usr//bin///ls", VrError::eNoError, "/usr/bin/ls"},
        {99, "a//b/", VrError::eNoError, "a/b/"},
    };
    for (const RemoveCase& c : cases) {
        // Edited in place. In the rows that report not found, the text comes back unchanged.
        VrString path(c.before);
        EXPECT_EQ(c.code, VrFileSpec::removePart(c.part, path).getCode()) << c.before << " part " << c.part;
        EXPECT_STREQ(c.after, path.c_str()) << c.before << " part " << c.part;
    }
}

TEST(VrFileSpec, RemoveLastElementDownToNotFound) {
    VrString path("/Users/u/a.txt");
    // The leading slash goes with the last folder, so "/Users/" becomes empty and not "/". A loop
    // that climbs towards the top can therefore stop on the not found code.
    const char* steps[] = {"/Users/u/", "/Users/", ""};
    for (const char* step : steps) {
        ASSERT_EQ(VrError::eNoError, VrFileSpec::removePart(6, path).getCode());
        EXPECT_STREQ(step, path.c_str());
    }
    EXPECT_EQ(VrError::eNotFound, VrFileSpec::removePart(6, path).getCode());
    EXPECT_STREQ("", path.c_str());
}

TEST(VrFileSpec, TrailingSlashAndCollapse) {
    // An empty path becomes "/", which turns a relative nothing into an absolute path.
    const char* slashCases[][2] = {{"/x/", "/x/"}, {"/x", "/x/"}, {"", "/"}};
    for (auto& c : slashCases) {
        VrString p(c[0]);
        EXPECT_EQ(VrError::eNoError, VrFileSpec::addTrailingSlash(p).getCode());
        EXPECT_STREQ(c[1], p.c_str());
    }
    const char* collapseCases[][2] = {
        {"a//b", "a/b"}, {"////", "/"}, {"/a///b/////c//", "/a/b/c/"}, {"abc", "abc"}, {"", ""}};
    for (auto& c : collapseCases) {
        VrString p(c[0]);
        EXPECT_EQ(VrError::eNoError, VrFileSpec::collapseSlashes(p).getCode());
        EXPECT_STREQ(c[1], p.c_str());
    }
}

TEST(VrFileSpec, PathRelationComparesWholeElementsCaseSensitively) {
    // The values are 0 for unrelated, 1 for equal, 2 when a contains b and 3 when a lies inside b.
    // Repeated and trailing slashes do not matter. An empty path is related only to another empty
    // one, whereas "/" contains "/x".
    struct {
        const char* a;
        const char* b;
        vrint32 relation;
    } cases[] = {
        {"", "", 1},
        {"", "/a", 0},
        {"/a", "", 0},
        {"/a/b", "/a/b", 1},
        {"/a/b/", "/a//b", 1},
        {"/a/b/c", "/a/b", 3},
        {"/a/b", "/a/b/c", 2},
        {"/a/b/c", "/a/b/", 3},
        {"/x", "/", 3},
        {"/a/bc", "/a/b", 0},   // a sibling, not a child
        {"/a/b", "/a/bc", 0},
        {"/A/B/c", "/a/b", 0},  // Linux names differ by case
        {"/a/b", "/a/B", 0},
    };
    for (auto& c : cases) EXPECT_EQ(c.relation, VrFileSpec::getPathRelation(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(VrFileSpec, ExecutablePathIsThisTest) {
    VrString path;
    ASSERT_EQ(VrError::eNoError, getExecutablePath(path).getCode());
    EXPECT_EQ('/', path[0]);
    char buffer[4096];
    // readlink does not terminate its output, so the string below is built from the returned
    // length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, n), path.c_str());
    // Depends on the name of the test binary, so renaming the build target means changing this
    // text too.
    EXPECT_EQ(VrStatus::eYes, VrFileSpec::getPart(VrFileSpec::eFileName, path).endsWith("VrFileSpec_test"));
}

}  // namespace
