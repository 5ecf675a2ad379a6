/*
 * Parses into a fresh engine value and swaps it into the caller's handle only after the whole text
 * was accepted, so a failed parse leaves out untouched.
 */
#include "VrJsonParser.h"

#include <memory>
#include "JsonParser.h"
#include "VrAssert.h"
#include "VrJsonValue.h"

VrResult VrJsonParser::parse(const char* text, size_t length, VrJsonValue& out) {
    VR_CHECK_PARAM(text != __null);
    std::shared_ptr<foundation::json::JsonValue> value = std::make_shared<foundation::json::JsonValue>();
    if (!foundation::json::parseJson(text, length, *value)) {
        return VrResult(VrError::eBadFormat, "Failed to parse the JSON value", __FILE__, __LINE__, NULL);
    }
    VrJsonValue parsed(value);
    out.swap(parsed);
    return VrResult(VrError::eNoError);
}
