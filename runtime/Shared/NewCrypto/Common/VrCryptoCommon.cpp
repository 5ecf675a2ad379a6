/*
 * Builds the failures that crypto code reports: a size limit, a parameter check with formatted
 * detail, and a wrapper that logs a failure before reducing it to its code.
 */
#include "VrCryptoCommon.h"
#include <cstdarg>
#include "VrAssert.h"

namespace wexcrypto {

VrResult checkInputSize(size_t available) {
    // The limit itself passes: 268435455 bytes are accepted, 268435456 refused.
    if (available <= kMaxInputBytes) return VrResult(VrError::eNoError);
    return VrResult(VrError::eBadParameter, "Input is too large: Max allowed <%zu>. Actual <%zu>.", kMaxInputBytes,
                    available);
}

VrResult paramCheckFailed(VrResultCode code, const char* expression, const char* file, vrint32 line,
                          const char* detailFormat, ...) {
    VrResult result = vrParameterCheckFailed(code, expression, file, line);
    va_list args;
    va_start(args, detailFormat);
    result.appendFormatV(detailFormat, args);
    va_end(args);
    return result;
}

VrResultCode failWithCode(const VrResult& failure, const char* file, vrint32 line) {
    // Wrapped before logging, so the entry includes the caller's file and line.
    VrResult wrapped(failure, "Error occurred", file, line, NULL);
    wrapped.logError(NULL);
    return wrapped.getCode();
}

}  // namespace wexcrypto
