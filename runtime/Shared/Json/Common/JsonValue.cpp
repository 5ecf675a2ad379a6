/*
 * Implements the tree behind JSON values in two layers. JsonValueData pairs a type tag with
 * type-erased content, and JsonValue is a handle on shared data that turns mismatches into result
 * codes. Copying a handle makes new data, whereas getElement, getMember, append and setMember pass
 * the data pointer itself, so a nested value can be changed through several handles. Readers go
 * through the typed getters, which check both tag and held type; output goes through walk, which
 * recurses over the tree and drives a content handler in document order.
 */
#include "JsonValue.h"

namespace foundation {
namespace json {

// ---- JsonValueData ----

JsonValueData::JsonValueData() : _type(eJsonNull), _content(JsonNull()) {}

// The caller must pair the tag with the exact type the getters cast to: bool, JsonNumber,
// std::string, or a shared pointer to JsonArray or JsonObject. Nothing is checked here, and a
// mismatched pair makes the getters answer NULL.
JsonValueData::JsonValueData(vrint32 type, const boost::any& content) : _type(type), _content(content) {}

// The held type picks the branch, not the tag, and a null container pointer becomes an empty
// container. Example: append to a copy of [1,[2]] and the source still has two elements; append to
// the inner array and both show it.
JsonValueData::JsonValueData(const JsonValueData& other) : _type(other._type) {
    // Copying the any would copy the container's shared pointer and share the container itself;
    // the copy gets its own container holding the same element references instead.
    if (const std::shared_ptr<JsonArray>* arr = boost::any_cast<std::shared_ptr<JsonArray>>(&other._content)) {
        _content = std::make_shared<JsonArray>(*arr ? **arr : JsonArray());
    } else if (const std::shared_ptr<JsonObject>* obj =
                   boost::any_cast<std::shared_ptr<JsonObject>>(&other._content)) {
        _content = std::make_shared<JsonObject>(*obj ? **obj : JsonObject());
    } else {
        _content = other._content;
    }
}

JsonValueData& JsonValueData::operator=(const JsonValueData& other) {
    if (this != &other) {
        // The copy is complete before the old content goes, so a throwing allocation leaves this
        // value as it was, and other may even be nested inside the content being replaced.
        JsonValueData copy(other);
        swap(copy);
    }
    return *this;
}

void JsonValueData::swap(JsonValueData& other) {
    std::swap(_type, other._type);
    _content.swap(other._content);
}

const bool* JsonValueData::getBool() const {
    // The pointer form of any_cast answers NULL on a type mismatch instead of throwing. The result
    // points into _content and is valid only until that content is replaced.
    return _type == eJsonBool ? boost::any_cast<bool>(&_content) : NULL;
}

const JsonNumber* JsonValueData::getNumber() const {
    return _type == eJsonNumber ? boost::any_cast<JsonNumber>(&_content) : NULL;
}

const std::string* JsonValueData::getString() const {
    return _type == eJsonString ? boost::any_cast<std::string>(&_content) : NULL;
}

// The result shares the container with this value, so writing through it changes the value even
// though the method is const; JsonValue::append depends on that.
std::shared_ptr<JsonArray> JsonValueData::getArray() const {
    if (_type != eJsonArray) return std::shared_ptr<JsonArray>();
    const std::shared_ptr<JsonArray>* p = boost::any_cast<std::shared_ptr<JsonArray>>(&_content);
    return p ? *p : std::shared_ptr<JsonArray>();
}

std::shared_ptr<JsonObject> JsonValueData::getObject() const {
    if (_type != eJsonObject) return std::shared_ptr<JsonObject>();
    const std::shared_ptr<JsonObject>* p = boost::any_cast<std::shared_ptr<JsonObject>>(&_content);
    return p ? *p : std::shared_ptr<JsonObject>();
}

void JsonValueData::makeEmptyObject() {
    _type = eJsonObject;
    // The old content is replaced, not cleared: whoever still holds a pointer to the former
    // container keeps it intact.
    _content = std::make_shared<JsonObject>();
}

void JsonValueData::accept(IJsonContentHandler& handler) const {
    // The result can be dropped because walk answers false only for a bound of zero or more.
    walk(handler, 0, -1);
}

bool JsonValueData::accept(IJsonContentHandler& handler, vrint32 maxDepth) const {
    return walk(handler, 0, maxDepth);
}

// depth counts the arrays and objects already open around this value; a negative maxDepth
// means no bound.
bool JsonValueData::walk(IJsonContentHandler& handler, vrint32 depth, vrint32 maxDepth) const {
    switch (_type) {
    case eJsonNull:
        handler.null();
        return true;
    case eJsonBool:
        if (const bool* b = getBool()) handler.boolean(*b);
        return true;
    case eJsonNumber:
        if (const JsonNumber* n = getNumber()) {
            // The kind names the union member that the constructor wrote, so exactly that member
            // is read; the default branch serves eDouble.
            switch (n->getKind()) {
            case JsonNumber::eInt32: handler.int32(n->getInt32()); break;
            case JsonNumber::eUInt32: handler.uint32(n->getUInt32()); break;
            case JsonNumber::eInt64: handler.int64(n->getInt64()); break;
            case JsonNumber::eUInt64: handler.uint64(n->getUInt64()); break;
            default: handler.real(n->getDouble()); break;
            }
        }
        return true;
    case eJsonString:
        if (const std::string* s = getString()) handler.string(*s);
        return true;
    case eJsonArray: {
        // Scalars never reach this test. With maxDepth 2, [[1]] passes (depths 0 and 1), but the
        // third array of [[[1]]] arrives at depth 2 and is refused. The handler has then seen two
        // startArray calls without an endArray, so its output must be discarded.
        if (maxDepth >= 0 && depth >= maxDepth) return false;
        // Borrowed, not copied: the walked value must not change during the walk.
        const std::shared_ptr<JsonArray>* held = boost::any_cast<std::shared_ptr<JsonArray>>(&_content);
        const JsonArray* arr = held ? held->get() : NULL;
        handler.startArray();
        if (arr) {
            for (const std::shared_ptr<JsonValueData>& element : *arr) {
                // A missing element pointer is reported as a JSON null, which keeps the positions
                // of the later elements.
                if (!element) {
                    handler.null();
                } else if (!element->walk(handler, depth + 1, maxDepth)) {
                    return false;
                }
            }
        }
        handler.endArray();
        return true;
    }
    case eJsonObject: {
        if (maxDepth >= 0 && depth >= maxDepth) return false;
        const std::shared_ptr<JsonObject>* held = boost::any_cast<std::shared_ptr<JsonObject>>(&_content);
        const JsonObject* obj = held ? held->get() : NULL;
        handler.startObject();
        if (obj) {
            // The map iterates in key order, so members come out sorted rather than in insertion
            // order.
            for (const JsonObject::value_type& member : *obj) {
                handler.key(member.first);
                if (!member.second) {
                    handler.null();
                } else if (!member.second->walk(handler, depth + 1, maxDepth)) {
                    return false;
                }
            }
        }
        handler.endObject();
        return true;
    }
    default:
        return true;
    }
}

// ---- JsonValue ----

JsonValue::JsonValue() : _data(std::make_shared<JsonValueData>()) {}

JsonValue::JsonValue(ArrayTag)
    : _data(std::make_shared<JsonValueData>(eJsonArray, std::make_shared<JsonArray>())) {}

JsonValue::JsonValue(ObjectTag)
    : _data(std::make_shared<JsonValueData>(eJsonObject, std::make_shared<JsonObject>())) {}

JsonValue::JsonValue(bool value) : _data(std::make_shared<JsonValueData>(eJsonBool, value)) {}

JsonValue::JsonValue(vrint32 value)
    : _data(std::make_shared<JsonValueData>(eJsonNumber, JsonNumber(value))) {}

JsonValue::JsonValue(vruint32 value)
    : _data(std::make_shared<JsonValueData>(eJsonNumber, JsonNumber(value))) {}

JsonValue::JsonValue(vrint64 value)
    : _data(std::make_shared<JsonValueData>(eJsonNumber, JsonNumber(value))) {}

JsonValue::JsonValue(vruint64 value)
    : _data(std::make_shared<JsonValueData>(eJsonNumber, JsonNumber(value))) {}

JsonValue::JsonValue(double value)
    : _data(std::make_shared<JsonValueData>(eJsonNumber, JsonNumber(value))) {}

JsonValue::JsonValue(const std::string& text)
    : _data(std::make_shared<JsonValueData>(eJsonString, text)) {}

// The text is wrapped in std::string because getString looks for that type; a bare pointer in the
// content would not match.
JsonValue::JsonValue(const char* text)
    : _data(std::make_shared<JsonValueData>(eJsonString, std::string(text ? text : ""))) {}

JsonValue::JsonValue(const std::shared_ptr<JsonValueData>& data) : _data(data) {}

// A handle without data yields another without data, not a null value; the getters that return a
// code tell the two apart by answering eBadState for the first.
JsonValue::JsonValue(const JsonValue& other)
    : _data(other._data ? std::make_shared<JsonValueData>(*other._data) : std::shared_ptr<JsonValueData>()) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        swap(copy);
    }
    return *this;
}

