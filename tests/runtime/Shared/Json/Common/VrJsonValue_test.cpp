/*
 * Pins down the JSON value handle and the engine value beneath it through their result codes,
 * messages and side effects. Helpers turn a value into text, either by walking it with a recording
 * handler or by serializing it, so that a whole tree is compared with one string. The tests go
 * through construction, sharing, copying and reading, then through failures caused by wrong types,
 * bad keys and handles with nothing behind them. Much rests on one distinction: values that share
 * data show each other's changes, while a copy has its own list of members or elements but still
 * shares what that list holds.
 */
#include <gtest/gtest.h>

#include <string>
#include "JsonValue.h"
#include "VrAsciiString.h"
#include "VrJsonSerializer.h"
#include "VrJsonValue.h"
#include "VrString.h"
#include "VrUTF8String.h"

using foundation::json::IJsonContentHandler;
using foundation::json::JsonNumber;
using foundation::json::JsonValue;

namespace {

// Records a walk as one line of tokens.
class Recorder : public IJsonContentHandler {
public:
    // Tokens end with a space, the last one included, so expected strings end with a space as
    // well: an empty object gives "{ } ".
    std::string out;
    void startArray() override { out += "[ "; }
    void endArray() override { out += "] "; }
    void startObject() override { out += "{ "; }
    void endObject() override { out += "} "; }
    void key(const std::string& name) override { out += "key:" + name + " "; }
    void null() override { out += "null "; }
    void boolean(bool v) override { out += v ? "true " : "false "; }
    // The prefix keeps the kind of number in the text. A value of -1 reported here gives "i32:-1
    // ", and the same value sent to int64 would give "i64:-1 ", so a walk that picks the wrong
    // callback fails the comparison.
    void int32(vrint32 v) override { out += "i32:" + std::to_string(v) + " "; }
    void uint32(vruint32 v) override { out += "u32:" + std::to_string(v) + " "; }
    void int64(vrint64 v) override { out += "i64:" + std::to_string(v) + " "; }
    void uint64(vruint64 v) override { out += "u64:" + std::to_string(v) + " "; }
    // std::to_string prints six decimals, so 0.5 is recorded as "real:0.500000 ".
    void real(double v) override { out += "real:" + std::to_string(v) + " "; }
    void string(const std::string& s) override { out += "str:" + s + " "; }
};

// An empty handle gives an empty string, because there is nothing to walk, whereas a handle
// holding JSON null gives "null ".
std::string walk(const VrJsonValue& v) {
    Recorder r;
    if (v.getImpl()) v.getImpl()->accept(r);
    return r.out;
}

// A failed serialization is recorded as a test failure, but the function still returns what s
// holds, so the caller's own comparison runs too.
std::string text(const VrJsonValue& v) {
    VrString s;
    VrResult r = VrJsonSerializer::serialize(v, s);
    EXPECT_EQ(r.getCode(), VrError::eNoError) << r.getMessage();
    return s.c_str();
}

// For values known to be strings. The result is built from c_str(), so it ends at the first zero
// byte.
std::string stringOf(const VrJsonValue& v) {
    VrString s;
    VrResult r = v.getString(s);
    EXPECT_EQ(r.getCode(), VrError::eNoError) << r.getMessage();
    return s.c_str();
}

// The null pointer has its type spelled out to pick the constructor that takes an engine value.
// The handle then has nothing behind it, unlike VrJsonValue(), which holds a JSON null and passes
// checkImpl.
VrJsonValue emptyHandle() {
    return VrJsonValue(std::shared_ptr<JsonValue>());
}

// The message with each line number after ".cpp:" written as "#".
std::string withoutLineNumbers(const char* message) {
    // Lets a message be compared whole while lines in the implementation move: "x.cpp:120."
    // becomes "x.cpp:#.".
    std::string out;
    for (const char* p = message; *p; ++p) {
        out.push_back(*p);
        // The last five characters copied are tested, so the match happens right after the colon.
        // The inner loop stops on the last digit, and the outer ++p then steps past it.
        if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".cpp:") == 0) {
            while (p[1] >= '0' && p[1] <= '9') ++p;
            out.push_back('#');
        }
    }
    return out;
}

