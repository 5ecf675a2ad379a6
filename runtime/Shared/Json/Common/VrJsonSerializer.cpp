/*
 * Renders a value as UTF-8 through the engine's writer; the VrString overload runs the UTF-8 one
 * first and converts its bytes.
 */
#include "VrJsonSerializer.h"

#include <string>
#include "JsonFormatter.h"
#include "VrAssert.h"
#include "VrJsonValue.h"
#include "VrString.h"
#include "VrUTF8String.h"

VrResult VrJsonSerializer::serialize(const VrJsonValue& value, VrUTF8String& out) {
    VR_CHECK_STATE(value._impl.get() != __null);
    // The writer fills a local string, so partial text from a refused value never reaches out.
    std::string text;
    if (!foundation::json::writeJson(*value._impl, &text)) {
        return VrResult(VrError::eBadFormat, "Failed to serialize the JSON value", __FILE__, __LINE__, NULL);
    }
    VrResult r = out.assign(text.c_str(), VrNarrowStringBase::npos, text.size());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult VrJsonSerializer::serialize(const VrJsonValue& value, VrString& out) {
    VrUTF8String text;
    VrResult r = serialize(value, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = out.assign(text.c_str(), text.getNumBytesUsed());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}
