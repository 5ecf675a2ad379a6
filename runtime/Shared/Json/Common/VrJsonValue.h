#pragma once
// Handle to a JSON value of the JSON engine. A copy copies one level deep: the copy's own list
// of elements or members is new, the nested values are shared with the source.
#include <memory>
#include "VrResult.h"

namespace foundation {
namespace json {
class JsonValue;
}
}
class VrString;
class VrNarrowStringBase;
class VrJsonSerializer;

class VrJsonValue {
public:
    // Selects the empty-object constructor: VrJsonValue(VrJsonValue::kEmptyObject).
    struct EmptyObject {};
    static const EmptyObject kEmptyObject;

    VrJsonValue();  // null
    explicit VrJsonValue(const EmptyObject&);
    // A string value of the text's UTF-8 bytes; when the copy fails the handle stays empty and
    // every later operation on it answers 2035.
    VrJsonValue(const VrString& text);
    // A string value of the narrow string's bytes as they are.
    VrJsonValue(const VrNarrowStringBase& text);
    // Shares the given implementation.
    explicit VrJsonValue(const std::shared_ptr<foundation::json::JsonValue>& impl);
    VrJsonValue(const VrJsonValue& other);
    VrJsonValue& operator=(const VrJsonValue& other);
    virtual ~VrJsonValue();

    void swap(VrJsonValue& other);
    VrResult checkImpl() const;
    const std::shared_ptr<foundation::json::JsonValue>& getImpl() const { return _impl; }

    // The string up to its first zero byte; 2017 when the value is not a string.
    VrResult getString(VrString& out) const;
    // out shares the member, so changes through out change the member. 2017 when this is not
    // an object, 2008 when there is no such member, 2005 for an empty key.
    VrResult getMember(const char* key, VrJsonValue& out) const;
    // Inserts or replaces the member, sharing value's data; a value that is not an object
    // becomes an empty object first. 2005 for an empty key.
    VrResult setMember(const char* key, const VrJsonValue& value);
    VrResult setMember(const char* key, const char* value);

private:
    friend class VrJsonSerializer;

    std::shared_ptr<foundation::json::JsonValue> _impl;
};