void JsonValue::swap(JsonValue& other) {
    _data.swap(other._data);
}

vrint32 JsonValue::getType() const {
    return _data ? _data->getType() : static_cast<vrint32>(eJsonNull);
}

VrResultCode JsonValue::getString(std::string& out) const {
    if (!_data) return VrError::eBadState;
    const std::string* s = _data->getString();
    if (!s) return VrError::eBadFormat;
    out = *s;
    return VrError::eNoError;
}

VrResultCode JsonValue::getBool(bool& out) const {
    if (!_data) return VrError::eBadState;
    const bool* b = _data->getBool();
    if (!b) return VrError::eBadFormat;
    out = *b;
    return VrError::eNoError;
}

VrResultCode JsonValue::getNumber(JsonNumber& out) const {
    if (!_data) return VrError::eBadState;
    const JsonNumber* n = _data->getNumber();
    if (!n) return VrError::eBadFormat;
    out = *n;
    return VrError::eNoError;
}

VrResultCode JsonValue::getSize(size_t& out) const {
    if (!_data) return VrError::eBadState;
    // Only arrays have a size here; an object answers eBadFormat like any scalar.
    std::shared_ptr<JsonArray> arr = _data->getArray();
    if (!arr) return VrError::eBadFormat;
    out = arr->size();
    return VrError::eNoError;
}

