// Encrypted configuration entries: every kind round-trips, nothing readable lands in the file,
// other keys and plain values do not decipher, and no key text or plaintext reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "VrClearEntry.h"
#include "VrEncryptedEntry.h"
#include "VrHardwareInfo.h"
#include "VrLog.h"
#include "VrLogCaptureTestUtil.h"
#include "VrLogInterfaces.h"
#include "VrPlatformEthernet.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using vrplatform::PrefHost;
using vrplatform::PrefUser;
using vrplatform::PrefValue;
using vrplatform::Preferences;

namespace {

// Runs VrEncryptedEntry against a preferences store in a temporary directory and compares three
// views of a value: what the entry hands back, what the store holds and what the log says. The
// fixture reads the store directly, past the entry, so a test can see the enciphered form.
// Failures are told apart by numeric result code, and the output is checked as well, because most
// failed reads deliver the caller's default. The key settings, the interface source and the built
// key are static state of VrEncryptedEntry, so a test that changes them has to put them back
// before it ends.
const char kAuth[] = "Software/BrandellInc/Quorvane/AuthInfo";

// GoogleTest builds a new fixture for each test, so the shared Preferences object is pointed at a
// fresh directory every time and no value carries over from one test to the next.
class VrEncryptedEntryTest : public ::testing::Test {
protected:
    void SetUp() override { Preferences::shared().setRoots(dir.file("user"), dir.file("system")); }
    // Reads the value as it lies in the store, without deciphering. When the read fails the
    // calling test is marked failed but goes on with a default PrefValue.
    PrefValue stored(const char* key) {
        PrefValue v;
        EXPECT_TRUE(Preferences::shared()
                        .copyValue("com.brandell.Quorvane", PrefUser::eCurrentUser, PrefHost::eCurrentHost, key, v)
                        .ok());
        return v;
    }
    // Uses the same domain, user and host as stored(), so both look at the same preferences file.
    std::string fileText() {
        std::string p;
        Preferences::shared().filePath("com.brandell.Quorvane", PrefUser::eCurrentUser, PrefHost::eCurrentHost, p);
        return vrtest::readFile(p);
    }

    // Log lines that hold needle.
    size_t countOf(const std::string& needle) {
        const std::string text = log.text();
        size_t n = 0;
        // The search resumes one character after each hit, so this counts occurrences: a line that
        // holds the needle twice adds two.
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    vrtest::TempDir dir;
    vrtest::LogCapture log;
};

// Lets a test see an entry whose cipher could not be made.
class EntryWithoutCipher : public VrEncryptedEntry {
public:
    // The base is built normally and loses only its cipher, so operations that do not use _crypto
    // can still be exercised on this object.
    EntryWithoutCipher() : VrEncryptedEntry(kAuth, "k", 1) { _crypto.reset(); }
};

TEST_F(VrEncryptedEntryTest, EveryKindRoundTripsAndStaysUnreadable) {
    // An empty key text selects the system-bound key, which TheSystemKeyAndExplicitKeys shows by
    // reading such values with that key given explicitly.
    VrEncryptedEntry e(kAuth, "", 1);
    ASSERT_EQ(e.setString("Proxy", "secret-proxy-password").getCode(), 2000);
    ASSERT_EQ(e.setInt32("Port", -5).getCode(), 2000);
    ASSERT_EQ(e.setInt64("Big", 9000000000LL).getCode(), 2000);
    ASSERT_EQ(e.setStringList("Notes", {"first-note", "", "third-note"}).getCode(), 2000);
    ASSERT_EQ(e.setStringList("NoNotes", {}).getCode(), 2000);
    // 13 letters, a zero byte and 0xFF make 15 bytes. The length is given because the string would
    // otherwise end at the zero byte.
    const std::string raw("binary-secret\0\xFF", 15);
    ASSERT_EQ(e.setBinary("Blob", VrMemBlock(raw.data(), raw.size())).getCode(), 2000);

    VrString s;
    EXPECT_EQ(e.getString("Proxy", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "secret-proxy-password");
    EXPECT_TRUE(s.isSensitive());
    vrint32 i32 = 0;
    vrint64 i64 = 0;
    EXPECT_EQ(e.getInt32("Port", i32, 0).getCode(), 2000);
    EXPECT_EQ(i32, -5);
    // Port was written as a 32-bit number and is read here as a 64-bit one: the width used for
    // writing does not bind the reader.
    EXPECT_EQ(e.getInt64("Port", i64, 0).getCode(), 2000);
    EXPECT_EQ(i64, -5);
    EXPECT_EQ(e.getInt64("Big", i64, 0).getCode(), 2000);
    EXPECT_EQ(i64, 9000000000LL);
    // 9000000000 is above the 32-bit maximum of 2147483647, so the narrow read reports 2017 and
    // delivers the default 7 instead of a cut-off number.
    EXPECT_EQ(e.getInt32("Big", i32, 7).getCode(), 2017);
    EXPECT_EQ(i32, 7);
    std::list<VrString> list;
    EXPECT_EQ(e.getStringList("Notes", list, {}).getCode(), 2000);
    EXPECT_EQ(list, (std::list<VrString>{"first-note", "", "third-note"}));
    for (const VrString& element : list) EXPECT_TRUE(element.isSensitive());
    // The old content and the default {"d"} are both non-empty, so an empty result proves that the
    // output is replaced and that a stored empty list counts as present.
    list = {"stale"};
    EXPECT_EQ(e.getStringList("NoNotes", list, {"d"}).getCode(), 2000);
    EXPECT_TRUE(list.empty());
    VrMemBlock b;
    EXPECT_EQ(e.getBinary("Blob", b, VrMemBlock()).getCode(), 2000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.getData()), b.getSize()), raw);
    EXPECT_TRUE(b.isSensitive());

