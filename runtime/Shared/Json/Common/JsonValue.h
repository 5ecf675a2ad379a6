#pragma once
// The JSON engine's value model: a type tag and a type-erased content per value. Arrays and
// objects hold shared references to their elements, so a copy is one level deep.
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <boost/any.hpp>
#include "VrResult.h"

namespace foundation {
namespace json {

// Deepest nesting of arrays and objects that the parser accepts and the writer walks; deeper
// input would otherwise exhaust the stack.
const vrint32 kMaxJsonDepth = 512;

enum JsonType : vrint32 {
    eJsonNull = 0,
    eJsonBool = 1,
    eJsonNumber = 2,
    eJsonString = 3,
    eJsonArray = 4,
    eJsonObject = 5
};

struct JsonNull {};

// A number keeps the kind it was made with; nothing converts between kinds.
class JsonNumber {
public:
    enum Kind : vrint32 { eInt32 = 0, eUInt32 = 1, eInt64 = 2, eUInt64 = 3, eDouble = 4 };

    explicit JsonNumber(vrint32 v) : _kind(eInt32) { _value.i32 = v; }
    explicit JsonNumber(vruint32 v) : _kind(eUInt32) { _value.u32 = v; }
    explicit JsonNumber(vrint64 v) : _kind(eInt64) { _value.i64 = v; }
    explicit JsonNumber(vruint64 v) : _kind(eUInt64) { _value.u64 = v; }
    explicit JsonNumber(double v) : _kind(eDouble) { _value.d = v; }

    vrint32 getKind() const { return _kind; }
    vrint32 getInt32() const { return _value.i32; }
    vruint32 getUInt32() const { return _value.u32; }
    vrint64 getInt64() const { return _value.i64; }
    vruint64 getUInt64() const { return _value.u64; }
    double getDouble() const { return _value.d; }

private:
    vrint32 _kind;
    union {
        vrint32 i32;
        vruint32 u32;
        vrint64 i64;
        vruint64 u64;
        double d;
    } _value;
};

class JsonValueData;
typedef std::vector<std::shared_ptr<JsonValueData>> JsonArray;
// std::string compares as unsigned bytes, so members stay in byte order of their keys.
typedef std::map<std::string, std::shared_ptr<JsonValueData>> JsonObject;

// What a walk over a value drives; the formatter is the one implementation.
class IJsonContentHandler {
public:
    virtual ~IJsonContentHandler() {}
    virtual void startArray() = 0;
    virtual void endArray() = 0;
    virtual void startObject() = 0;
    virtual void endObject() = 0;
    virtual void key(const std::string& name) = 0;
    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void int32(vrint32 value) = 0;
    virtual void uint32(vruint32 value) = 0;
    virtual void int64(vrint64 value) = 0;
    virtual void uint64(vruint64 value) = 0;
    virtual void real(double value) = 0;
    virtual void string(const std::string& text) = 0;
};

class JsonValueData {
public:
    JsonValueData();  // null
    JsonValueData(vrint32 type, const boost::any& content);
    // One level deep: containers get new element lists holding the same element references.
    JsonValueData(const JsonValueData& other);
    JsonValueData& operator=(const JsonValueData& other);

    void swap(JsonValueData& other);
    vrint32 getType() const { return _type; }

    // Typed access to the content; NULL when the tag or the held type does not match.
    const bool* getBool() const;
    const JsonNumber* getNumber() const;
    const std::string* getString() const;
    std::shared_ptr<JsonArray> getArray() const;
    std::shared_ptr<JsonObject> getObject() const;

    // Turns this data into an empty object in place, so every value sharing it sees the change.
    void makeEmptyObject();

    void accept(IJsonContentHandler& handler) const;
    // The walk with a bound on nesting: false, after a partial walk, when it goes deeper.
    bool accept(IJsonContentHandler& handler, vrint32 maxDepth) const;

private:
    bool walk(IJsonContentHandler& handler, vrint32 depth, vrint32 maxDepth) const;

    vrint32 _type;
    boost::any _content;
};

class JsonValue {
public:
    struct ArrayTag {};
    struct ObjectTag {};

    JsonValue();  // null
    explicit JsonValue(ArrayTag);
    explicit JsonValue(ObjectTag);
    explicit JsonValue(bool value);
    explicit JsonValue(vrint32 value);
    explicit JsonValue(vruint32 value);
    explicit JsonValue(vrint64 value);
    explicit JsonValue(vruint64 value);
    explicit JsonValue(double value);
    explicit JsonValue(const std::string& text);
    explicit JsonValue(const char* text);  // NULL gives the empty string
    // Shares the given data.
    explicit JsonValue(const std::shared_ptr<JsonValueData>& data);
    // New data copied from the other's (one level deep).
    JsonValue(const JsonValue& other);
    JsonValue& operator=(const JsonValue& other);

    void swap(JsonValue& other);

    // The type tag; null for a value without data.
    vrint32 getType() const;
    const std::shared_ptr<JsonValueData>& getData() const { return _data; }

    VrResultCode getString(std::string& out) const;
    VrResultCode getBool(bool& out) const;
    VrResultCode getNumber(JsonNumber& out) const;
    // Elements of an array; 2017 for other types.
    VrResultCode getSize(size_t& out) const;
    VrResultCode getElement(size_t index, JsonValue& out) const;
    VrResultCode append(const JsonValue& value);
    VrResultCode getMember(const std::string& key, JsonValue& out) const;
    VrResultCode setMember(const std::string& key, const JsonValue& value);
    VrResultCode asObject(std::shared_ptr<JsonObject>& out);
    void accept(IJsonContentHandler& handler) const;

private:
    std::shared_ptr<JsonValueData> _data;
};

}  // namespace json
}  // namespace foundation