// The count given to compare is cut to the length of text, so a text shorter than the prefix gives
// false and does not throw.
bool startsWith(const char* text, const std::string& prefix) {
    return std::string(text).compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST(VrJsonValue, ConstructorsMakeTheirTypes) {
    EXPECT_EQ(walk(VrJsonValue()), "null ");
    EXPECT_EQ(walk(VrJsonValue(VrJsonValue::kEmptyObject)), "{ } ");
    // C3 A9 is one accented letter in UTF-8, and both bytes must come through unchanged.
    EXPECT_EQ(walk(VrJsonValue(VrString("h\xC3\xA9llo"))), "str:h\xC3\xA9llo ");
    // A narrow string's bytes are taken as they are, even when they are not UTF-8.
    VrAsciiString latin1("caf\xE9", 4);
    VrJsonValue fromAscii(latin1);
    std::string held;
    // The engine's string is read directly, so the comparison sees the stored bytes and not a
    // VrString made from them. A lone E9 is no complete UTF-8 character.
    ASSERT_EQ(fromAscii.getImpl()->getString(held), VrError::eNoError);
    EXPECT_EQ(held, "caf\xE9");
}

// Every success answers 2000 itself, not a default result that merely is no failure.
TEST(VrJsonValue, SuccessAnswersNoError) {
    VrJsonValue obj(VrJsonValue::kEmptyObject);
    VrJsonValue child(VrString("c"));
    VrJsonValue out;
    VrString s;
    EXPECT_EQ(obj.checkImpl().getCode(), VrError::eNoError);
    EXPECT_EQ(obj.setMember("k", "v").getCode(), VrError::eNoError);
    // The member is given as a value here and as text on the call before, so both overloads are
    // covered.
    EXPECT_EQ(obj.setMember("c", child).getCode(), VrError::eNoError);
    EXPECT_EQ(obj.getMember("k", out).getCode(), VrError::eNoError);
    EXPECT_EQ(out.getString(s).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "v");
}

// Setting a member on a non-object succeeds and drops the old content, here "text". Reading a
// member is stricter and refuses such a value with eBadFormat.
TEST(VrJsonValue, SetMemberTurnsAStringIntoAnObject) {
    VrJsonValue v(VrString("text"));
    ASSERT_EQ(v.setMember("a", "1").getCode(), VrError::eNoError);
    EXPECT_EQ(text(v), "{\"a\":\"1\"}");
}

// A repeated key replaces the member, so the serialized object has "k" once.
TEST(VrJsonValue, SettingAKeyTwiceKeepsTheSecondValue) {
    VrJsonValue v(VrJsonValue::kEmptyObject);
    ASSERT_EQ(v.setMember("k", "first").getCode(), VrError::eNoError);
    ASSERT_EQ(v.setMember("k", "second").getCode(), VrError::eNoError);
    EXPECT_EQ(text(v), "{\"k\":\"second\"}");
}

// After getMember the output handle and the parent reach the same data. A member set through inner
// therefore appears in root without being stored back.
TEST(VrJsonValue, GetMemberSharesTheMember) {
    VrJsonValue root(VrJsonValue::kEmptyObject);
    ASSERT_EQ(root.setMember("inner", VrJsonValue(VrJsonValue::kEmptyObject)).getCode(), VrError::eNoError);
    VrJsonValue inner;
    ASSERT_EQ(root.getMember("inner", inner).getCode(), VrError::eNoError);
    ASSERT_EQ(inner.setMember("x", "1").getCode(), VrError::eNoError);
    EXPECT_EQ(text(root), "{\"inner\":{\"x\":\"1\"}}");
}

// The sharing also holds in the other direction: child stays connected after it was stored, so a
// later change to it shows in root.
TEST(VrJsonValue, SetMemberSharesTheGivenValue) {
    VrJsonValue child(VrJsonValue::kEmptyObject);
    VrJsonValue root(VrJsonValue::kEmptyObject);
    ASSERT_EQ(root.setMember("c", child).getCode(), VrError::eNoError);
    ASSERT_EQ(child.setMember("later", "yes").getCode(), VrError::eNoError);
    EXPECT_EQ(text(root), "{\"c\":{\"later\":\"yes\"}}");
}

TEST(VrJsonValue, CopyIsOneLevelDeep) {
    VrJsonValue source(VrJsonValue::kEmptyObject);
    ASSERT_EQ(source.setMember("nested", VrJsonValue(VrJsonValue::kEmptyObject)).getCode(), VrError::eNoError);

    VrJsonValue copy(source);
    // Adding a member touches only the copy's own list, which is why source is still printed
    // without "added".
    ASSERT_EQ(copy.setMember("added", "x").getCode(), VrError::eNoError);
    EXPECT_EQ(text(source), "{\"nested\":{}}");
    // Members are written in key order and not in the order they were set, so "added" comes before
    // "nested".
    EXPECT_EQ(text(copy), "{\"added\":\"x\",\"nested\":{}}");

    // The nested object is one value reached through both.
    VrJsonValue nested;
    ASSERT_EQ(copy.getMember("nested", nested).getCode(), VrError::eNoError);
    // The change goes in through the copy and is looked for in source, which proves that the copy
    // took over the nested object without duplicating it.
    ASSERT_EQ(nested.setMember("deep", "y").getCode(), VrError::eNoError);
    EXPECT_EQ(text(source), "{\"nested\":{\"deep\":\"y\"}}");

    // Assignment copies the same way.
    VrJsonValue assigned;
    assigned = source;
    ASSERT_EQ(assigned.setMember("other", "z").getCode(), VrError::eNoError);
    EXPECT_EQ(text(source), "{\"nested\":{\"deep\":\"y\"}}");
    // Self-assignment must keep the members. An assignment that emptied its target before reading
    // the source would lose them here.
    assigned = assigned;
    EXPECT_EQ(text(assigned), "{\"nested\":{\"deep\":\"y\"},\"other\":\"z\"}");
}

// The engine's arrays follow the same rule as objects: the list of elements is copied, the
// elements are shared.
TEST(VrJsonValue, ArrayCopyIsOneLevelDeep) {
    JsonValue source{JsonValue::ArrayTag()};
    JsonValue element{JsonValue::ObjectTag()};
    ASSERT_EQ(source.append(element), VrError::eNoError);

    JsonValue copy(source);
    ASSERT_EQ(copy.append(JsonValue(true)), VrError::eNoError);
    size_t n = 0;
    ASSERT_EQ(source.getSize(n), VrError::eNoError);
    // The append to the copy left the source at one element, while the copy has two.
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(copy.getSize(n), VrError::eNoError);
    EXPECT_EQ(n, 2u);

    JsonValue shared;
    ASSERT_EQ(copy.getElement(0, shared), VrError::eNoError);
    // Element 0 is the object that both arrays hold, so the member set here through the copy is
    // found again in source.
    ASSERT_EQ(shared.setMember("k", JsonValue(1)), VrError::eNoError);
    // This makes one more one-level copy, which still reaches the same element object and
    // therefore shows "k".
    VrJsonValue view(std::make_shared<JsonValue>(source));
    EXPECT_EQ(text(view), "[{\"k\":1}]");
}

TEST(VrJsonValue, GetString) {
    EXPECT_EQ(stringOf(VrJsonValue(VrString("abc"))), "abc");

    // A zero byte ends the text handed out.
    VrJsonValue withZero(std::make_shared<JsonValue>(std::string("ab\0cd", 5)));
    // The value holds all five bytes, because its length was given explicitly. Only the two before
    // the zero byte come out as C text.
    EXPECT_EQ(stringOf(withZero), "ab");

    VrJsonValue number(std::make_shared<JsonValue>(vruint32(5)));
    // The output is filled beforehand to show that a refused read leaves it as it was.
    VrString out("unchanged");
    VrResult r = number.getString(out);
    EXPECT_EQ(r.getCode(), VrError::eBadFormat);
    EXPECT_STREQ(out.c_str(), "unchanged");
}

TEST(VrJsonValue, MemberFailures) {
    VrJsonValue obj(VrJsonValue::kEmptyObject);
    ASSERT_EQ(obj.setMember("present", "1").getCode(), VrError::eNoError);
    // The same output goes through all the failing calls, so a single one that wrote to it would
    // show in the check that follows.
    VrJsonValue out(VrString("untouched"));

    struct Case {
        const char* name;
        VrJsonValue target;
        const char* key;
        VrResultCode code;
    };
    // A missing key is eNotFound only when the target is an object. The last two targets are
    // refused for their type before the key matters, and JSON null counts as a wrong type, not as
    // an empty object.
    Case cases[] = {
        {"missing", obj, "absent", VrError::eNotFound},
        {"empty key", obj, "", VrError::eBadParameter},
        {"not an object", VrJsonValue(VrString("s")), "present", VrError::eBadFormat},
        {"null value", VrJsonValue(), "present", VrError::eBadFormat},
    };
    for (Case& c : cases) {
        VrResult r = c.target.getMember(c.key, out);
        EXPECT_EQ(r.getCode(), c.code) << c.name << ": " << r.getMessage();
        EXPECT_EQ(stringOf(out), "untouched") << c.name;
    }

    VrResult r = obj.getMember(NULL, out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    // With GCC and Clang NULL expands to __null, and the check prints its condition after that
    // expansion. Only the beginning is compared, because a line number follows.
    EXPECT_TRUE(startsWith(r.getMessage(), "Parameter check \"key != __null\" failed at , vrjsonvalue.cpp:"))
        << r.getMessage();
}

// A successful setMember would turn this string into an object. The refusals must therefore come
// before that conversion, or "keep" would be gone after a failed call.
TEST(VrJsonValue, SetMemberFailuresLeaveTheValueAlone) {
    VrJsonValue v(VrString("keep"));
    VrResult r = v.setMember("", "x");
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_EQ(stringOf(v), "keep");

    r = v.setMember(NULL, "x");
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_TRUE(startsWith(r.getMessage(), "Parameter check \"key != __null\" failed at ")) << r.getMessage();

    // The cast gives the argument a pointer type, so the overload for text is chosen and its own
    // null check is reached.
    r = v.setMember("k", static_cast<const char*>(NULL));
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_TRUE(startsWith(r.getMessage(), "Parameter check \"value != __null\" failed at ")) << r.getMessage();

    // Here the given value is the empty handle and the target is fine, yet the answer is eBadState
    // and not eBadParameter.
    r = v.setMember("k", emptyHandle());
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_EQ(stringOf(v), "keep");
}

TEST(VrJsonValue, EmptyHandleAnswersBadState) {
    VrJsonValue empty = emptyHandle();
    VrResult r = empty.checkImpl();
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    EXPECT_TRUE(startsWith(r.getMessage(), "Parameter check \"_impl.get() != __null\" failed at , vrjsonvalue.cpp:"))
        << r.getMessage();

    VrString s;
    EXPECT_EQ(empty.getString(s).getCode(), VrError::eBadState);
    VrJsonValue out;
    EXPECT_EQ(empty.getMember("a", out).getCode(), VrError::eBadState);
    // Even setMember, which converts other values into objects, refuses here, because the handle
    // has no engine value to convert.
    EXPECT_EQ(empty.setMember("a", "b").getCode(), VrError::eBadState);

    // Copies of an empty handle are empty handles.
    VrJsonValue copy(empty);
    EXPECT_EQ(copy.checkImpl().getCode(), VrError::eBadState);
    VrJsonValue assigned;
    // The target held a JSON null before. Assignment takes over the emptiness as well and does not
    // leave the old value in place.
    assigned = empty;
    EXPECT_EQ(assigned.checkImpl().getCode(), VrError::eBadState);
}

TEST(VrJsonValue, WalkGivesMembersInByteOrder) {
    VrJsonValue v(VrJsonValue::kEmptyObject);
    // The keys go in unsorted and come out by byte value: B (42), a (61), ab after its own prefix
    // a, z (7A), then C3. Bytes have to be compared as unsigned, since C3 taken as a signed char
    // is negative and would come first.
    for (const char* key : {"ab", "\xC3\xA9", "a", "B", "z"})
        ASSERT_EQ(v.setMember(key, "v").getCode(), VrError::eNoError);
    EXPECT_EQ(walk(v), "{ key:B str:v key:a str:v key:ab str:v key:z str:v key:\xC3\xA9 str:v } ");
}

TEST(VrJsonValue, WalkReportsEveryKindOnce) {
    JsonValue array{JsonValue::ArrayTag()};
    ASSERT_EQ(array.append(JsonValue()), VrError::eNoError);
    ASSERT_EQ(array.append(JsonValue(false)), VrError::eNoError);
    // The casts choose the constructor, and with it the callback that the walk later uses.
    ASSERT_EQ(array.append(JsonValue(vrint32(-1))), VrError::eNoError);
    ASSERT_EQ(array.append(JsonValue(vruint32(2))), VrError::eNoError);
    ASSERT_EQ(array.append(JsonValue(vrint64(-3))), VrError::eNoError);
    ASSERT_EQ(array.append(JsonValue(vruint64(4))), VrError::eNoError);
    ASSERT_EQ(array.append(JsonValue(0.5)), VrError::eNoError);
    // A pointer also converts to bool, so the expected "str:s" shows that a literal is held as a
    // string.
    ASSERT_EQ(array.append(JsonValue("s")), VrError::eNoError);
    // The inner array is empty and comes last, so its brackets close directly before the outer
    // one: "[ ] ] ".
    ASSERT_EQ(array.append(JsonValue(JsonValue::ArrayTag())), VrError::eNoError);
    Recorder r;
    array.accept(r);
    EXPECT_EQ(r.out, "[ null false i32:-1 u32:2 i64:-3 u64:4 real:0.500000 str:s [ ] ] ");
}

TEST(VrJsonValue, EngineTypeChecks) {
    JsonValue str("s");
    JsonNumber n(vrint32(0));
    bool b = false;
    std::string s;
    JsonValue out;
    EXPECT_EQ(str.getNumber(n), VrError::eBadFormat);
    EXPECT_EQ(str.getBool(b), VrError::eBadFormat);
    // Unlike setMember on the handle, append does not convert the value it is called on.
    EXPECT_EQ(str.append(JsonValue()), VrError::eBadFormat);
    EXPECT_EQ(str.getMember("a", out), VrError::eBadFormat);
    EXPECT_EQ(JsonValue(vrint32(1)).getString(s), VrError::eBadFormat);

    // This value has no data at all, which differs from JSON null: operations answer eBadState
    // where a wrong type answers eBadFormat.
    JsonValue none{std::shared_ptr<foundation::json::JsonValueData>()};
    EXPECT_EQ(none.getString(s), VrError::eBadState);
    EXPECT_EQ(none.append(JsonValue()), VrError::eBadState);
    EXPECT_EQ(none.getMember("a", out), VrError::eBadState);
    Recorder r;
    // A value without data reports nothing to the handler, not even null().
    none.accept(r);
    EXPECT_EQ(r.out, "");
    // asObject gives a value without data an object to hold members.
    std::shared_ptr<foundation::json::JsonObject> members;
    EXPECT_EQ(none.asObject(members), VrError::eNoError);
    ASSERT_TRUE(members);
    EXPECT_EQ(none.getType(), foundation::json::eJsonObject);
}

TEST(VrJsonValue, AsObjectChangesSharedDataInPlace) {
    JsonValue a("text");
    JsonValue b(a.getData());  // shares the data
    std::shared_ptr<foundation::json::JsonObject> members;
    // The conversion has to change the data that a and b both point to. If a were merely pointed
    // at new data, b would still be a string.
    ASSERT_EQ(a.asObject(members), VrError::eNoError);
    EXPECT_EQ(b.getType(), foundation::json::eJsonObject);
}

TEST(VrJsonValue, FailureTextsAndCodes) {
    // Engine codes come back as new results with "Error returned"; a failed check of the handle is
    // passed upward with that line added.
    const std::string returned = "Error returned at , vrjsonvalue.cpp:#";
    const std::string emptyCheck = "Parameter check \"_impl.get() != __null\" failed at , vrjsonvalue.cpp:#.";
    VrJsonValue obj(VrJsonValue::kEmptyObject);
    VrJsonValue number(std::make_shared<JsonValue>(vruint32(5)));
    VrJsonValue empty = emptyHandle();
    VrJsonValue out;
    VrString s;
    // The result is stored by value, so its message can be checked after all the calls are done.
    struct Case {
        const char* name;
        VrResult result;
        VrResultCode code;
        std::string message;
    };
    // The calls run while the table is filled. The outputs out and s are only places to write to
    // and are not examined. A failed handle check has two lines, the check first and the passing
    // on below it, while an engine code has just one.
    const Case cases[] = {
        {"string of a number", number.getString(s), VrError::eBadFormat, returned},
        {"member of a number", number.getMember("a", out), VrError::eBadFormat, returned},
        {"absent member", obj.getMember("a", out), VrError::eNotFound, returned},
        {"empty key", obj.getMember("", out), VrError::eBadParameter, returned},
        {"string of an empty handle", empty.getString(s), VrError::eBadState, emptyCheck + "\n\t" + returned},
        {"member of an empty handle", empty.getMember("a", out), VrError::eBadState, emptyCheck + "\n\t" + returned},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.getCode(), c.code) << c.name;
        EXPECT_EQ(withoutLineNumbers(c.result.getMessage()), c.message) << c.name;
    }
}