    // Stored forms: Base64 text for texts and numbers, the blob itself for bytes.
    EXPECT_EQ(stored("AuthInfo/Proxy").kind, PrefValue::eString);
    EXPECT_EQ(stored("AuthInfo/Port").kind, PrefValue::eString);
    EXPECT_EQ(stored("AuthInfo/Notes").text.find('\n'), std::string::npos);
    PrefValue blob = stored("AuthInfo/Blob");
    EXPECT_EQ(blob.kind, PrefValue::eData);
    // The stored blob is 32 bytes longer than its input, here 15 + 32 = 47.
    EXPECT_EQ(blob.bytes.size(), raw.size() + 32);
    std::string file = fileText();
    // The numbers are searched for as decimal text. Standard Base64 has no minus sign, so
    // enciphered text cannot contain "-5" by chance.
    for (const char* plain : {"secret-proxy-password", "first-note", "third-note", "binary-secret", "-5", "9000000000"})
        EXPECT_EQ(file.find(plain), std::string::npos) << plain;
    std::string logged = log.text();
    for (const char* plain : {"secret-proxy-password", "first-note", "binary-secret", "Q4w!9z))pmkD;Yto"})
        EXPECT_EQ(logged.find(plain), std::string::npos) << plain;
}

// Writing the same text twice under one key must store two different texts, so whether a value has
// changed can only be told by reading it through the entry, not by comparing stored forms. The
// final read shows that the second blob replaced the first and still deciphers.
TEST_F(VrEncryptedEntryTest, EachWriteDrawsANewBlob) {
    VrEncryptedEntry e(kAuth, "", 1);
    ASSERT_EQ(e.setString("a", "same").getCode(), 2000);
    std::string first = stored("AuthInfo/a").text;
    ASSERT_EQ(e.setString("a", "same").getCode(), 2000);
    std::string second = stored("AuthInfo/a").text;
    EXPECT_NE(first, second);
    VrString s;
    EXPECT_EQ(e.getString("a", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "same");
}

TEST_F(VrEncryptedEntryTest, TheSystemKeyAndExplicitKeys) {
    VrString key = VrEncryptedEntry::systemBoundKey();
    // 12 characters of machine part and 16 of suffix make 28.
    EXPECT_EQ(key.length(), 28u);
    EXPECT_EQ(key.endsWith("Q4w!9z))pmkD;Yto"), VrStatus::eYes);
    EXPECT_TRUE(key.isSensitive());
    VrEncryptedEntry implicit(kAuth, "", 1);
    VrEncryptedEntry explicitKey(kAuth, key, 1);
    // This entry shares the path but not the key, so it finds the values and fails only when
    // deciphering them. That is 2022, as opposed to 2008 for a value that does not exist, and the
    // default is delivered for the text, number, bytes and list read below.
    VrEncryptedEntry other(kAuth, "another key text", 1);
    ASSERT_EQ(implicit.setString("v", "shared").getCode(), 2000);
    VrString s;
    EXPECT_EQ(explicitKey.getString("v", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "shared");
    EXPECT_EQ(other.getString("v", s, "dflt").getCode(), 2022);
    EXPECT_STREQ(s.c_str(), "dflt");
    vrint32 n = 0;
    ASSERT_EQ(implicit.setInt32("n", 12).getCode(), 2000);
    EXPECT_EQ(other.getInt32("n", n, 4).getCode(), 2022);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(implicit.setBinary("b", VrMemBlock("xy", 2)).getCode(), 2000);
    VrMemBlock b;
    EXPECT_EQ(other.getBinary("b", b, VrMemBlock("d", 1)).getCode(), 2022);
    EXPECT_TRUE(b == VrMemBlock("d", 1));
    ASSERT_EQ(implicit.setStringList("l", {"x"}).getCode(), 2000);
    std::list<VrString> list;
    EXPECT_EQ(other.getStringList("l", list, {"d"}).getCode(), 2022);
    EXPECT_EQ(list, std::list<VrString>{"d"});
    EXPECT_EQ(std::string(log.text()).find(key.c_str()), std::string::npos);
}

// The machine part this machine gives: its first built-in MAC address, else the pass phrase.
VrString machinePart(const char* passPhrase) {
    // Repeats the key's own choice on the machine running the test, so the expectations hold with
    // and without a built-in interface. A successful call that returns no address also leads to
    // the pass phrase.
    std::list<VrString> addresses;
    VrResult r = VrHardwareInfo::getMacAddresses(addresses, true);
    return r.isSuccess() && !addresses.empty() ? addresses.front() : VrString(passPhrase);
}

TEST_F(VrEncryptedEntryTest, KeyIsMachinePartAndSuffix) {
    // An earlier test may already have built the key. Setting empty settings discards it, so the
    // next systemBoundKey() builds it again and any log line from that falls after linesBefore is
    // taken.
    VrEncryptedEntry::setKeySettings("", "");
    // Log lines from the key code are recognised by the source file name in their location text.
    const char kKeyFailure[] = "vrencryptedentry.cpp";
    size_t linesBefore = countOf(kKeyFailure);
    VrString key = VrEncryptedEntry::systemBoundKey();
    EXPECT_STREQ(key.c_str(), (machinePart("tovamirquest") + "Q4w!9z))pmkD;Yto").c_str());
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), key.c_str());
    // A missing address is logged once, when the key is built.
    std::list<VrString> addresses;
    bool hasAddress = VrHardwareInfo::getMacAddresses(addresses, true).isSuccess() && !addresses.empty();
    // systemBoundKey() has been called twice by now, yet at most one line may have been added,
    // because the second call returns the key already built.
    EXPECT_EQ(countOf(kKeyFailure) - linesBefore, hasAddress ? 0u : 1u);

    // The replacements have the same lengths as the built-in texts, 12 and 16. On a machine with
    // an address only the suffix changes the key, since the pass phrase is then not used.
    VrEncryptedEntry::setKeySettings("abcdefghijkl", "0123456789abcdef");
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), (machinePart("abcdefghijkl") + "0123456789abcdef").c_str());
    setenv("VR_ENTRY_KEY_PASSPHRASE", "mnopqrstuvwx", 1);
    setenv("VR_ENTRY_KEY_SUFFIX", "fedcba9876543210", 1);
    // Empty settings fall back to the two environment variables and, when those are unset, to the
    // built-in texts. The variables are read when the key is built, so the old key has to be
    // dropped after setenv.
    VrEncryptedEntry::setKeySettings("", "");
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), (machinePart("mnopqrstuvwx") + "fedcba9876543210").c_str());
    // The variables belong to the whole process. Left in place, they would change the key built
    // after the next reset and in later tests.
    unsetenv("VR_ENTRY_KEY_PASSPHRASE");
    unsetenv("VR_ENTRY_KEY_SUFFIX");
    VrEncryptedEntry::setKeySettings("", "");
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), key.c_str());

    // A machine without a built-in interface: the pass phrase, logged once, kept once chosen.
    vrtest::TempDir emptyNet;
    // An empty directory offers the source no interfaces, which forces the pass phrase even on a
    // machine that has an address.
    VrEncryptedEntry::setInterfaceSource(std::make_shared<vrplatform::EthernetInterfaceSource>(emptyNet.path()));
    VrEncryptedEntry::setKeySettings("", "");
    linesBefore = countOf(kKeyFailure);
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), "tovamirquestQ4w!9z))pmkD;Yto");
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), "tovamirquestQ4w!9z))pmkD;Yto");
    EXPECT_EQ(countOf(kKeyFailure) - linesBefore, 1u) << log.text();
    // A null source brings back the normal lookup but does not touch the key already built, as the
    // next line shows. Only the setKeySettings call after it makes the machine's own address count
    // again.
    VrEncryptedEntry::setInterfaceSource(nullptr);
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), "tovamirquestQ4w!9z))pmkD;Yto");
    VrEncryptedEntry::setKeySettings("", "");
    EXPECT_STREQ(VrEncryptedEntry::systemBoundKey().c_str(), key.c_str());
    for (const char* secret : {"Q4w!9z))pmkD;Yto", "abcdefghijkl", "0123456789abcdef", "mnopqrstuvwx", "tovamirquest"})
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

