#pragma once
// Checks and failure reporting shared by the crypto implementations.
#include <cstddef>
#include "VrResult.h"

namespace wexcrypto {

// The most bytes one hash, MAC or cipher call consumes.
const size_t kMaxInputBytes = 268435455;

// 2000 within the limit; otherwise 2005 "Input is too large: Max allowed <..>. Actual <..>."
VrResult checkInputSize(size_t available);

// "Parameter check \"<expression>\" failed at <location>." with a formatted detail on a new line.
VrResult paramCheckFailed(VrResultCode code, const char* expression, const char* file, vrint32 line,
                          const char* detailFormat, ...) VR_PRINTF_FORMAT(5, 6);

// For operations that answer a bare code: wraps the failure with "Error occurred" and the
// location, logs it at level 3 and answers its code.
VrResultCode failWithCode(const VrResult& failure, const char* file, vrint32 line);

}  // namespace wexcrypto

#define WEX_OCCURRED(inner) VrResult((inner), "Error occurred", __FILE__, __LINE__, NULL)
#define WEX_FAIL_CODE(inner) ::wexcrypto::failWithCode((inner), __FILE__, __LINE__)
#define WEX_PARAM_FAILED(code, expression, ...) \
    ::wexcrypto::paramCheckFailed((code), (expression), __FILE__, __LINE__, __VA_ARGS__)
