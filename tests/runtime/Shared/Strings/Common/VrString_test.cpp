// VrString storage, growth, the sensitive flag, assignment and conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VrAssert.h"
#include "VrCFString.h"
#include "VrLog.h"
#include "VrLogInterfaces.h"
#include "VrString.h"

namespace {

const size_t npos = VrString::npos;
// These strings live at namespace scope because the parameter tables further down store raw
// c_str() pointers and lambdas that refer to them. The pointers must stay valid until the last
// parameterized test has run.
const std::string k40(40, 'q');
const std::string k80(80, 'q');
// 48 different characters, a to z and then A to V, so a copy taken from the wrong offset changes
// the text. A run of one repeated letter would hide that.
const std::string kAlpha48("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV");
const std::string kAlpha96 = kAlpha48 + kAlpha48;
// Expected result of InsertOwnMiddleGrowing: the six letters from offset 20 of kAlpha48, then the
// alphabet twice, 6 + 96 = 102 characters.
const std::string kInserted = "uvwxyz" + kAlpha96;

// Hands out buffers pre-filled with 0xAB and records, for every buffer given back, its size and
// whether it was all zero by then.
class WipeCheckAllocator : public VrMemoryAllocator {
public:
    // One entry per buffer given back, taken just before the memory is released. The bytes are
    // copied out because the buffer itself is gone by the time a test looks at them.
    struct Freed {
        size_t size;
        bool zeroed;
        std::string text;     // the bytes up to the first NUL, when not zeroed
        std::string content;  // every byte
    };
    // Releases buffers that were never given back. A string using this allocator calls free() from
    // its destructor, so the tests declare the allocator before the string and it is destroyed
    // after it.
    ~WipeCheckAllocator() override {
        // The global qualifier matters: inside this class a plain free would name the member
        // function, which changes _live during the loop.
        for (auto& e : _live) ::free(e.first);
    }
    void* allocate(size_t size) override {
        // A refusal leaves no entry in _live or freed and does not touch buffers already handed
        // out, so a test can switch refuse on halfway through a string's life.
        if (refuse) return NULL;
        void* p = ::malloc(size);
        // The non-zero fill makes the later check strict. Bytes the string never wrote stay 0xAB,
        // so a buffer counts as zeroed only if its whole capacity was wiped, not just the part
        // that held text.
        memset(p, 0xAB, size);
        _live[p] = size;
        return p;
    }
    void free(void* p) override {
        // The string passes back just a pointer, so the size comes from the entry that allocate()
        // made.
        size_t size = _live[p];
        const unsigned char* b = static_cast<const unsigned char*>(p);
        bool zero = true;
        // Checks the full allocated size rather than stopping at the first NUL, which would miss
        // remains of a longer text behind a shorter one.
        for (size_t i = 0; i < size; ++i) zero = zero && b[i] == 0;
        const char* c = static_cast<const char*>(p);
        // strnlen keeps the search for a NUL inside the buffer, since a buffer may be full of
        // non-zero bytes. The record has to be complete before the memory is released below.
        freed.push_back({size, zero, zero ? std::string() : std::string(c, strnlen(c, size)), std::string(c, size)});
        // Without this the destructor would release the same pointer a second time.
        _live.erase(p);
        ::free(p);
    }
    bool refuse = false;
    // In the order the buffers were given back, so index 0 is the first one the string outgrew or
    // dropped.
    std::vector<Freed> freed;

private:
    std::map<void*, size_t> _live;
};

// Log target that keeps each line in memory so that a test can search for a message. It is shared
// with the log through a shared_ptr, and one mutex guards the list for both writing and searching.
class CaptureTarget : public ILogTarget {
public:
    void write(const char* line) override {
        std::lock_guard<std::mutex> lock(_mutex);
        // Builds a std::string from the text, so the pointer is not needed after the call returns.
        _lines.push_back(line);
    }
    // Looks for a part of a line rather than a whole one, so whatever the log puts around the
    // message does not matter.
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& l : _lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Takes length() bytes instead of stopping at a NUL, so a comparison checks the stored length
// along with the content.
std::string bytes(const VrString& s) { return std::string(s.c_str(), s.length()); }

// ---------------------------------------------------------------------------------------------

TEST(VrStringStorage, DefaultIsInlineEmpty) {
    VrString s;
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.c_str()[0], '\0');
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.isEmpty(), VrStatus::eYes);
    // One byte, enough for the terminating NUL. A default string therefore has a valid c_str()
    // before it has asked for a buffer.
    EXPECT_EQ(s.getCapacity(), 1u);
    EXPECT_EQ(s.charAt(0), '\0');
    s += "abc";
    // The first real buffer follows the growth rule: 3 + 48 = 51, rounded down to a multiple of
    // 16, is 48.
    EXPECT_EQ(s.getCapacity(), 48u);
    EXPECT_EQ(s.isEmpty(), VrStatus::eNo);
    EXPECT_EQ(s[1], 'b');
    // The index equal to the length is readable and yields the terminating NUL.
    EXPECT_EQ(s[3], '\0');
}

// One row of the growth table. When a text does not fit, the new capacity is its length plus 48,
// rounded down to a multiple of 16. For length 15 that is 63, so 48; for length 16 it is 64
// exactly.
struct GrowthCase {
    size_t first;   // length of the first text
    size_t second;  // length appended afterwards (0: none)
    size_t capacity;
};

class VrStringGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Checks the capacity after construction and, where the row asks for it, after one append. The
// exact number matters because it tells growth apart from staying in place: 10 + 30 = 40 keeps the
// 48 bytes, while 10 + 40 = 50 gives 98, rounded down to 96.
TEST_P(VrStringGrowth, CapacityFollowsTheRule) {
    const GrowthCase& c = GetParam();
    VrString s(std::string(c.first, 'a').c_str());
    if (c.second) s += std::string(c.second, 'b').c_str();
    EXPECT_EQ(s.length(), c.first + c.second);
    EXPECT_EQ(s.getCapacity(), c.capacity);
}

