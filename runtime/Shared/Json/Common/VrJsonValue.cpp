/*
 * Wraps the engine's JsonValue in a public handle that reports through VrResult. Operations first
 * check that the handle has an implementation, then forward to the engine and turn its bare codes
 * into results. Two levels of sharing matter: handles may share one JsonValue, and separate
 * JsonValues may share the same data.
 */
#include "VrJsonValue.h"

#include <string>
#include "JsonValue.h"
#include "VrAssert.h"
#include "VrString.h"
#include "VrUTF8String.h"

using foundation::json::JsonValue;

const VrJsonValue::EmptyObject VrJsonValue::kEmptyObject = VrJsonValue::EmptyObject();

VrJsonValue::VrJsonValue() : _impl(std::make_shared<JsonValue>()) {}

VrJsonValue::VrJsonValue(const EmptyObject&)
    : _impl(std::make_shared<JsonValue>(JsonValue::ObjectTag())) {}

VrJsonValue::VrJsonValue(const VrString& text) {
    VrUTF8String utf8;
    // On failure _impl stays null, and checkImpl reports that on later use, since a constructor
    // has no result to return.
    if (utf8.assign(text).isSuccess()) {
        _impl = std::make_shared<JsonValue>(std::string(utf8.c_str(), utf8.getNumBytesUsed()));
    }
}

VrJsonValue::VrJsonValue(const VrNarrowStringBase& text)
    : _impl(std::make_shared<JsonValue>(std::string(text.c_str(), text.getNumBytesUsed()))) {}

VrJsonValue::VrJsonValue(const std::shared_ptr<JsonValue>& impl) : _impl(impl) {}

VrJsonValue::VrJsonValue(const VrJsonValue& other)
    : _impl(other._impl ? std::make_shared<JsonValue>(*other._impl) : std::shared_ptr<JsonValue>()) {}

VrJsonValue& VrJsonValue::operator=(const VrJsonValue& other) {
    if (this != &other) {
        // Assignment gives this handle a new implementation, so handles that shared the old one
        // keep their value.
        VrJsonValue copy(other);
        swap(copy);
    }
    return *this;
}

VrJsonValue::~VrJsonValue() {}

void VrJsonValue::swap(VrJsonValue& other) {
    _impl.swap(other._impl);
}

VrResult VrJsonValue::checkImpl() const {
    VR_CHECK_STATE(_impl.get() != __null);
    return VrResult(VrError::eNoError);
}

VrResult VrJsonValue::getString(VrString& out) const {
    VrResult r = checkImpl();
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::string text;
    VrResultCode code = _impl->getString(text);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    // VrString ends at the first zero byte.
    r = out.assign(text.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult VrJsonValue::getMember(const char* key, VrJsonValue& out) const {
    VR_CHECK_PARAM(key != __null);
    VrResult r = checkImpl();
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JsonValue> member = std::make_shared<JsonValue>();
    VrResultCode code = _impl->getMember(key, *member);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    // The new wrapper shares the member's data with the parent, so setMember on out shows up in
    // the parent. Replacing out's pointer, rather than writing through it, leaves other holders of
    // its former implementation alone.
    out._impl = member;
    return VrResult(VrError::eNoError);
}

VrResult VrJsonValue::setMember(const char* key, const VrJsonValue& value) {
    VR_CHECK_PARAM(key != __null);
    VrResult r = checkImpl();
    if (r.isError()) return VR_RESULT_WRAP(r);
    // This must precede the dereference of value._impl below.
    r = value.checkImpl();
    if (r.isError()) return VR_RESULT_WRAP(r);
    VR_CHECK_PARAM(key[0] != '\0');
    VrResultCode code = _impl->setMember(key, *value._impl);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

VrResult VrJsonValue::setMember(const char* key, const char* value) {
    VR_CHECK_PARAM(key != __null);
    VR_CHECK_PARAM(value != __null);
    VrUTF8String utf8;
    VrResult r = utf8.assign(value);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Wrapping the text as a string value lets the other overload do the handle and empty-key
    // checks.
    VrJsonValue text(utf8);
    r = setMember(key, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}
