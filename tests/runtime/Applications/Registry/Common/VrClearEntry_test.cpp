// The plain configuration store entry: key path mapping, value kinds and their failures, string
// lists, node deletion and the store's file failures as results.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "VrClearEntry.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using vrplatform::PrefHost;
using vrplatform::PrefUser;
using vrplatform::Preferences;

namespace {

// Maps to the key prefix "Upload/YEM", so a value x of this node is stored as "Upload/YEM/x" in
// the domain's flat key list.
const char kQueue[] = "Software/BrandellInc/Quorvane/Upload/YEM";

class VrClearEntryTest : public ::testing::Test {
protected:
    // The preferences object is shared by the whole process, so each test must point it at its own
    // directory before using an entry; otherwise it would see values left by the test before it.
    void SetUp() override { Preferences::shared().setRoots(dir.file("user"), dir.file("system")); }

    // The default user and host are the ones that scope 1 writes to, the scope most tests here
    // use.
    std::string filePath(const char* domain, PrefUser user = PrefUser::eCurrentUser,
                         PrefHost host = PrefHost::eCurrentHost) {
        std::string p;
        EXPECT_TRUE(Preferences::shared().filePath(domain, user, host, p).ok());
        return p;
    }
    // Returns the keys in the order the store lists them, and the tests compare that order too: a
    // new key goes to the end, while an overwritten one keeps its place.
    std::vector<std::string> keys(const char* domain) {
        std::vector<std::string> k;
        EXPECT_TRUE(Preferences::shared().copyKeyList(domain, PrefUser::eCurrentUser, PrefHost::eCurrentHost, k).ok());
        return k;
    }