// The rows sit on both sides of each rounding step: 31 gives 79 and so 64, 32 gives 80. In the
// two-step rows a text stays in place as long as its length is below the capacity, which leaves
// room for the NUL.
INSTANTIATE_TEST_SUITE_P(Table, VrStringGrowth,
                         ::testing::Values(GrowthCase{1, 0, 48}, GrowthCase{15, 0, 48}, GrowthCase{16, 0, 64},
                                           GrowthCase{31, 0, 64}, GrowthCase{32, 0, 80}, GrowthCase{100, 0, 144},
                                           GrowthCase{1000, 0, 1040},
                                           GrowthCase{47, 0, 80},
                                           GrowthCase{1, 46, 48},   // 47 + NUL fit the 48 bytes
                                           GrowthCase{1, 47, 96},   // 48 is no longer below 48
                                           GrowthCase{10, 30, 48},  // in place
                                           GrowthCase{10, 40, 96}));

TEST(VrStringStorage, OneCharAppendsReallocateRarely) {
    // Declared outside the inner scope so that freed can still be read after the string's
    // destructor has given back its last buffer.
    WipeCheckAllocator alloc;
    {
        VrString s;
        ASSERT_EQ(s.setAllocator(&alloc).getCode(), VrError::eNoError);
        for (int i = 0; i < 1000; ++i) s += "x";
        EXPECT_EQ(s.length(), 1000u);
    }
    // 1000 characters in steps of at least 33.
    EXPECT_LE(alloc.freed.size(), 1000u / 33 + 1);
}

TEST(VrStringStorage, AllocatorOnlyBeforeTheFirstBuffer) {
    WipeCheckAllocator alloc;
    VrString s("abc");
    // The text already occupies a buffer from the previous allocator. Switching now would give
    // that buffer back to an allocator that never handed it out.
    EXPECT_EQ(s.setAllocator(&alloc).getCode(), VrError::eBadState);
}

TEST(VrStringStorage, AllocatorRefusalIsNoMemory) {
    WipeCheckAllocator alloc;
    VrString s;
    s.setAllocator(&alloc);
    // Set after setAllocator(), so each later request for a buffer fails while the string keeps
    // its initial one-byte storage.
    alloc.refuse = true;
    VrResult r = s.assign("abc");
    EXPECT_EQ(r.getCode(), VrError::eNoMemory);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.resize(10, 'x').getCode(), VrError::eNoMemory);
    char* p = s.getWritableBuffer(100);
    // A refused request returns the current buffer, not NULL. A null check therefore cannot detect
    // the failure, and the capacity has to be compared instead.
    EXPECT_EQ(p, s.c_str());
    EXPECT_LT(s.getCapacity(), 100u);  // callers compare before writing
}

// ---------------------------------------------------------------------------------------------
// Sensitive flag

TEST(VrStringSensitive, GrowthAndDestructionWipeWholeCapacity) {
    WipeCheckAllocator alloc;
    {
        VrString s;
        s.setAllocator(&alloc);
        s.setSensitive(true);
        s += "secret";
        s += std::string(60, 'p').c_str();  // grows: 48 -> 112
        EXPECT_TRUE(s.isSensitive());
        // A single buffer so far: the initial inline storage does not come from the allocator, so
        // growing out of it gives nothing back. The entry is the 48-byte buffer that held the
        // first text.
        ASSERT_EQ(alloc.freed.size(), 1u);
        EXPECT_EQ(alloc.freed[0].size, 48u);
        // The text filled 7 of the 48 bytes including its NUL. The rest still held 0xAB, so this
        // passes only if the wipe covers the full capacity.
        EXPECT_TRUE(alloc.freed[0].zeroed);
    }
    ASSERT_EQ(alloc.freed.size(), 2u);
    EXPECT_EQ(alloc.freed[1].size, 112u);
    EXPECT_TRUE(alloc.freed[1].zeroed);
}

// Every path that replaces or gives back a buffer of a sensitive string, the scratch copy of a
// source inside the string's own buffer included, hands the allocator only zeroed bytes.
struct WipePathCase {
    const char* name;
    // Receives a sensitive string that holds "secret" in a 48-byte buffer from the checking
    // allocator.
    std::function<void(VrString&)> op;
    size_t minFreed;  // buffers given back by the operation itself, before destruction
};

class VrStringWipePaths : public ::testing::TestWithParam<WipePathCase> {};

// Too long for the 48-byte buffer that holds "secret", so using it in an operation forces a new
// buffer and makes the old one go back to the allocator.
const std::string k60(60, 'p');

TEST_P(VrStringWipePaths, EveryFreedBufferIsZeroed) {
    const WipePathCase& c = GetParam();
    WipeCheckAllocator alloc;
    {
        VrString s;
        ASSERT_EQ(s.setAllocator(&alloc).getCode(), VrError::eNoError);
        s.setSensitive(true);
        s = "secret";
        // Confirms the starting point: the first text caused an allocation but no release, so
        // whatever appears in freed from here on was caused by the operation.
        ASSERT_EQ(alloc.freed.size(), 0u);
        c.op(s);
        EXPECT_TRUE(s.isSensitive());
        // Checked before the scope ends, because the destructor adds one more entry and would hide
        // an operation that gave back nothing.
        EXPECT_GE(alloc.freed.size(), c.minFreed);
    }
    // Guards the loop below, which would pass without checking a thing if the list were empty.
    ASSERT_FALSE(alloc.freed.empty());
    for (size_t i = 0; i < alloc.freed.size(); ++i)
        EXPECT_TRUE(alloc.freed[i].zeroed) << "buffer " << i << " of " << alloc.freed[i].size << " bytes: \""
                                           << alloc.freed[i].text << "\"";
}

