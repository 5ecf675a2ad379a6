/*
 * Checks how query text is split into name and value pairs, kept under unique names and joined
 * again. update() merges into the pairs already held, getValue() and indexing reach single values,
 * and encode() writes the pairs in byte order of their names. The bool given to update() and
 * encode() switches URL coding on.
 */
#include "VrQueryString.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VrLogCaptureTestUtil.h"

namespace {

std::string valueOf(const VrQueryString& q, const char* name) {
    // A failed lookup leaves the value alone, so this text tells a missing name from an empty
    // value.
    VrString value("<absent>");
    (void)q.getValue(name, value);
    return value.c_str();
}

TEST(VrQueryString, LastValueWinsAndEncodeIsInNameOrder) {
    VrQueryString q;
    EXPECT_EQ(VrStatus::eYes, q.isEmpty());
    q.update(VrString("b=2&a=1&b=3"), false);
    EXPECT_EQ(VrStatus::eNo, q.isEmpty());
    EXPECT_STREQ("a=1&b=3", q.encode(false).c_str());
    q.update(VrString("a=9"), false);  // later updates replace, never remove
    EXPECT_STREQ("a=9&b=3", q.encode(false).c_str());
}

TEST(VrQueryString, PiecesWithoutEqualsAreLoggedAndDropped) {
    VrQueryString q;
    std::vector<std::string> debug;
    {
        vrtest::LogCapture log;
        q.update(VrString("x&y=1&&z"), false);
        // Copied out while the capture still exists, as it ends with this block.
        debug = log.messages(0);
    }
    EXPECT_STREQ("y=1", q.encode(false).c_str());
    EXPECT_EQ(1u, q.getParameters().size());
    const std::string prefix = "void VrQueryString::update(const VrString &, bool) - Search for = in query key-value pair failed (";
    std::vector<std::string> expected = {prefix + "x)", prefix + ")", prefix + "z)"};
    std::vector<std::string> seen;
    // Other debug lines are passed over. The empty piece between the two separators also counts,
    // giving the entry with nothing in the brackets.
    for (const std::string& line : debug)
        if (line.compare(0, prefix.size(), prefix) == 0) seen.push_back(line);
    EXPECT_EQ(expected, seen);
}

TEST(VrQueryString, NamesAndValuesAreTakenAsWritten) {
    VrQueryString q;
    // The first equals sign splits a piece, so k gets "a=b". Spaces stay part of names and values.
    q.update(VrString("k=a=b&=v& n = x &e="), false);
    EXPECT_EQ("a=b", valueOf(q, "k"));
    EXPECT_EQ("v", valueOf(q, ""));
    EXPECT_EQ(" x ", valueOf(q, " n "));
    EXPECT_EQ("", valueOf(q, "e"));
    EXPECT_EQ("<absent>", valueOf(q, "n"));
}

TEST(VrQueryString, EmptyValuesAndTheTrailingSeparator) {
    VrQueryString trailing;
    trailing.update(VrString("a=1&b="), false);
    // An empty value is left out, yet the separator before it remains when it comes last.
    EXPECT_STREQ("a=1&", trailing.encode(false).c_str());
    VrQueryString leading;
    leading.update(VrString("a=&b=2"), false);
    EXPECT_STREQ("b=2", leading.encode(false).c_str());
    EXPECT_STREQ("", VrQueryString().encode(true).c_str());
}

TEST(VrQueryString, UrlCoding) {
    VrQueryString q;
    // Both %20 and + become spaces, and names are decoded too.
    q.update(VrString("n=a%20b+c&%6b%65y=%7e"), true);
    EXPECT_EQ("a b c", valueOf(q, "n"));
    EXPECT_EQ("~", valueOf(q, "key"));

    VrQueryString out;
    out["n"] = "a b";
    out["x&y"] = "1=2";
    EXPECT_STREQ("n=a%20b&x%26y=1%3d2", out.encode(true).c_str());
    EXPECT_STREQ("n=a b&x&y=1=2", out.encode(false).c_str());
}

TEST(VrQueryString, GetValueAndIndex) {
    VrQueryString q;
    q.update(VrString("File=/tmp/a b.zip&Env=rc"), false);
    VrString value("untouched");
    EXPECT_EQ(VrError::eNotFound, q.getValue("file", value).getCode());  // names are case-sensitive
    EXPECT_STREQ("untouched", value.c_str());
    EXPECT_EQ(VrError::eNoError, q.getValue(VrString("File"), value).getCode());
    EXPECT_STREQ("/tmp/a b.zip", value.c_str());

    EXPECT_STREQ("rc", q["Env"].c_str());
    // Indexing a missing name inserts it, which is why the count below is 3.
    EXPECT_STREQ("", q["Index"].c_str());  // added, empty
    EXPECT_EQ(3u, q.getParameters().size());
    q[VrString("Index")] = "2";
    EXPECT_EQ("2", valueOf(q, "Index"));
}

TEST(VrQueryString, ValueKeepsTheSensitiveFlag) {
    VrQueryString q;
    VrString secret("pw");
    secret.setSensitive(true);
    q["password"] = secret;
    VrString value;
    ASSERT_EQ(VrError::eNoError, q.getValue("password", value).getCode());
    EXPECT_TRUE(value.isSensitive());
    // One sensitive value marks the whole encoded text.
    EXPECT_TRUE(q.encode(false).isSensitive());
}

TEST(VrQueryString, ByteOrderOfNames) {
    VrQueryString q;
    q.update(VrString("b=1&B=2&\xC3\xA9=3&a=4"), false);
    // Bytes compare as unsigned: B is 0x42, a is 0x61, and 0xC3 comes last.
    EXPECT_STREQ("B=2&a=4&b=1&\xC3\xA9=3", q.encode(false).c_str());
}

}  // namespace