TEST_F(VrEncryptedEntryTest, MissingMistypedAndPlainValues) {
    VrEncryptedEntry e(kAuth, "k", 1);
    // Writes to the same path without a cipher, which puts values there that the encrypted entry
    // can find but not decipher.
    VrClearEntry plain(kAuth, 1);
    ASSERT_EQ(plain.setString("clear", "not enciphered").getCode(), 2000);
    ASSERT_EQ(plain.setInt32("number", 3).getCode(), 2000);
    // The codes below tell how far a read got: 2008 no such value, 2026 wrong stored kind, 2005
    // not Base64, 2022 not decipherable with this key, 2017 deciphered but not a number.
    VrString s;
    EXPECT_EQ(e.getString("missing", s, "d").getCode(), 2008);
    EXPECT_STREQ(s.c_str(), "d");
    EXPECT_EQ(e.getString("number", s, "d").getCode(), 2026);
    EXPECT_STREQ(s.c_str(), "d");
    // Plain text: not Base64 (the decoder's refusal), or Base64 of no blob of this key.
    EXPECT_EQ(e.getString("clear", s, "d").getCode(), 2005);
    EXPECT_STREQ(s.c_str(), "d");
    // This is valid Base64 for the four bytes ABCD, so it passes the decoder and fails only at the
    // cipher.
    ASSERT_EQ(plain.setString("base64", "QUJDRA==").getCode(), 2000);
    EXPECT_EQ(e.getString("base64", s, "d").getCode(), 2022);
    EXPECT_STREQ(s.c_str(), "d");
    vrint32 n = 0;
    VrResult r = e.getInt32("missing", n, 9);
    EXPECT_EQ(r.getCode(), 2008);
    EXPECT_NE(std::string(r.getMessage()).find("Error returned"), std::string::npos);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(e.getInt32("number", n, 9).getCode(), 2026);
    ASSERT_EQ(e.setString("word", "twelve").getCode(), 2000);
    vrint64 n64 = 0;
    r = e.getInt64("word", n64, 5);
    EXPECT_EQ(r.getCode(), 2017);
    // The text deciphered correctly before it failed to parse as a number, so the error message
    // must not quote it.
    EXPECT_EQ(std::string(r.getMessage()).find("twelve"), std::string::npos);
    EXPECT_EQ(n64, 5);
    VrMemBlock b;
    // setString stored this value as text, and getBinary accepts only stored bytes.
    EXPECT_EQ(e.getBinary("word", b, VrMemBlock()).getCode(), 2026);
    EXPECT_EQ(e.getBinary("missing", b, VrMemBlock()).getCode(), 2008);
    // 42 is a marker: getValueType refuses with 2018 whether the value exists or not, and leaves
    // the output as it was.
    vruint32 type = 42;
    EXPECT_EQ(e.getValueType("word", type).getCode(), 2018);
    EXPECT_EQ(e.getValueType("missing", type).getCode(), 2018);
    EXPECT_EQ(type, 42u);
    // The inherited operations need no cipher.
    EXPECT_EQ(e.valueExists("word").getCode(), 1001);
    EXPECT_EQ(e.deleteValue("word").getCode(), 2000);
    EXPECT_EQ(e.valueExists("word").getCode(), 1000);
    // The caller owns the returned entry. It is a plain one, so the cipher is not passed down and
    // values written through a sub entry are stored in clear form.
    std::unique_ptr<VrRegEntry> sub(e.openSubEntry("Sub"));
    EXPECT_NE(dynamic_cast<VrClearEntry*>(sub.get()), nullptr);
    EXPECT_EQ(dynamic_cast<VrEncryptedEntry*>(sub.get()), nullptr);
}