// SelfAppendGrowing expects three buffers: the 48-byte one when 6 + 60 characters outgrow it, then
// the scratch copy of the source and the 112-byte buffer when the 66 characters are doubled.
// InsertOwnMiddle still fits its buffer, 3 + 6 = 9 characters, so the one it gives back is the
// scratch copy.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringWipePaths,
    ::testing::Values(
        WipePathCase{"Append", [](VrString& s) { s += k60.c_str(); }, 1},
        WipePathCase{"Prepend", [](VrString& s) { s.prepend(k60.c_str()); }, 1},
        WipePathCase{"AssignChars", [](VrString& s) { s = k60.c_str(); }, 1},
        WipePathCase{"SelfAppendInPlace", [](VrString& s) { s += s; }, 1},  // the scratch copy
        WipePathCase{"SelfAppendGrowing", [](VrString& s) { s += k60.c_str(); s += s; }, 3},
        WipePathCase{"InsertOwnMiddle", [](VrString& s) { s.prepend(s.c_str() + 2, 3); }, 1},
        WipePathCase{"Resize", [](VrString& s) { s.resize(100, 'x'); }, 1},
        WipePathCase{"WritableBuffer", [](VrString& s) { s.getWritableBuffer(200); }, 1},
        WipePathCase{"Format", [](VrString& s) { s.format("%s/%s", k60.c_str(), k60.c_str()); }, 1},
        WipePathCase{"BoundedFormat", [](VrString& s) { s.format(100, "%s", k60.c_str()); }, 1},
        WipePathCase{"Wide", [](VrString& s) { s.assignWide(std::wstring(70, L'w').c_str()); }, 1},
        WipePathCase{"Latin1", [](VrString& s) { s.assignLatin1(std::string(70, '\xE9').c_str()); }, 1},
        WipePathCase{"ReplaceAll", [](VrString& s) { s.replaceAll(VrString("e"), VrString(k60.c_str())); }, 1},
        WipePathCase{"CFString",
                     [](VrString& s) {
                         CFStringRef cf = CFStringCreateWithCString(NULL, k60.c_str(), kCFStringEncodingUTF8);
                         s.assignCFString(cf);
                         CFRelease(cf);
                     },
                     1},
        WipePathCase{"Destruction", [](VrString&) {}, 0}),
    [](const ::testing::TestParamInfo<WipePathCase>& info) { return std::string(info.param.name); });

// Counterpart to the wipe tests. It shows that the wiping depends on the flag, and that the
// allocator's check does report a buffer whose text is still there.
TEST(VrStringSensitive, PlainBuffersAreNotWiped) {
    WipeCheckAllocator alloc;
    {
        VrString s;
        s.setAllocator(&alloc);
        s += "public";
    }
    ASSERT_EQ(alloc.freed.size(), 1u);
    EXPECT_FALSE(alloc.freed[0].zeroed);
    EXPECT_EQ(alloc.freed[0].text, "public");
}

