#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "JIniParser.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;

namespace {

std::vector<std::string> dump(const JIniParser& p) {
    std::vector<std::string> out;
    for (const JIniSection& s : p.sections) {
        out.push_back("[" + std::string(s.name.c_str()) + "]");
        for (const JIniEntry& e : s.entries) out.push_back(std::string(e.key.c_str()) + "|" + e.value.c_str());
    }
    return out;
}

JIniParser parseLines(const std::vector<const char*>& lines) {
    JIniParser p;
    for (const char* l : lines) p.parseLine(l);
    return p;
}

}  // namespace

TEST(JIniParser, LineRules) {
    struct Case {
        std::vector<const char*> lines;
        std::vector<std::string> expected;
    } cases[] = {
        // A quoted value keeps its quotes and a ';' inside them; the comment goes.
        {{"[S]", "k = \"a;b\" ; comment"}, {"[S]", "k|\"a;b\""}},
        // An escaped quote neither opens nor closes; an unclosed stretch runs to the end.
        {{"[S]", "k=\\\"x;y", "m=\"open;still"}, {"[S]", "k|\\\"x", "m|\"open;still"}},
        // Only the first '=' separates.
        {{"[S]", "k==a=b"}, {"[S]", "k|=a=b"}},
        // Lines before the first named header, empty lines, comments and lines without '='.
        {{"a=1", "", "   ", "; c", "[S]", "junk", "\tb = 2\r"}, {"[S]", "b|2"}},
        // Two headers of one name are two sections; a header without ']' takes the rest.
        {{"[S]", "a=1", "[S]", "a=2", "[T x", "b=3"}, {"[S]", "a|1", "[S]", "a|2", "[T x]", "b|3"}},
        // Names are kept as written; an empty header before any named one takes no entries.
        {{"[]", "a=1", "[ Mixed Case ]", "b=2"}, {"[]", "[ Mixed Case ]", "b|2"}},
        {{"[S]", "=v", "k="}, {"[S]", "|v", "k|"}},
    };
    for (const Case& c : cases) {
        JIniParser p = parseLines(c.lines);
        EXPECT_EQ(dump(p), c.expected) << c.lines.back();
    }
}

TEST(JIniParser, Lookups) {
    JIniParser p = parseLines({"[Profile0]", "Name=default", "IsRelative=1", "Path=Profiles/x.default",
                               "Flag=yes", "Dup=first", "dup=second", "N=abc", "n=7"});
    ASSERT_EQ(p.sections.size(), 1u);
    const JIniSection& s = p.sections.front();
    VrString out;
    EXPECT_TRUE(s.getString("path", "none", out));
    EXPECT_STREQ(out.c_str(), "Profiles/x.default");
    EXPECT_TRUE(s.getString("DUP", "none", out));
    EXPECT_STREQ(out.c_str(), "first");
    EXPECT_FALSE(s.getString("missing", "none", out));
    EXPECT_STREQ(out.c_str(), "none");
    vruint32 n = 0;
    EXPECT_TRUE(s.getUInt("IsRelative", 9, n));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(s.getUInt("Flag", 9, n));
    EXPECT_EQ(n, 9u);
    // The first entry of the key that is a number.
    EXPECT_TRUE(s.getUInt("n", 9, n));
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(s.getUInt("missing", 4, n));
    EXPECT_EQ(n, 4u);
}

TEST(JIniParser, ProfilesFile) {
    vrtest::TempDir dir;
    std::string path = dir.path() + "/profiles.ini";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n\r\n"
          "[Profile1]\nName=work\nIsRelative=0\nPath=/home/u/work profile\n\n"
          "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/ab12.default-release\nDefault=1\n"
          "[Install4F96D1932A9F858E]\nDefault=Profiles/ab12.default-release\nLocked=1", f);
    fclose(f);
    JIniParser p;
    p.parse(path.c_str());
    ASSERT_EQ(p.sections.size(), 4u);
    std::vector<std::string> names;
    for (const JIniSection& s : p.sections) names.push_back(s.name.c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"General", "Profile1", "Profile0", "Install4F96D1932A9F858E"}));
    VrString out;
    auto it = p.sections.begin();
    ++it;
    EXPECT_TRUE(it->getString("Path", "", out));
    EXPECT_STREQ(out.c_str(), "/home/u/work profile");
    EXPECT_TRUE(p.sections.back().getString("Locked", "", out));
    EXPECT_STREQ(out.c_str(), "1");
    // A second file appends; an unreadable one changes nothing.
    p.parse((dir.path() + "/missing.ini").c_str());
    p.parse(dir.path().c_str());
    EXPECT_EQ(p.sections.size(), 4u);
}
