/*
 * Tests the file search in two layers: the regular expression built from a wildcard pattern, and
 * the names a search then finds in a real folder. A search runs from getFirst() through repeated
 * getNext() calls to an end code, and stays open until close(). The tables belong together, since
 * the expressions explain some matches that look odd at first.
 */
#include "VrFileFind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "VrTestSupport.h"

namespace {

std::string expressionOf(const char* pattern) {
    VrWildcardRegex regex;
    wildcardToRegex(pattern, regex);
    return regex.expression.c_str();
}

TEST(VrFileFind, WildcardToRegexTable) {
    // A pattern without a dot gets an escaped dot at its end: "abc" becomes "^abc\.$". This fits
    // the matches below only if a name without a dot is compared as if it ended in one, so "b" is
    // tested as "b.". A lone "?" before the dot needs a character, while one after the dot, or in
    // a run of several, is optional; next to a star it is absorbed.
    const char* cases[][2] = {
        {"*", "^.*$"},
        {"**", "^.*$"},
        {"*.json", "^.*\\.json$"},
        {"*.*", "^.*\\..*$"},
        {"abc", "^abc\\.$"},
        {"a?", "^a.\\.$"},
        {"a.?", "^a\\..?$"},
        {"a??b", "^a.?.?b\\.$"},
        {"a?*", "^a.*$"},
        {"*?", "^.*$"},
        // Literal parts are escaped, so their characters match only themselves.
        {"a+b.txt", "^a\\+b\\.txt$"},
        {"(x)|[y]{2}^$\\", "^\\(x\\)\\|\\[y]\\{2}\\^\\$\\\\\\.$"},
    };
    for (auto& c : cases) EXPECT_EQ(c[1], expressionOf(c[0])) << c[0];
}

class FindFolder : public testing::Test {
protected:
    void make(const std::string& name) { std::ofstream(dir.file(name)) << "x"; }
    // Gathers names until a call returns anything but success, so an error ends the list just as
    // the normal end does. Callers that must tell these apart pass firstCode. A set is used
    // because a folder is not listed in a fixed order.
    std::set<std::string> find(const char* pattern, VrResultCode* firstCode = NULL) {
        std::set<std::string> names;
        VrFileFind find(dir.path().c_str(), pattern);
        VrString name;
        VrResult r = find.getFirst(name);
        if (firstCode != NULL) *firstCode = r.getCode();
        while (r.getCode() == VrError::eNoError) {
            names.insert(name.c_str());
            r = find.getNext(name);
        }
        return names;
    }
    vrtest::TempDir dir;
};

TEST_F(FindFolder, PatternMatchesTable) {
    for (const char* n : {"a.json", "a.json.bak", "a", "b", "b.json", "ab", "aab", "a+b", "a+b.txt", "a.", "a.x",
                          "README", "x.JSON"})
        make(n);
    // For "a.?" the name "a" matches as "a." with nothing after the dot. For "a?" it does not,
    // because "a." has no character left for the "?", whereas "ab" matches as "ab.".
    struct {
        const char* pattern;
        std::set<std::string> names;
    } cases[] = {
        {"*.json", {"a.json", "b.json"}},
        {"*.JSON", {"x.JSON"}},
        {"b", {"b"}},
        {"a+b", {"a+b"}},
        {"a+b.txt", {"a+b.txt"}},
        {"a?", {"ab"}},
        {"a.?", {"a", "a.", "a.x"}},
        {"*.*", {".", "..", "a.json", "a.json.bak", "a", "b", "b.json", "ab", "aab", "a+b", "a+b.txt", "a.", "a.x",
                 "README", "x.JSON"}},
        {"READ*", {"README"}},
    };
    for (auto& c : cases) EXPECT_EQ(c.names, find(c.pattern)) << c.pattern;
}

TEST_F(FindFolder, StarListsEveryEntryThenEnds) {
    make("a.txt");
    mkdir(dir.file("b").c_str(), 0755);
    VrFileFind find(dir.path().c_str(), "*");
    VrString name;
    std::set<std::string> names;
    ASSERT_EQ(VrError::eNoError, find.getNext(name).getCode());  // a first getNext makes the search
    names.insert(name.c_str());
    vruint32 attributes = 0;
    // getNext() has already started the search, so getFirst() is refused instead of starting over.
    EXPECT_EQ(VrError::eExists, find.getFirst(name).getCode());
    // The folder holds four entries counting "." and "..", and one was taken above, which leaves
    // three.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VrError::eNoError, find.getNext(name).getCode());
        names.insert(name.c_str());
        ASSERT_EQ(VrError::eNoError, find.getAttributes(attributes).getCode());
        // The plain file reports 1, and the three folders, "." and ".." among them, report 8.
        EXPECT_EQ(name == "a.txt" ? 1u : 8u, attributes) << name.c_str();
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "a.txt", "b"}), names);
    VrResult end = find.getNext(name);
    EXPECT_EQ(VrError::eEnd, end.getCode());
    EXPECT_STREQ("VrFileFind::getNext() - No more files to find", end.getMessage());
    // Reaching the end does not close the search. Only after close() can getFirst() begin again,
    // and until then there is no current entry to give attributes.
    EXPECT_EQ(VrError::eExists, find.getFirst(name).getCode());
    EXPECT_EQ(VrError::eNoError, find.close().getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, find.getAttributes(attributes).getCode());
    EXPECT_EQ(VrError::eNoError, find.getFirst(name).getCode());
}

TEST_F(FindFolder, Failures) {
    VrResultCode code = 0;
    make("a.txt");
    // A folder in which nothing matches fails at getFirst() with not found, while the end code is
    // kept for a search that had at least one match.
    EXPECT_TRUE(find("*.json", &code).empty());
    EXPECT_EQ(VrError::eNotFound, code);

    VrString name;
    // A missing folder can be passed to the constructor; the error appears when getFirst() opens
    // it.
    VrFileFind missing(dir.file("nope").c_str(), "*");
    VrResult r = missing.getFirst(name);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\"opendir()\""));

    VrFileFind noPattern(dir.path().c_str(), "");
    EXPECT_EQ(VrError::ePreconditionFailed, noPattern.getFirst(name).getCode());
    VrFileFind noFolder("", "*");
    EXPECT_EQ(VrError::ePreconditionFailed, noFolder.getFirst(name).getCode());
}

}  // namespace