    vrtest::TempDir dir;
};

// A path that starts with "Software/", a known vendor spelling and one more part, in any letter
// case, takes that part into the domain and the rest as prefix. A path that already starts with
// the domain text is split at its first slash and keeps its own spelling. Anything else, including
// a vendor path with nothing after it or a path with a leading slash, stays whole as the prefix in
// the general domain.
TEST_F(VrClearEntryTest, MapsKeyPathsToDomainAndPrefix) {
    struct Case {
        const char* path;
        const char* domain;
        const char* prefix;
        // fullKey() puts a slash between prefix and name without looking at how the prefix ends,
        // so "Software/Brandell/" gives a double slash. An empty prefix adds no slash and the key
        // is just "x".
        const char* keyOfX;
    } cases[] = {
        {"Software/BrandellInc/Quorvane/Upload/YEM", "com.brandell.Quorvane", "Upload/YEM", "Upload/YEM/x"},
        {"SOFTWARE/VANTREL/Quorvane", "com.brandell.Quorvane", "", "x"},
        {"software/brandell/Quorvane/", "com.brandell.Quorvane", "", "x"},
        {"Software/Brandell/", "com.brandell", "Software/Brandell/", "Software/Brandell//x"},
        {"Software/BrandellInc/", "com.brandell", "Software/BrandellInc/", "Software/BrandellInc//x"},
        {"Software/Brandell", "com.brandell", "Software/Brandell", "Software/Brandell/x"},
        {"Other/Node", "com.brandell", "Other/Node", "Other/Node/x"},
        {"com.brandell.Quorvane/Upload/YEM", "com.brandell.Quorvane", "Upload/YEM", "Upload/YEM/x"},
        {"COM.BRANDELL.Quorvane/Upload/YEM", "COM.BRANDELL.Quorvane", "Upload/YEM", "Upload/YEM/x"},
        {"com.brandell", "com.brandell", "", "x"},
        {"com.brandell.Quorvane", "com.brandell.Quorvane", "", "x"},
        {"", "com.brandell", "", "x"},
        {"software/VanTrel/Q/a/B/c", "com.brandell.Q", "a/B/c", "a/B/c/x"},
        {"Software/Brandell/Quorvane/ConnectionInfo/LastGood/Proto1", "com.brandell.Quorvane",
         "ConnectionInfo/LastGood/Proto1", "ConnectionInfo/LastGood/Proto1/x"},
        {"Software/Brandell/com.brandell.X/a", "com.brandell.com.brandell.X", "a", "a/x"},
        {"/Upload/YEM", "com.brandell", "/Upload/YEM", "/Upload/YEM/x"},
    };
    for (const Case& c : cases) {
        VrClearEntry e(c.path, 1);
        // The path is reported as it was given, not in its mapped form.
        EXPECT_STREQ(e.getPath().c_str(), c.path);
        EXPECT_STREQ(e.getDomainText().c_str(), c.domain) << c.path;
        EXPECT_STREQ(e.getKeyPrefix().c_str(), c.prefix) << c.path;
        EXPECT_STREQ(e.fullKey("x").c_str(), c.keyOfX) << c.path;
    }
}

TEST_F(VrClearEntryTest, ValuesLandUnderTheirFullKey) {
    VrClearEntry queue(kQueue, 1);
    ASSERT_EQ(queue.setString("job1", "/home/u/a.zip").getCode(), 2000);
    VrClearEntry top("SOFTWARE/VANTREL/Quorvane", 1);
    ASSERT_EQ(top.setInt32("AdminType", 3).getCode(), 2000);
    VrClearEntry other("Other/Node", 1);
    ASSERT_EQ(other.setString("v", "w").getCode(), 2000);
    // Both entries share one domain and differ only in the prefix; the top node has none, so its
    // key is the bare value name.
    EXPECT_EQ(keys("com.brandell.Quorvane"), (std::vector<std::string>{"Upload/YEM/job1", "AdminType"}));
    EXPECT_EQ(keys("com.brandell"), (std::vector<std::string>{"Other/Node/v"}));
    // The same node reached through another spelling of its path.
    VrClearEntry same("com.brandell.Quorvane/Upload/YEM", 1);
    VrString s;
    EXPECT_EQ(same.getString("job1", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "/home/u/a.zip");
}

TEST_F(VrClearEntryTest, OpenSubEntryExtendsThePrefix) {
    VrClearEntry upload("Software/BrandellInc/Quorvane/Upload", 2);
    // openSubEntry() returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<VrRegEntry> sub(upload.openSubEntry("Sub"));
    VrClearEntry* clear = dynamic_cast<VrClearEntry*>(sub.get());
    ASSERT_NE(clear, nullptr);
    // The path of a sub entry is built from the parent's domain and prefix, so it no longer has
    // the "Software/" form the parent was opened with. It maps to the same place when opened
    // again.
    EXPECT_STREQ(clear->getPath().c_str(), "com.brandell.Quorvane/Upload/Sub");
    EXPECT_STREQ(clear->getDomainText().c_str(), "com.brandell.Quorvane");
    EXPECT_STREQ(clear->getKeyPrefix().c_str(), "Upload/Sub");
    EXPECT_EQ(clear->getScope(), 2u);
    VrClearEntry top("software/brandell/Quorvane", 1);
    std::unique_ptr<VrRegEntry> sub2(top.openSubEntry("Upload"));
    // Below an entry with an empty prefix, the sub entry's name alone is the prefix, without a
    // leading slash.
    EXPECT_STREQ(static_cast<VrClearEntry*>(sub2.get())->getKeyPrefix().c_str(), "Upload");
    VrClearEntry plain("Other/Node", 1);
    std::unique_ptr<VrRegEntry> sub3(plain.openSubEntry("Sub"));
    EXPECT_STREQ(static_cast<VrClearEntry*>(sub3.get())->getDomainText().c_str(), "com.brandell");
    EXPECT_STREQ(static_cast<VrClearEntry*>(sub3.get())->getKeyPrefix().c_str(), "Other/Node/Sub");
}

// Every element is followed by a line feed and one more closes the list. That last one tells an
// empty list, "\n", from a list with one empty element, "\n\n".
TEST_F(VrClearEntryTest, StringListJoinAndSplit) {
    struct Case {
        std::list<VrString> list;
        const char* text;
    } cases[] = {
        {{"a", "b"}, "a\nb\n\n"},
        {{}, "\n"},
        {{""}, "\n\n"},
        {{"a", ""}, "a\n\n\n"},
        {{"a", "", "b"}, "a\n\nb\n\n"},
        {{" x y ", "/p/q"}, " x y \n/p/q\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(VrClearEntry::joinStringList(c.list).c_str(), c.text);
        // The stale element would remain in the result if splitting appended instead of replacing.
        std::list<VrString> back{"stale"};
        VrClearEntry::splitStringList(c.text, back);
        EXPECT_EQ(back, c.list) << c.text;
    }
    // Text that is no list: empty clears, no closing line feed leaves the list alone.
    std::list<VrString> out{"keep"};
    VrClearEntry::splitStringList("no list", out);
    EXPECT_EQ(out, std::list<VrString>{"keep"});
    VrClearEntry::splitStringList("", out);
    EXPECT_TRUE(out.empty());
    // The last line feed is taken as the closing one, leaving "a\n\nb". The final piece counts
    // even without a line feed of its own, so the result is "a", "" and "b".
    VrClearEntry::splitStringList("a\n\nb\n", out);
    EXPECT_EQ(out, (std::list<VrString>{"a", "", "b"}));
    // An element holding a line feed comes back as two.
    VrClearEntry::splitStringList(VrClearEntry::joinStringList({"x\ny"}), out);
    EXPECT_EQ(out, (std::list<VrString>{"x", "y"}));
}

TEST_F(VrClearEntryTest, StringListsAndTypes) {
    VrClearEntry e(kQueue, 1);
    ASSERT_EQ(e.setStringList("list", {"a", "b"}).getCode(), 2000);
    VrString stored;
    ASSERT_EQ(e.getString("list", stored, "").getCode(), 2000);
    // A list is stored as one string in its joined form, so getString() can read it as well.
    EXPECT_STREQ(stored.c_str(), "a\nb\n\n");
    std::list<VrString> out;
    EXPECT_EQ(e.getStringList("list", out, {}).getCode(), 2000);
    EXPECT_EQ(out, (std::list<VrString>{"a", "b"}));
    ASSERT_EQ(e.setStringList("empty", {}).getCode(), 2000);
    out = {"x"};
    EXPECT_EQ(e.getStringList("empty", out, {"d"}).getCode(), 2000);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(e.setString("text", "plain").getCode(), 2000);
    out = {"mine"};
    EXPECT_EQ(e.getStringList("text", out, {"d"}).getCode(), 2000);
    // The value exists and is a string, so the call succeeds and the default is not used. As the
    // text has no closing line feed, the caller's list stays as it was.
    EXPECT_EQ(out, std::list<VrString>{"mine"});
    // Only here, with no value at all, does the default list replace the output.
    EXPECT_EQ(e.getStringList("missing", out, {"d1", "d2"}).getCode(), 2008);
    EXPECT_EQ(out, (std::list<VrString>{"d1", "d2"}));

    ASSERT_EQ(e.setInt64("n", 5).getCode(), 2000);
    ASSERT_EQ(e.setBinary("b", VrMemBlock("\x01", 1)).getCode(), 2000);
    // Type 1 is text, 2 a string list, 3 an integer and 4 binary. Lists and texts are both stored
    // as strings, so the joined form is what sets them apart, and even the empty list's single
    // line feed counts as a list.
    struct TypeCase {
        const char* name;
        vruint32 type;
        VrResultCode code;
    } types[] = {{"list", 2, 2000}, {"empty", 2, 2000}, {"text", 1, 2000}, {"n", 3, 2000}, {"b", 4, 2000},
                 {"missing", 0, 2008}};
    for (const TypeCase& t : types) {
        // Starts at a number that is no type, to show that the missing value sets it to 0 instead
        // of leaving it.
        vruint32 type = 99;
        EXPECT_EQ(e.getValueType(t.name, type).getCode(), t.code) << t.name;
        EXPECT_EQ(type, t.type) << t.name;
    }
}

TEST_F(VrClearEntryTest, NumbersAcrossWidths) {
    VrClearEntry e(kQueue, 1);
    ASSERT_EQ(e.setInt32("neg", -5).getCode(), 2000);
    // One more than the largest 32-bit integer: getInt64() returns it, while getInt32() answers
    // 2026 instead of cutting it down.
    ASSERT_EQ(e.setInt64("big", 2147483648LL).getCode(), 2000);
    ASSERT_EQ(e.setInt64("min", INT64_MIN).getCode(), 2000);
    vrint32 i32 = 0;
    vrint64 i64 = 0;
    EXPECT_EQ(e.getInt32("neg", i32, 7).getCode(), 2000);
    EXPECT_EQ(i32, -5);
    // The width used for writing does not matter for reading, and the sign survives the wider
    // read.
    EXPECT_EQ(e.getInt64("neg", i64, 7).getCode(), 2000);
    EXPECT_EQ(i64, -5);
    EXPECT_EQ(e.getInt32("big", i32, 7).getCode(), 2026);
    EXPECT_EQ(e.getInt64("big", i64, 7).getCode(), 2000);
    EXPECT_EQ(i64, 2147483648LL);
    EXPECT_EQ(e.getInt64("min", i64, 7).getCode(), 2000);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(e.getInt32("missing", i32, 7).getCode(), 2008);
    EXPECT_EQ(i32, 7);
    ASSERT_EQ(e.setString("text", "12").getCode(), 2000);
    // Digits stored as text are not converted; the kind is wrong, so the default comes back with
    // 2026.
    EXPECT_EQ(e.getInt64("text", i64, 9).getCode(), 2026);
    EXPECT_EQ(i64, 9);
}

TEST_F(VrClearEntryTest, MissingAndMistypedValuesGiveTheDefault) {
    VrClearEntry e(kQueue, 1);
    ASSERT_EQ(e.setInt32("n", 1).getCode(), 2000);
    ASSERT_EQ(e.setString("t", "text").getCode(), 2000);
    VrString s("old");
    // Two failures are told apart: 2026 for a value of another kind and 2008 for no value. Both
    // put the default in the output, so the old content never passes for a stored value.
    EXPECT_EQ(e.getString("n", s, "dflt").getCode(), 2026);
    EXPECT_STREQ(s.c_str(), "dflt");
    EXPECT_EQ(e.getString("none", s, "d2").getCode(), 2008);
    EXPECT_STREQ(s.c_str(), "d2");
    // A null default is allowed and gives an empty string.
    EXPECT_EQ(e.getString("none", s, NULL).getCode(), 2008);
    EXPECT_STREQ(s.c_str(), "");
    VrMemBlock dflt("\x09\x08", 2);
    VrMemBlock b("\x01\x02\x03", 3);
    EXPECT_EQ(e.getBinary("t", b, dflt).getCode(), 2026);
    EXPECT_TRUE(b == dflt);
    EXPECT_EQ(e.getBinary("none", b, VrMemBlock()).getCode(), 2008);
    EXPECT_EQ(b.getSize(), 0u);
    // Starts with a zero byte, so the length is passed along everywhere; a C string comparison
    // would see nothing.
    std::string raw("\0\xFF\x10", 3);
    ASSERT_EQ(e.setBinary("bytes", VrMemBlock(raw.data(), raw.size())).getCode(), 2000);
    EXPECT_EQ(e.getBinary("bytes", b, dflt).getCode(), 2000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.getData()), b.getSize()), raw);
    // 1001 means yes and 1000 means no. The kind of the value plays no part.
    EXPECT_EQ(e.valueExists("t").getCode(), 1001);
    EXPECT_EQ(e.valueExists("none").getCode(), 1000);
    // Deleting a value that is not there counts as success, so callers need no check beforehand.
    EXPECT_EQ(e.deleteValue("never").getCode(), 2000);
    EXPECT_EQ(e.deleteValue("t").getCode(), 2000);
    EXPECT_EQ(e.valueExists("t").getCode(), 1000);
    EXPECT_EQ(e.reserved1().getCode(), 2018);
    EXPECT_EQ(e.reserved2().getCode(), 2018);
}

TEST_F(VrClearEntryTest, OtherStoredKindsAndBadTexts) {
    VrClearEntry e(kQueue, 1);
    std::string p = filePath("com.brandell.Quorvane");
    // Makes the store create its file and directories, so that the text below can be written over
    // it.
    ASSERT_EQ(e.setString("seed", "x").getCode(), 2000);
    // Holds what the setters cannot write: a boolean, a string that is not UTF-8 and one with a
    // zero byte inside. Because of that zero, the text is written with the array's size less its
    // closing zero, not as a C string.
    static const char kText[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>Upload/YEM/flag</key><true/><key>Upload/YEM/bad</key><string>\xFF\xFE</string>"
        "<key>Upload/YEM/nul</key><string>a\0b</string>"
        "</dict></plist>\n";
    { std::ofstream(p, std::ios::trunc) << std::string(kText, sizeof(kText) - 1); }
    vruint32 type = 9;
    // A boolean is in the store but has no type number here, so this is 2020 with type 0, not the
    // 2008 of a missing value.
    EXPECT_EQ(e.getValueType("flag", type).getCode(), 2020);
    EXPECT_EQ(type, 0u);
    VrString s;
    EXPECT_EQ(e.getString("flag", s, "d").getCode(), 2026);
    EXPECT_EQ(e.valueExists("flag").getCode(), 1001);
    EXPECT_EQ(e.getString("bad", s, "d").getCode(), 2034);
    EXPECT_STREQ(s.c_str(), "d");
    // A zero byte inside would cut the text to "a" for C string users, so it is refused like bad
    // UTF-8.
    EXPECT_EQ(e.getString("nul", s, "d").getCode(), 2034);
    // These two bytes are an overlong form of the zero character, which UTF-8 forbids.
    EXPECT_EQ(e.setString("x", "\xC0\x80").getCode(), 2034);
    EXPECT_EQ(e.setString("x", NULL).getCode(), 2005);
    // Neither refused write left a value behind.
    EXPECT_EQ(e.valueExists("x").getCode(), 1000);
}

TEST_F(VrClearEntryTest, DeleteEntryAndSubEntries) {
    VrClearEntry queue(kQueue, 1);
    // Shares its first letters with the queue node but is a neighbour, not a child. It catches
    // matching by bare prefix without the slash.
    VrClearEntry yemx("Software/BrandellInc/Quorvane/Upload/YEMX", 1);
    VrClearEntry sub("Software/BrandellInc/Quorvane/Upload/YEM/Sub", 1);
    VrClearEntry upload("Software/BrandellInc/Quorvane/Upload", 1);
    ASSERT_EQ(queue.setString("x", "1").getCode(), 2000);
    ASSERT_EQ(sub.setString("y", "2").getCode(), 2000);
    ASSERT_EQ(yemx.setString("z", "3").getCode(), 2000);
    // Stored as "Upload/Sub", which looks like a node path but has nothing below it.
    ASSERT_EQ(upload.setString("Sub", "value named like a node").getCode(), 2000);

    EXPECT_EQ(queue.subEntryExists("Sub").getCode(), 1001);
    // A sub entry exists when some key continues after its name and a slash: "Upload/YEM/Sub/y"
    // proves "Sub", but not "Su".
    EXPECT_EQ(queue.subEntryExists("Su").getCode(), 1000);
    EXPECT_EQ(upload.subEntryExists("Sub").getCode(), 1000);  // only a value named Sub
    EXPECT_EQ(upload.subEntryExists("YEM").getCode(), 1001);
    VrClearEntry fresh("Software/BrandellInc/Fresh", 1);
    // Nothing was ever written to this domain, and that counts as empty, not as a failure.
    EXPECT_EQ(fresh.subEntryExists("x").getCode(), 1000);
    EXPECT_EQ(fresh.deleteEntry().getCode(), 2000);

    EXPECT_EQ(queue.deleteEntry().getCode(), 2000);
    // The values x and Sub/y are gone with their node; YEMX and the value named Sub remain.
    EXPECT_EQ(keys("com.brandell.Quorvane"), (std::vector<std::string>{"Upload/YEMX/z", "Upload/Sub"}));
    // With an empty prefix, deleting the entry clears the whole domain.
    VrClearEntry top("Software/BrandellInc/Quorvane", 1);
    EXPECT_EQ(top.deleteEntry().getCode(), 2000);
    EXPECT_TRUE(keys("com.brandell.Quorvane").empty());
}

// Values of two entries of one domain change in one write; entries of other domains or scopes
// are refused whole.
TEST_F(VrClearEntryTest, ChangeStringsTogether) {
    VrClearEntry files(kQueue, 1), folders(std::string(kQueue).append("/Uncompressed").c_str(), 1);
    ASSERT_EQ(folders.setString("m", "/r/m").getCode(), 2000);
    ASSERT_EQ(files.setString("old", "/r/old.zip").getCode(), 2000);
    // Each change names an entry, a value, whether to delete it, and the new text. The four cover
    // a new value, a deletion, an overwrite and the deletion of a value that is not there, which
    // is no failure.
    EXPECT_EQ(VrClearEntry::changeStrings({{&files, "m.zip", false, "/r/m.zip"},
                                           {&folders, "m", true, ""},
                                           {&files, "old", false, "/r/new.zip"},
                                           {&folders, "never", true, ""}})
                  .getCode(),
              2000);
    EXPECT_EQ(keys("com.brandell.Quorvane"), (std::vector<std::string>{"Upload/YEM/old", "Upload/YEM/m.zip"}));
    VrString s;
    EXPECT_EQ(files.getString("old", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "/r/new.zip");
    EXPECT_EQ(VrClearEntry::changeStrings({}).getCode(), 2000);

    VrClearEntry otherDomain("Other/Node", 1), otherScope(kQueue, 0);
    for (VrClearEntry* other : {&otherDomain, &otherScope}) {
        // The first change is valid by itself. It must not be stored either, which the check after
        // it confirms, so the entries are compared before anything is written.
        EXPECT_EQ(VrClearEntry::changeStrings({{&files, "x", false, "1"}, {other, "y", false, "2"}}).getCode(), 2005);
        EXPECT_EQ(files.valueExists("x").getCode(), VrStatus::eNo);
    }
    EXPECT_EQ(VrClearEntry::changeStrings({{nullptr, "x", false, "1"}}).getCode(), VrError::eNullPointer);
}

TEST_F(VrClearEntryTest, ScopesAreSeparateStores) {
    // Scope 77 is no known number and reads what scope 1 wrote, while 0 and 2 each keep a value v
    // of their own.
    VrClearEntry user(kQueue, 1), odd(kQueue, 77), hostAll(kQueue, 0), anyAll(kQueue, 2);
    ASSERT_EQ(user.setInt32("v", 1).getCode(), 2000);
    ASSERT_EQ(hostAll.setInt32("v", 0).getCode(), 2000);
    ASSERT_EQ(anyAll.setInt32("v", 2).getCode(), 2000);
    vrint32 n = -1;
    EXPECT_EQ(odd.getInt32("v", n, -1).getCode(), 2000);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(hostAll.getInt32("v", n, -1).getCode(), 2000);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(anyAll.getInt32("v", n, -1).getCode(), 2000);
    EXPECT_EQ(n, 2);
    struct stat st;
    // Scopes 0 and 2 write to any-user files, one for any host and one for the current host.
    EXPECT_EQ(stat(filePath("com.brandell.Quorvane", PrefUser::eAnyUser, PrefHost::eAnyHost).c_str(), &st), 0);
    EXPECT_EQ(stat(filePath("com.brandell.Quorvane", PrefUser::eAnyUser, PrefHost::eCurrentHost).c_str(), &st), 0);
}

TEST_F(VrClearEntryTest, CorruptFileIsReportedAndLeftAlone) {
    VrClearEntry e(kQueue, 1);
    ASSERT_EQ(e.setString("a", "1").getCode(), 2000);
    std::string p = filePath("com.brandell.Quorvane");
    // Ends in the middle of a tag, like a file whose writing was cut short.
    const std::string broken = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Upload/YEM/a</key><str";
    { std::ofstream(p, std::ios::trunc) << broken; }
    VrString s;
    VrResult r = e.getString("a", s, "d");
    EXPECT_EQ(r.getCode(), 2017);
    EXPECT_STREQ(s.c_str(), "d");
    // The message names the file, so a user can find the damaged one.
    EXPECT_NE(std::string(r.getMessage()).find(p), std::string::npos);
    // A write must fail too: starting from an empty store would replace the file and lose whatever
    // could still be recovered from it.
    EXPECT_EQ(e.setString("b", "2").getCode(), 2017);
    EXPECT_EQ(e.deleteValue("a").getCode(), 2017);
    EXPECT_EQ(e.deleteEntry().getCode(), 2017);
    // The answer is the failure and not 1000, since an unreadable file does not show that the
    // value is missing.
    EXPECT_EQ(e.valueExists("a").getCode(), 2017);
    EXPECT_EQ(e.subEntryExists("a").getCode(), 2017);
    EXPECT_EQ(vrtest::readFile(p), broken);
}

TEST_F(VrClearEntryTest, WriteFailuresAreReported) {
    { std::ofstream(dir.file("blocker")) << "x"; }
    // The roots lie below a regular file, so no directory can be made there. Unlike missing
    // permissions, this also fails for a superuser.
    Preferences::shared().setRoots(dir.file("blocker") + "/user", dir.file("blocker") + "/system");
    VrClearEntry e(kQueue, 1);
    EXPECT_EQ(e.setString("a", "1").getCode(), 2010);
    EXPECT_EQ(e.setInt32("a", 1).getCode(), 2010);
    EXPECT_EQ(e.setStringList("a", {"x"}).getCode(), 2010);
    EXPECT_EQ(e.setBinary("a", VrMemBlock("x", 1)).getCode(), 2010);
    // A store that cannot be reached is no empty store.
    EXPECT_EQ(e.deleteValue("a").getCode(), 2010);
    EXPECT_EQ(e.deleteEntry().getCode(), 2010);
    VrString s;
    // A read reports the failure as well and still fills in the default, so the output is defined
    // in each case.
    EXPECT_EQ(e.getString("a", s, "d").getCode(), 2010);
    EXPECT_STREQ(s.c_str(), "d");
}

}  // namespace
