#pragma once
// Parameter checks, assertions and hard requirements.
//
// VR_CHECK_PARAM(cond) / VR_CHECK_STATE(cond): in a function returning VrResult, return
//   2005 / 2035 with "Parameter check \"<cond>\" failed at <location>." when cond is false;
//   <cond> is the macro-expanded condition text.
//   Nothing is logged; the caller decides what to do with the failure.
// VR_ASSERT(cond): log "Assertion failure at <location>" at level 6 and go on.
// VR_ASSERT_MSG(cond, format, ...): the same with a formatted detail (at most 510 characters).
// VR_REQUIRE(cond): log like VR_ASSERT, then throw VrRequireException.
#include <cstddef>
#include <exception>
#include "VrResult.h"

// Thrown through boost::throw_exception, so catch it as VrRequireException or std::exception.
class VrRequireException : public std::exception {};

void vrReportAssertionFailure(const char* location);
void vrReportAssertionFailure(const char* format, const char* location, ...) VR_PRINTF_FORMAT(1, 3);
// Formats the detail into buffer (at most size - 2 characters); a NULL buffer takes 512 bytes
// from the heap for the call.
void vrReportAssertionFailure(char* buffer, size_t size, const char* format, const char* location, ...)
    VR_PRINTF_FORMAT(3, 5);

// Helpers behind the macros.
VrResult vrParameterCheckFailed(VrResultCode code, const char* expression, const char* file, vrint32 line);
void vrAssertionFailed(const char* file, vrint32 line);
void vrAssertionFailedFormat(const char* file, vrint32 line, const char* format, ...) VR_PRINTF_FORMAT(3, 4);
[[noreturn]] void vrRequirementFailed(const char* file, vrint32 line);

// The condition reaches VR_CHECK_WITH_CODE_ already macro-expanded, so its text shows what the
// compiler sees: NULL reads "__null", VR_FAILED(r) reads "( ::_isVrResultError(r) )".
#define VR_CHECK_WITH_CODE_(code, cond)                                                 \
    do {                                                                                \
        if (!(cond)) return vrParameterCheckFailed((code), #cond, __FILE__, __LINE__);  \
    } while (0)
#define VR_CHECK_PARAM(cond) VR_CHECK_WITH_CODE_(VrError::eBadParameter, cond)
#define VR_CHECK_STATE(cond) VR_CHECK_WITH_CODE_(VrError::eBadState, cond)

#define VR_ASSERT(cond)                                          \
    do {                                                         \
        if (!(cond)) vrAssertionFailed(__FILE__, __LINE__);      \
    } while (0)

#define VR_ASSERT_MSG(cond, format, ...)                                                  \
    do {                                                                                  \
        if (!(cond)) vrAssertionFailedFormat(__FILE__, __LINE__, format, ##__VA_ARGS__);  \
    } while (0)

#define VR_REQUIRE(cond)                                         \
    do {                                                         \
        if (!(cond)) vrRequirementFailed(__FILE__, __LINE__);    \
    } while (0)