// Without a cipher the operations return 2035 before they touch anything: outputs keep their old
// content and do not receive the default, unlike the failed reads in the other tests.
TEST_F(VrEncryptedEntryTest, WithoutCipherEveryValueOperationRefuses) {
    EntryWithoutCipher e;
    VrString s("untouched");
    VrResult r = e.getString("a", s, "d");
    EXPECT_EQ(r.getCode(), 2035);
    // The message quotes the condition after macro expansion, where GCC and Clang turn NULL into
    // __null.
    EXPECT_NE(std::string(r.getMessage()).find("_crypto != __null"), std::string::npos);
    EXPECT_STREQ(s.c_str(), "untouched");
    vrint32 n = 3;
    vrint64 n64 = 4;
    std::list<VrString> list{"x"};
    VrMemBlock b("q", 1);
    EXPECT_EQ(e.getInt32("a", n, 0).getCode(), 2035);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(e.getInt64("a", n64, 0).getCode(), 2035);
    EXPECT_EQ(n64, 4);
    EXPECT_EQ(e.getStringList("a", list, {}).getCode(), 2035);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(e.getBinary("a", b, VrMemBlock()).getCode(), 2035);
    EXPECT_EQ(b.getSize(), 1u);
    EXPECT_EQ(e.setString("a", "v").getCode(), 2035);
    EXPECT_EQ(e.setStringList("a", {"v"}).getCode(), 2035);
    EXPECT_EQ(e.setInt32("a", 1).getCode(), 2035);
    EXPECT_EQ(e.setInt64("a", 1).getCode(), 2035);
    EXPECT_EQ(e.setBinary("a", VrMemBlock("v", 1)).getCode(), 2035);
    vruint32 type = 0;
    EXPECT_EQ(e.getValueType("a", type).getCode(), 2018);
    // Still absent, which also shows that none of the five refused writes to "a" reached the
    // store.
    EXPECT_EQ(e.valueExists("a").getCode(), 1000);
}

// create() returns a raw pointer that the caller must delete. The entry is used through VrRegEntry
// here, so the calls go through the virtual interface.
TEST_F(VrEncryptedEntryTest, CreateHandsOutAnOwnedEntry) {
    std::unique_ptr<VrRegEntry> entry(VrEncryptedEntry::create(kAuth, "", 1));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->setString("x", "y").getCode(), 2000);
    VrString s;
    EXPECT_EQ(entry->getString("x", s, "").getCode(), 2000);
    EXPECT_STREQ(s.c_str(), "y");
}

}  // namespace