VrResultCode JsonValue::getElement(size_t index, JsonValue& out) const {
    if (!_data) return VrError::eBadState;
    std::shared_ptr<JsonArray> arr = _data->getArray();
    if (!arr) return VrError::eBadFormat;
    if (index >= arr->size() || !(*arr)[index]) return VrError::eBadIndex;
    // out now shares the element, so changes made through it reach the array. The local arr keeps
    // the list alive even if out is this very value and the assignment releases its data.
    out._data = (*arr)[index];
    return VrError::eNoError;
}

VrResultCode JsonValue::append(const JsonValue& value) {
    if (!_data || !value._data) return VrError::eBadState;
    std::shared_ptr<JsonArray> arr = _data->getArray();
    if (!arr) return VrError::eBadFormat;
    // The data is shared, not copied: changing the appended value in place later also changes the
    // array element.
    arr->push_back(value._data);
    return VrError::eNoError;
}

VrResultCode JsonValue::getMember(const std::string& key, JsonValue& out) const {
    if (!_data) return VrError::eBadState;
    std::shared_ptr<JsonObject> obj = _data->getObject();
    if (!obj) return VrError::eBadFormat;
    // The type is tested first, so an empty key on a number answers eBadFormat, and on an object
    // eBadParameter.
    if (key.empty()) return VrError::eBadParameter;
    JsonObject::const_iterator it = obj->find(key);
    if (it == obj->end() || !it->second) return VrError::eNotFound;
    out._data = it->second;
    return VrError::eNoError;
}

VrResultCode JsonValue::setMember(const std::string& key, const JsonValue& value) {
    // The key is checked before the value turns into an object, so a refused call changes nothing.
    if (key.empty()) return VrError::eBadParameter;
    if (!value._data) return VrError::eBadState;
    std::shared_ptr<JsonObject> obj;
    VrResultCode code = asObject(obj);
    if (code != VrError::eNoError) return code;
    (*obj)[key] = value._data;
    return VrError::eNoError;
}

// Finds or creates the member map. A value of another type loses its content: setting "a" on the
// number 5 leaves an object with the single member "a". The conversion happens inside the shared
// data, so other handles on it see the object too.
VrResultCode JsonValue::asObject(std::shared_ptr<JsonObject>& out) {
    if (!_data) _data = std::make_shared<JsonValueData>();
    std::shared_ptr<JsonObject> obj = _data->getObject();
    if (!obj) {
        _data->makeEmptyObject();
        obj = _data->getObject();
    }
    out = obj;
    return VrError::eNoError;
}

void JsonValue::accept(IJsonContentHandler& handler) const {
    if (_data) _data->accept(handler);
}

}  // namespace json
}  // namespace foundation