TEST(VrStringSensitive, ClearZeroesWholeCapacityAndKeepsBuffer) {
    VrString s("secret text");
    s.setSensitive(true);
    // Taken before clear() because the loop has to reach the end of the buffer, far beyond the 11
    // characters of text.
    size_t capacity = s.getCapacity();
    const char* before = s.c_str();
    s.clear();
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(s.getCapacity(), capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(s.c_str()[i], '\0') << i;
    // Puts text back first, so that the zeros found by the second loop come from the empty
    // assignment and not from the earlier clear().
    s = "another";
    s = "";  // an empty assignment wipes too
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(s.c_str()[i], '\0') << i;
}

TEST(VrStringSensitive, DroppingTheFlagLeavesNoSecretBehind) {
    WipeCheckAllocator alloc;
    {
        VrString target;
        target.setAllocator(&alloc);
        target.setSensitive(true);
        target = "a long secret password";
        VrString plain("short");
        // Order matters inside this assignment. The buffer is reused and the flag ends up off, so
        // the destructor will not wipe it; the old secret has to be zeroed while the string is
        // still known to be sensitive.
        target = plain;  // takes the plain flag before the text
        EXPECT_FALSE(target.isSensitive());
        EXPECT_STREQ(target.c_str(), "short");
    }
    // One entry means that the short text went into the buffer that had held the secret, which is
    // the case where leftovers could survive.
    ASSERT_EQ(alloc.freed.size(), 1u);
    // The string is plain by the time it is destroyed, so its last text is expected to be readable
    // here.
    EXPECT_EQ(alloc.freed[0].text, "short");
    // Nothing of the secret survives after the new text.
    EXPECT_EQ(alloc.freed[0].content.substr(6), std::string(alloc.freed[0].size - 6, '\0'));
}

TEST(VrStringSensitive, AssignFromPlainLeavesNoSecretBehind) {
    size_t capacity;
    {
        VrString target;
        target.setSensitive(true);
        target = "a long secret password";
        capacity = target.getCapacity();
        ASSERT_EQ(target.assign(VrString("xy")).getCode(), VrError::eNoError);
        EXPECT_FALSE(target.isSensitive());
        // Starts at 3, just after "xy" and its NUL. Without a wipe, the tail of the longer
        // password would begin here.
        for (size_t i = 3; i < capacity; ++i) ASSERT_EQ(target.c_str()[i], '\0') << i;
    }
}

// One row of the flag table: the flags of both strings before the operation, and the flag its
// result must carry.
struct FlagCase {
    const char* name;
    bool target;
    bool other;
    std::function<VrString(VrString&, const VrString&)> op;  // returns the string to inspect
    bool expected;
};

class VrStringFlagRules : public ::testing::TestWithParam<FlagCase> {};

TEST_P(VrStringFlagRules, TakeOverAndMerge) {
    const FlagCase& c = GetParam();
    VrString target("target");
    target.setSensitive(c.target);
    VrString other("other");
    other.setSensitive(c.other);
    // The lambdas return their target by value, so the flag passes through a copy before it is
    // checked. These rows therefore rely on the copy constructor taking the flag over, which the
    // first row tests by itself.
    VrString result = c.op(target, other);
    EXPECT_EQ(result.isSensitive(), c.expected);
}

// Takes over: copies, (string, count), =, assign, substr/left/right. Merges (never clears): +=,
// append, prepend, +, replaceFirst/replaceAll with a sensitive replacement. Char texts: unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringFlagRules,
    ::testing::Values(
        FlagCase{"CopyOfSensitive", false, true, [](VrString&, const VrString& o) { return VrString(o); }, true},
        FlagCase{"CountCopyOfSensitive", false, true, [](VrString&, const VrString& o) { return VrString(o, 2); },
                 true},
        FlagCase{"AssignOperatorTakes", true, false,
                 [](VrString& t, const VrString& o) { t = o; return t; }, false},
        FlagCase{"AssignOperatorTakesSet", false, true,
                 [](VrString& t, const VrString& o) { t = o; return t; }, true},
        FlagCase{"AssignTakes", true, false, [](VrString& t, const VrString& o) { t.assign(o); return t; }, false},
        FlagCase{"SubstrCarries", false, true, [](VrString&, const VrString& o) { return o.substr(1, 2); }, true},
        FlagCase{"EmptySubstrCarries", false, true, [](VrString&, const VrString& o) { return o.substr(10); },
                 true},
        FlagCase{"LeftCarries", false, true, [](VrString&, const VrString& o) { return o.left(2); }, true},
        FlagCase{"RightCarries", false, true, [](VrString&, const VrString& o) { return o.right(2); }, true},
        FlagCase{"RightNposPlain", false, true, [](VrString&, const VrString& o) { return o.right(npos); }, false},
        FlagCase{"LeftNposPlain", false, true, [](VrString&, const VrString& o) { return o.left(npos); }, false},
        FlagCase{"PlusEqualsMerges", false, true, [](VrString& t, const VrString& o) { t += o; return t; }, true},
        FlagCase{"PlusEqualsNeverClears", true, false, [](VrString& t, const VrString& o) { t += o; return t; },
                 true},
        FlagCase{"AppendMerges", false, true, [](VrString& t, const VrString& o) { t.append(o); return t; }, true},
        FlagCase{"PrependMerges", false, true, [](VrString& t, const VrString& o) { t.prepend(o); return t; },
                 true},
        FlagCase{"PlusRight", false, true, [](VrString& t, const VrString& o) { return t + o; }, true},
        FlagCase{"PlusLeft", true, false, [](VrString& t, const VrString& o) { return t + o; }, true},
        FlagCase{"CharPlusSensitive", false, true, [](VrString&, const VrString& o) { return "x" + o; }, true},
        FlagCase{"SensitivePlusChar", false, true, [](VrString&, const VrString& o) { return o + "x"; }, true},
        FlagCase{"CharAssignKeeps", true, false, [](VrString& t, const VrString&) { t = "abc"; return t; }, true},
        FlagCase{"CharAppendKeeps", false, false, [](VrString& t, const VrString&) { t += "abc"; return t; },
                 false},
        FlagCase{"ReplaceAllSensitiveReplacement", false, true,
                 [](VrString& t, const VrString& o) { t.replaceAll(VrString("t"), o); return t; }, true},
        FlagCase{"ReplaceFirstNotFound", false, true,
                 [](VrString& t, const VrString& o) { t.replaceFirst(VrString("zz"), o); return t; }, false},
        FlagCase{"ReplaceFirstFound", false, true,
                 [](VrString& t, const VrString& o) { t.replaceFirst(VrString("t"), o); return t; }, true},
        FlagCase{"TokenCarries", false, true,
                 [](VrString&, const VrString& o) {
                     // Starts plain, so a set flag afterwards must have come from the source
                     // string. The text "other" has no comma, which makes the token the whole
                     // text.
                     VrString token;
                     size_t pos = 0;
                     o.getNextToken(token, pos, ",");
                     return token;
                 },
                 true}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// Constructors and operators cannot return a result: their failures reach the log with fixed texts.
struct LoggedFailureCase {
    const char* name;
    bool refuse;  // the allocator of the string handed to op refuses every buffer
    std::function<void(VrString&)> op;
    // Searched for as a part of the logged line.
    const char* text;
};

class VrStringLoggedFailures : public ::testing::TestWithParam<LoggedFailureCase> {};

TEST_P(VrStringLoggedFailures, FixedText) {
    auto target = std::make_shared<CaptureTarget>();
    // Installed before the string is touched, because the operation under test reports its failure
    // through the log and not through a return value.
    vrLogSetTarget(target, 0);
    // A line of its own first, so that the collapser of repeated lines never hides the failure.
    vrLog(1, NULL, NULL, "case %s", GetParam().name);
    WipeCheckAllocator alloc;
    VrString s;
    s.setAllocator(&alloc);
    // Applies to the string under test alone. Temporaries such as VrString("abc") in the table do
    // not use this allocator and are built normally, so the failure comes from the operator being
    // tested.
    alloc.refuse = GetParam().refuse;
    GetParam().op(s);
    // An EXPECT and not an ASSERT: a failing ASSERT would leave the function and skip the removal
    // of the target below, and later tests would go on logging into it.
    EXPECT_TRUE(target->contains(GetParam().text));
    vrLogRemoveTarget();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VrStringLoggedFailures,
    ::testing::Values(
        LoggedFailureCase{"AppendNull", false, [](VrString& s) { s += static_cast<const char*>(NULL); },
                          "Failure in VrString += operator"},
        LoggedFailureCase{"AppendStringRefused", true, [](VrString& s) { s += VrString("abc"); },
                          "Failure in VrString += operator"},
        LoggedFailureCase{"AssignRefused", true, [](VrString& s) { s = "abc"; }, "Failure in VrString = operator"},
        LoggedFailureCase{"AssignStringRefused", true, [](VrString& s) { s = VrString("abc"); },
                          "Failure in VrString = operator"},
        LoggedFailureCase{"WritableBufferRefused", true, [](VrString& s) { s.getWritableBuffer(10); },
                          "Failure in VrString::getWritableBuffer"},
        LoggedFailureCase{"NullCFString", false, [](VrString&) { VrString s(static_cast<CFStringRef>(NULL)); },
                          "Failure in VrString(CFStringRef) constructor"},
        LoggedFailureCase{"NegativeCount", false, [](VrString&) { VrString s('x', -1); },
                          "Failure in VrString(TCHAR, int32) constructor"}),
    [](const ::testing::TestParamInfo<LoggedFailureCase>& info) { return std::string(info.param.name); });

// A failure inside replaceFirst or replaceAll comes back with a line naming the operation.
TEST(VrStringReplaceFailure, AppendsTheOperationLine) {
    WipeCheckAllocator alloc;
    VrString s;
    s.setAllocator(&alloc);
    s = "xax";
    // Refusal starts after the string has its 48-byte buffer. Removing "a" works in place, but
    // inserting 80 characters needs a larger buffer and fails.
    alloc.refuse = true;
    VrResult r = s.replaceAll(VrString("a"), VrString(k80.c_str()));
    EXPECT_EQ(r.getCode(), VrError::eNoMemory);
    EXPECT_NE(std::string(r.getMessage()).find("Unexpected error in replaceAll()"), std::string::npos) << r.getMessage();
    // A failed replacement is not rolled back. Callers that need the old text after an error must
    // keep a copy of it.
    EXPECT_STREQ(s.c_str(), "xx");  // the erase happened, the insert did not
    alloc.refuse = false;
    s = "xax";
    alloc.refuse = true;
    r = s.replaceFirst(VrString("a"), VrString(k80.c_str()));
    EXPECT_EQ(r.getCode(), VrError::eNoMemory);
    EXPECT_NE(std::string(r.getMessage()).find("Unexpected error in replaceFirst()"), std::string::npos)
        << r.getMessage();
    EXPECT_STREQ(s.c_str(), "xx");  // the erase happened, the insert did not
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(VrStringConstruct, FromTextsAndCharacters) {
    EXPECT_STREQ(VrString("abc").c_str(), "abc");
    EXPECT_EQ(VrString(static_cast<const char*>(NULL)).length(), 0u);
    EXPECT_STREQ(VrString('x', 3).c_str(), "xxx");
    // A count of zero leaves the string in its initial one-byte storage.
    EXPECT_EQ(VrString('x', 0).getCapacity(), 1u);
    // A NUL as the fill character reserves room without adding characters. The cast to size_t
    // keeps this call apart from the int32 constructor that the counts 3 and -1 select.
    VrString reserved('\0', static_cast<size_t>(10));
    EXPECT_EQ(reserved.length(), 0u);
    EXPECT_GE(reserved.getCapacity(), 11u);
    EXPECT_EQ(VrString('x', -1).length(), 0u);  // logged, empty
    VrString src("abcdef");
    EXPECT_STREQ(VrString(src, 3).c_str(), "abc");
    // As a count, npos means the whole source text.
    EXPECT_STREQ(VrString(src, npos).c_str(), "abcdef");
    EXPECT_STREQ(VrString(src, 0).c_str(), "");
}

// One row of the number table. The string is built by a function because the argument type picks
// the constructor, and signed, unsigned, 32-bit and 64-bit values have to reach different ones.
struct NumberCase {
    const char* name;
    std::function<VrString()> make;
    const char* text;
};

class VrStringNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(VrStringNumbers, Text) { EXPECT_STREQ(GetParam().make().c_str(), GetParam().text); }

// A minus sign appears in the radix 10 rows. In radix 16 a negative value is written as its two's
// complement bits, so -1 gives eight f digits for 32 bits and sixteen for 64.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringNumbers,
    ::testing::Values(NumberCase{"MinusOneHex", [] { return VrString(-1, 16); }, "ffffffff"},
                      NumberCase{"MinusFortyTwo", [] { return VrString(-42, 10); }, "-42"},
                      NumberCase{"Zero", [] { return VrString(0, 10); }, "0"},
                      NumberCase{"MinInt32", [] { return VrString(INT32_MIN, 10); }, "-2147483648"},
                      NumberCase{"MaxUInt32", [] { return VrString(UINT32_MAX, 10); }, "4294967295"},
                      NumberCase{"MinInt64", [] { return VrString(static_cast<vrint64>(INT64_MIN), 10); },
                                 "-9223372036854775808"},
                      NumberCase{"MinusOne64Hex", [] { return VrString(static_cast<vrint64>(-1), 16); },
                                 "ffffffffffffffff"},
                      NumberCase{"MaxUInt64", [] { return VrString(static_cast<vruint64>(UINT64_MAX), 10); },
                                 "18446744073709551615"},
                      NumberCase{"Binary", [] { return VrString(5u, 2); }, "101"},
                      NumberCase{"BadRadixLoggedEmpty", [] { return VrString(5, 1); }, ""}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Buffer-level operations

TEST(VrStringBuffer, WriteDirectlyThenMeasure) {
    VrString s;
    char* p = s.getWritableBuffer(20);
    ASSERT_GE(s.getCapacity(), 20u);
    EXPECT_EQ(s.getCapacity(), 64u);  // (20 + 48) rounded down to 16
    // Six bytes, so the NUL is copied as well. releaseBuffer(npos) finds the length by looking for
    // it.
    memcpy(p, "hello", 6);
    s.releaseBuffer(npos);
    EXPECT_EQ(s.length(), 5u);
    EXPECT_STREQ(s.c_str(), "hello");

    VrString t("keep");
    p = t.getWritableBuffer(200);
    EXPECT_STREQ(p, "keep");  // text and length stay while the buffer grows
    EXPECT_EQ(t.length(), 4u);
    // releaseBuffer() with an explicit length does not place the terminator itself, so the caller
    // has to write the NUL at that index first.
    p[2] = '\0';
    t.releaseBuffer(2);
    EXPECT_STREQ(t.c_str(), "ke");
}

TEST(VrStringBuffer, BrokenReleasePreconditionThrows) {
    VrString s("abc");
    // Index 1 holds 'b'. Accepting it would leave a length that disagrees with the position of the
    // NUL.
    EXPECT_THROW(s.releaseBuffer(1), VrRequireException);                // not at a NUL
    EXPECT_THROW(s.releaseBuffer(s.getCapacity()), VrRequireException);  // not below the capacity
    // Index 3 is where the NUL of "abc" already stands, so both conditions hold.
    EXPECT_NO_THROW(s.releaseBuffer(3));
}

TEST(VrStringBuffer, ResizeTruncateChopErase) {
    VrString s("ab");
    EXPECT_EQ(s.resize(5, 'x').getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "abxxx");
    // Shrinking ignores the fill character and cuts the text.
    EXPECT_EQ(s.resize(1, 'x').getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "a");
    EXPECT_EQ(s.resize(30, '\0').getCode(), VrError::eNoError);  // reserves only
    EXPECT_EQ(s.length(), 1u);
    VrResult r = s.resize(npos, 'x');
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    // rfind with position 0 can match only at the start, so this checks a prefix. What follows the
    // colon is not compared.
    EXPECT_EQ(std::string(r.getMessage()).rfind("Negative length in , vrstring.cpp:", 0), 0u) << r.getMessage();

    VrString abc("abc");
    // A length beyond the text is accepted and changes nothing; truncate() never lengthens.
    EXPECT_EQ(abc.truncate(10).getCode(), VrError::eNoError);
    EXPECT_STREQ(abc.c_str(), "abc");
    abc.truncate(2);
    EXPECT_STREQ(abc.c_str(), "ab");
    VrString chop("abc");
    chop.chop(1);
    EXPECT_STREQ(chop.c_str(), "ab");
    // A count larger than the text empties the string instead of failing.
    chop.chop(10);
    EXPECT_STREQ(chop.c_str(), "");

    VrString empty;
    // The start index must be below the length, so an empty string has no valid index at all.
    r = empty.erase(0, 1);
    EXPECT_EQ(r.getCode(), VrError::eBadIndex);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Bounds check failed in , vrstring.cpp:", 0), 0u) << r.getMessage();
    VrString abcd("abcd");
    // The count, unlike the index, is clamped: 100 characters from index 2 means the rest of the
    // text.
    EXPECT_EQ(abcd.erase(2, 100).getCode(), VrError::eNoError);
    EXPECT_STREQ(abcd.c_str(), "ab");
    VrString mid("abcdef");
    mid.erase(1, 2);
    EXPECT_STREQ(mid.c_str(), "adef");
    // The text is now "adef", so index 4 equals its length. It is refused even though nothing
    // would be removed.
    EXPECT_EQ(mid.erase(4, 0).getCode(), VrError::eBadIndex);
}

// ---------------------------------------------------------------------------------------------
// Assignment and concatenation

TEST(VrStringAssign, NullAndCounts) {
    VrString s("x");
    // The = operator has no result to return and stores a visible placeholder for a null pointer.
    // assign(), tested below, reports an error for the same input.
    s = static_cast<const char*>(NULL);
    EXPECT_STREQ(s.c_str(), "(null)");
    EXPECT_EQ(s.assign("abcdef", 3).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.assign("zzz", 0).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "");
    VrResult r = s.assign(static_cast<const char*>(NULL));
    EXPECT_EQ(r.getCode(), VrError::eNullPointer);
    EXPECT_NE(std::string(r.getMessage()).find("Error returned at , vrstring.cpp:"), std::string::npos);
    s = "mid";
    // The count cuts the source to "dle", which completes "middle". The prepend that follows
    // passes npos and takes its source whole.
    EXPECT_EQ(s.append("dlexx", 3).getCode(), VrError::eNoError);
    EXPECT_EQ(s.prepend(">>", npos).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), ">>middle");
    EXPECT_EQ(s.append(static_cast<const char*>(NULL)).getCode(), VrError::eNullPointer);
    s += static_cast<const char*>(NULL);  // logged, unchanged
    EXPECT_STREQ(s.c_str(), ">>middle");
    VrString copy;
    copy = s;
    // Self-assignment must keep the text; emptying the target before reading the source would lose
    // it.
    copy = copy;
    EXPECT_STREQ(copy.c_str(), ">>middle");
    EXPECT_STREQ((VrString("a") + VrString("b") + "c").c_str(), "abc");
    EXPECT_STREQ(("x" + VrString("y")).c_str(), "xy");
}

// One row of the overlap table: the starting text, an operation whose source points into the
// string's own buffer, and the text it must produce.
struct OverlapCase {
    const char* name;
    const char* start;
    std::function<void(VrString&)> op;
    const char* expected;
};

class VrStringOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(VrStringOverlap, OwnBufferAsSource) {
    const OverlapCase& c = GetParam();
    VrString s(c.start);
    c.op(s);
    EXPECT_STREQ(s.c_str(), c.expected);
    // The length is compared too, because a wrong stored length can go unnoticed when the text
    // comparison stops at the first NUL.
    EXPECT_EQ(s.length(), strlen(c.expected));
}


// Each operation must behave as if its source had been copied first. ReplaceWithOwnText shows why:
// offset 4 of "abcdef" is "ef", but once the leading "a" is erased the same address reads "f".
// ReplaceAllSelfReplacement also shows that inserted text is not searched again, since "ab"
// becomes "aab" and stops there.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringOverlap,
    ::testing::Values(
        OverlapCase{"PlusEqualsSelf", "abc", [](VrString& s) { s += s; }, "abcabc"},
        OverlapCase{"PlusEqualsSelfGrowing", k40.c_str(), [](VrString& s) { s += s; },
                    k80.c_str()},
        OverlapCase{"AppendOwnTail", "abcdef", [](VrString& s) { s.append(s.c_str() + 3); }, "abcdefdef"},
        OverlapCase{"PrependOwnMiddle", "abcdef", [](VrString& s) { s.prepend(s.c_str() + 2, 2); }, "cdabcdef"},
        OverlapCase{"AssignOwnTail", "abcdef", [](VrString& s) { s.assign(s.c_str() + 2); }, "cdef"},
        OverlapCase{"AssignSelf", "abcdef", [](VrString& s) { s.assign(s); }, "abcdef"},
        OverlapCase{"PrependSelf", "ab", [](VrString& s) { s.prepend(s); }, "abab"},
        OverlapCase{"ReplaceWithOwnText", "abcdef", [](VrString& s) { s.replace(0, 1, s.c_str() + 4); },
                    "efbcdef"},
        OverlapCase{"ReplaceAllSelfPattern", "abab", [](VrString& s) { s.replaceAll(s, VrString("x")); }, "x"},
        OverlapCase{"ReplaceAllSelfReplacement", "ab", [](VrString& s) { s.replaceAll(VrString("b"), s); },
                    "aab"},
        OverlapCase{"RemoveOwnChars", "a-b-c--", [](VrString& s) { s.removeChars(s.c_str() + 5); }, "abc"},
        OverlapCase{"TrimOwnSet", "xxaxx", [](VrString& s) { s.trim(s.c_str() + 3); }, "a"},
        // 48 characters sit in a 96-byte buffer; doubling them needs a new one.
        OverlapCase{"PrependSelfGrowing", kAlpha48.c_str(), [](VrString& s) { s.prepend(s); },
                    kAlpha96.c_str()},
        OverlapCase{"InsertOwnMiddleGrowing", kAlpha48.c_str(),
                    [](VrString& s) {
                        // Inserts "uvwxyz" in front: 54 characters still fit the 96 bytes, so the
                        // source shifts while it is being inserted.
                        s.prepend(s.c_str() + 20, 6);
                        // Offset 6 skips the inserted letters, and the source is the original
                        // alphabet. The result has 102 characters and no longer fits 96 bytes, so
                        // the source lies in the buffer being replaced.
                        s.append(s.c_str() + 6, 48);
                    },
                    kInserted.c_str()}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(VrStringConvert, Latin1AndWide) {
    VrString s;
    // Latin-1 E9 is one byte but takes two in UTF-8, so the converted text can be longer than its
    // source.
    ASSERT_EQ(s.assignLatin1("\xE9").getCode(), VrError::eNoError);
    EXPECT_EQ(bytes(s), "\xC3\xA9");
    EXPECT_EQ(s.assignLatin1(NULL).getCode(), VrError::eNullPointer);

    // The two middle values are a surrogate pair for one character, U+1F600. The conversion must
    // join them into a single four-byte UTF-8 sequence instead of encoding each half.
    const wchar_t wide[] = {L'a', 0xD83D, 0xDE00, 0};
    ASSERT_EQ(s.assignWide(wide).getCode(), VrError::eNoError);
    EXPECT_EQ(bytes(s), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(s.assignWide(NULL).getCode(), VrError::eNullPointer);

    size_t count = 0;
    // A call without a buffer measures: it fails with eNoMemory but still sets the count, here
    // 'a', the two surrogates and the NUL.
    EXPECT_EQ(s.toWide(NULL, 0, &count).getCode(), VrError::eNoMemory);
    EXPECT_EQ(count, 4u);
    wchar_t out[4];
    ASSERT_EQ(s.toWide(out, 4, &count).getCode(), VrError::eNoError);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::wstring(out), std::wstring(wide));
    ASSERT_EQ(s.toWide(out, 3, &count).getCode(), VrError::eNoError);  // the pair does not fit beside the NUL
    // Three places would hold 'a', half a pair and the NUL. The pair is dropped whole, which
    // leaves 'a' and the NUL, and the call still succeeds.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(out), L"a");
    // With neither a buffer nor a count there is nowhere to put a result.
    EXPECT_EQ(s.toWide(NULL, 0, NULL).getCode(), VrError::eBadParameter);
}

// One row of the cutting table. The count includes the NUL when addNul is set, and a size of 0
// stands for a measuring call without a buffer.
struct CutCase {
    const char* name;
    const char* text;
    size_t size;
    bool addNul;
    VrResultCode code;
    size_t count;
    // A std::string with an explicit length in the table, because the expected bytes may include
    // the NUL.
    std::string written;
};

class VrStringTruncateToBuffer : public ::testing::TestWithParam<CutCase> {};

TEST_P(VrStringTruncateToBuffer, CutsAtCharacterBoundaries) {
    const CutCase& c = GetParam();
    VrString s(c.text);
    char buffer[32];
    // The marker makes a write at or beyond the given size visible. Sizes in the table must stay
    // below 32, as the check reads the byte at index size.
    memset(buffer, '#', sizeof(buffer));
    // An arbitrary start value, so that a call that forgets to set the count fails the comparison.
    size_t count = 12345;
    VrResult r = s.truncateToBuffer(c.size ? buffer : NULL, c.size, &count, c.addNul);
    EXPECT_EQ(r.getCode(), c.code);
    EXPECT_EQ(count, c.count);
    if (c.size) {
        EXPECT_EQ(std::string(buffer, c.count), c.written);
        EXPECT_EQ(buffer[c.size], '#');  // never past size
    }
}

// In CutBeforeTwoByte, 4 bytes minus the NUL leave 3 for text; "ab" fits but the two-byte
// character would be split, so the result is "ab" and the NUL, count 3. In CutEmoji the first
// character needs 4 bytes beside the NUL, so just the NUL is written.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringTruncateToBuffer,
    ::testing::Values(CutCase{"MeasureWithNul", "ab\xC3\xA9", 0, true, 2004, 5, ""},
                      CutCase{"MeasureWithoutNul", "ab\xC3\xA9", 0, false, 2004, 4, ""},
                      CutCase{"FitsWithNul", "ab\xC3\xA9", 5, true, 2000, 5, std::string("ab\xC3\xA9\0", 5)},
                      CutCase{"FitsWithoutNul", "ab\xC3\xA9", 4, false, 2000, 4, "ab\xC3\xA9"},
                      CutCase{"CutBeforeTwoByte", "ab\xC3\xA9", 4, true, 2000, 3, std::string("ab\0", 3)},
                      CutCase{"CutWithoutNulKeepsLastByteFree", "abc\xC3\xA9", 4, false, 2000, 3, "abc"},
                      CutCase{"CutEmoji", "\xF0\x9F\x98\x80x", 4, true, 2000, 1, std::string("\0", 1)},
                      CutCase{"SizeOne", "abc", 1, true, 2000, 1, std::string("\0", 1)}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(VrStringConvert, TruncateToBufferWithoutCount) {
    VrString s("abc");
    EXPECT_EQ(s.truncateToBuffer(NULL, 0, NULL, true).getCode(), VrError::eBadParameter);
}

TEST(VrStringCFString, RoundTrip) {
    CFStringRef cf = CFStringCreateWithCString(kCFAllocatorDefault, "h\xC3\xA9llo \xF0\x9F\x98\x80",
                                               kCFStringEncodingUTF8);
    ASSERT_NE(cf, nullptr);
    // The string makes its own UTF-8 copy; it is still used after cf has been released below.
    VrString s(cf);
    EXPECT_EQ(bytes(s), "h\xC3\xA9llo \xF0\x9F\x98\x80");
    // Bytes, not characters: six characters take 7 bytes because the accented one needs two, and
    // the last character adds 4.
    EXPECT_EQ(s.length(), 11u);

    VrString t("old text");
    ASSERT_EQ(t.assignCFString(cf).getCode(), VrError::eNoError);
    EXPECT_TRUE(t == s);
    CFRelease(cf);

    CFStringRef out = NULL;
    ASSERT_EQ(s.toCFString(&out).getCode(), VrError::eNoError);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(vrCFStringGetUTF8(out), s.c_str());
    EXPECT_EQ(CFStringGetLength(out), 8);  // UTF-16 units: six, then a surrogate pair
    // toCFString() hands the caller a reference to release, as createCFString() does below.
    CFRelease(out);

    CFStringRef created = s.createCFString();
    EXPECT_STREQ(vrCFStringGetUTF8(created), s.c_str());
    // Exactly one reference, which belongs to the caller; the string keeps none.
    EXPECT_EQ(CFGetRetainCount(created), 1);
    CFRelease(created);

    VrString empty;
    CFStringRef e = NULL;
    ASSERT_EQ(empty.toCFString(&e).getCode(), VrError::eNoError);
    // An empty string still produces a real CFString, not NULL, and comes back with length 0.
    VrString back(e);
    EXPECT_EQ(back.length(), 0u);
    CFRelease(e);
}

TEST(VrStringCFString, NullHandle) {
    VrString s(static_cast<CFStringRef>(NULL));  // logged
    EXPECT_EQ(s.length(), 0u);
    // The same null handle gives an error code here, while the constructor above can only log it.
    EXPECT_EQ(s.assignCFString(NULL).getCode(), VrError::eNullPointer);
}

TEST(VrStringCFString, CreationFailure) {
    auto target = std::make_shared<CaptureTarget>();
    vrLogSetTarget(target, 0);
    VrString bad("ok\xFF");  // not UTF-8: the platform string refuses it
    // A value that is neither NULL nor a real object, so the check below can tell an untouched
    // output from one set to NULL. It is compared and never dereferenced.
    CFStringRef out = reinterpret_cast<CFStringRef>(0x1);
    VrResult r = bad.toCFString(&out);
    EXPECT_EQ(r.getCode(), VrError::eSomeError);
    EXPECT_NE(std::string(r.getMessage()).find("CFStringCreateWithCString failed at , vrstring.cpp:"),
              std::string::npos)
        << r.getMessage();
    EXPECT_EQ(out, reinterpret_cast<CFStringRef>(0x1));  // untouched

    // Returns the object directly and so has no error code to give. It falls back to the shared
    // empty string and logs the failure, which lets callers use and release the result without a
    // null check.
    CFStringRef fallback = bad.createCFString();
    EXPECT_EQ(fallback, vrCFStringEmpty());
    CFRelease(fallback);  // the constant survives a release
    EXPECT_EQ(CFStringGetLength(vrCFStringEmpty()), 0);
    EXPECT_TRUE(target->contains("Failed to create CFString from VrString, returning empty CFString"));
    vrLogRemoveTarget();
}

}  // namespace
