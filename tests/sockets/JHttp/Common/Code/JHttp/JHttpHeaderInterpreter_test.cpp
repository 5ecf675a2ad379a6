/*
 * Checks how HTTP header lists are searched, edited and written out by two helpers that work on
 * the caller's list through a pointer. The interpreter finds names in any case and turns a
 * Content-Length into a number; the editor changes the list itself and keeps the order of what
 * remains. Editor tests flatten the list to "name=value;" text, so the order and the stored
 * spelling of names are checked along with the values.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "JHttpHeaderInterpreter.h"
#include "JHttpHeaderTestUtil.h"
#include "JHttpUtil.h"

using namespace sockets::jhttp;
using vrtest::headerList;
using vrtest::headerText;

TEST(JHttpHeaderInterpreter, ContentLengthTable) {
    // The number may follow a blank and be followed by other text: " 12" and "12abc" both give 12.
    // A minus sign, a value without leading digits and one too large are refused.
    struct Case {
        const char* value;
        VrResultCode code;
        // 777 is also the starting value of the output, so the rows with it check that a refused
        // value leaves the output alone.
        vruint64 length;
    } cases[] = {
        {"12", VrError::eNoError, 12},
        {" 12", VrError::eNoError, 12},
        {"12abc", VrError::eNoError, 12},
        {"0", VrError::eNoError, 0},
        {"-1", VrError::eBadFormat, 777},
        {"abc", VrError::eBadFormat, 777},
        {"", VrError::eBadFormat, 777},
        {"3000000000", VrError::eNoError, 3000000000ULL},
        // 4 GiB + 12 must not read as 12.
        {"4294967308", VrError::eNoError, 4294967308ULL},
        {"9223372036854775807", VrError::eNoError, 9223372036854775807ULL},
        {"99999999999999999999", VrError::eBadFormat, 777},
        {"18446744073709551616", VrError::eBadFormat, 777},
    };
    // 18446744073709551616 is 2 to the 64th and would wrap to 0, so overflow has to be an error
    // and not a short length.
    for (const auto& c : cases) {
        THttpHeaderList list = headerList({{"content-length", c.value}});
        vruint64 out = 777;
        VrResult r = JHttpHeaderInterpreter(&list).getContentLength(out);
        EXPECT_EQ(c.code, r.getCode()) << c.value;
        EXPECT_EQ(c.length, out) << c.value;
        vruint64 viaUtil = 777;
        // The JHttpUtil call must agree with the interpreter in both code and value, and starts
        // from its own 777.
        EXPECT_EQ(c.code, JHttpUtil::getContentLength(&list, viaUtil).getCode());
        EXPECT_EQ(c.length, viaUtil);
    }
}

TEST(JHttpHeaderInterpreter, ContentLengthFirstCountsAndAbsentIsNotFound) {
    THttpHeaderList list = headerList({{"Content-Length", "5"}, {"CONTENT-LENGTH", "9"}});
    vruint64 out = 0;
    EXPECT_EQ(VrError::eNoError, JHttpHeaderInterpreter(&list).getContentLength(out).getCode());
    // The names differ only in case, so both headers match and the first one decides.
    EXPECT_EQ(5u, out);

    THttpHeaderList none = headerList({{"Content-Type", "text/plain"}});
    out = 42;
    // A missing header has its own code, so a caller can tell it from a malformed one; the output
    // keeps its 42.
    EXPECT_EQ(VrError::eNotFound, JHttpHeaderInterpreter(&none).getContentLength(out).getCode());
    EXPECT_EQ(42u, out);
}

TEST(JHttpHeaderInterpreter, NotANumberIsPassedUpWithItsText) {
    THttpHeaderList list = headerList({{"Content-Length", "abc"}});
    vruint64 out = 0;
    VrResult r = JHttpHeaderInterpreter(&list).getContentLength(out);
    EXPECT_EQ(VrError::eBadFormat, r.getCode());
    // The message holds the parser's own text as well as what was added on the way up, so the
    // cause is not lost.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "not a number")) << r.getMessage();
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned")) << r.getMessage();
}

TEST(JHttpHeaderInterpreter, LookupsIgnoreNameCase) {
    THttpHeaderList list = headerList({{"Connection", "Keep-Alive, close"}, {"X-A", "1"}, {"x-a", "2"}});
    JHttpHeaderInterpreter in(&list);
    VrString v;
    EXPECT_TRUE(in.getValue("CONNECTION", v));
    EXPECT_TRUE(v == "Keep-Alive, close");
    EXPECT_FALSE(in.getValue("Missing", v));
    EXPECT_TRUE(v == "");

    std::list<VrString> values;
    // The old entry shows that the list is replaced and not added to: two values are expected, not
    // three.
    values.push_back("stale");
    EXPECT_TRUE(in.getValues("X-A", values));
    ASSERT_EQ(2u, values.size());
    EXPECT_TRUE(values.front() == "1");
    EXPECT_TRUE(values.back() == "2");
    EXPECT_FALSE(in.getValues("Missing", values));
    // A failed search empties the output, unlike getContentLength(), which leaves it as it was.
    EXPECT_TRUE(values.empty());

    // hasToken() looks at single elements of a list value, hasValue() at the value as a whole. So
    // "close" is found here as a token but not below as a value, and a part such as "clos" is
    // never enough.
    EXPECT_TRUE(in.hasToken("Connection", "CLOSE"));
    EXPECT_TRUE(in.hasToken("connection", "keep-alive"));
    EXPECT_FALSE(in.hasToken("Connection", "clos"));
    EXPECT_FALSE(in.hasValue("Connection", "close"));
    EXPECT_TRUE(in.hasValue("Connection", "keep-alive, CLOSE"));
    // The first header of this name has the value 1, so the search must go on to the later one.
    EXPECT_TRUE(in.hasValue("x-a", "2"));
}

TEST(JHttpHeaderInterpreter, ContainsTokenSplitsAtCommaBlankAndTab) {
    // Comma, tab and blank in a row act as one gap between tokens.
    EXPECT_TRUE(JHttpHeaderInterpreter::_containsToken("chunked", "gzip,\t chunked"));
    EXPECT_TRUE(JHttpHeaderInterpreter::_containsToken("GZIP", "gzip"));
    // A semicolon does not separate, so "gzip;chunked" is one token.
    EXPECT_FALSE(JHttpHeaderInterpreter::_containsToken("chunked", "gzip;chunked"));
    EXPECT_FALSE(JHttpHeaderInterpreter::_containsToken("a", ""));
}

// set() changes the first match in place and keeps its stored spelling, so HOST stays HOST; later
// matches are removed, and without a match the header goes to the end.
TEST(JHttpHeaderEditor, SetTable) {
    struct Case {
        THttpHeaderList before;
        const char* name;
        const char* value;
        const char* after;
    } cases[] = {
        {headerList({{"HOST", "x"}, {"Accept", "y"}, {"host", "z"}}), "Host", "a", "HOST=a;Accept=y;"},
        {headerList({{"Accept", "y"}}), "Host", "a", "Accept=y;Host=a;"},
        {headerList({}), "Host", "", "Host=;"},
        {headerList({{"A", "1"}, {"B", "2"}, {"a", "3"}, {"b", "4"}}), "b", "x", "A=1;B=x;a=3;"},
    };
    for (auto& c : cases) {
        JHttpHeaderEditor(&c.before).set(c.name, c.value);
        EXPECT_EQ(c.after, headerText(c.before));
    }
}

TEST(JHttpHeaderEditor, AddRemoveAndAddAll) {
    THttpHeaderList list;
    JHttpHeaderEditor ed(&list);
    ed.add("A", "1");
    ed.add("a", "2");
    ed.add("B", "3");
    EXPECT_EQ("A=1;a=2;B=3;", headerText(list));
    // The list is added to itself, so the copying must stop at the old end; a loop that followed
    // the growing list would not finish.
    ed.addAll(list);
    EXPECT_EQ("A=1;a=2;B=3;A=1;a=2;B=3;", headerText(list));
    auto second = list.begin();
    ++second;
    // The search starts at the second entry, so the first A stays while the matches behind it go,
    // whatever their case.
    ed._removeFrom("A", second);
    EXPECT_EQ("A=1;B=3;B=3;", headerText(list));
    // Both remaining B headers go, not just the first.
    ed.remove("b");
    EXPECT_EQ("A=1;", headerText(list));
}

TEST(JHttpHeaderInterpreter, SerializeWritesExactBytes) {
    THttpHeaderList list = headerList({{"A", "1"}, {"B", ""}});
    VrMemBlock block;
    VrMemWriter w(block, 0, 0);
    ASSERT_EQ(VrError::eNoError, JHttpHeaderInterpreter(&list).serialize(w).getCode());
    // Only the header lines are written; the blank line that ends a header block is left to the
    // caller.
    EXPECT_EQ(std::string("A: 1\r\nB: \r\n"), std::string(reinterpret_cast<char*>(block.getData()), block.getSize()));

    THttpHeaderList empty;
    VrMemBlock none;
    VrMemWriter w2(none, 0, 0);
    EXPECT_EQ(VrError::eNoError, JHttpHeaderInterpreter(&empty).serialize(w2).getCode());
    EXPECT_EQ(0u, none.getSize());
}

TEST(JHttpHeaderInterpreter, SerializeStopsAtTheWritersLimit) {
    THttpHeaderList list = headerList({{"Name", "value"}});
    VrMemBlock block;
    block.resize(6);
    // 6 bytes hold exactly "Name: ", so the name fits and the value does not.
    VrMemWriter w(block, 0, 6);
    VrResult r = JHttpHeaderInterpreter(&list).serialize(w);
    EXPECT_EQ(VrError::eEnd, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    // What was written before the error stays in the block, so after a failure it holds part of a
    // header.
    EXPECT_EQ(std::string("Name: "), std::string(reinterpret_cast<char*>(block.getData()), 6));
    EXPECT_EQ(1u, list.size());
}
