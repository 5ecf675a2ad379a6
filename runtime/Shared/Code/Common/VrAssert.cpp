// Parameter checks, assertion reports and hard requirements.
#include "VrAssert.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include <boost/throw_exception.hpp>

#include "VrLog.h"

namespace {

const size_t kDetailBufferSize = 512;
const vrint32 kAssertionLevel = 6;

// Declared apart from the definition because GCC refuses a trailing format attribute on a
// definition. The 0 says that the arguments come as a va_list, so only the format text can be
// checked.
void reportV(char* buffer, size_t size, const char* format, const char* location, va_list args)
    VR_PRINTF_FORMAT(3, 0);

void reportV(char* buffer, size_t size, const char* format, const char* location, va_list args) {
    if (location == NULL) location = "";
    char* heap = NULL;
    if (buffer == NULL) {
        heap = new (std::nothrow) char[kDetailBufferSize];
        if (heap == NULL) {
            vrLog(kAssertionLevel, NULL, NULL, "Allocation failure for var arg parsing of assertion failure at %s",
                  location);
            return;
        }
        buffer = heap;
        size = kDetailBufferSize;
    }
    const char* detail = "";
    // Size 0 would wrap in size - 1, and size 1 would leave no room to write. Both log the
    // location with an empty detail, as a NULL format does.
    if (size >= 2 && format != NULL) {
        // Bounded by size - 1 with a NUL in the last byte: at most size - 2 characters.
        vsnprintf(buffer, size - 1, format, args);
        buffer[size - 1] = '\0';
        detail = buffer;
    }
    vrLog(kAssertionLevel, NULL, NULL, "Assertion failure at %s. %s", location, detail);
    // Must follow the log call, since detail may point into this block. It is NULL when the caller
    // supplied the buffer, and delete[] then does nothing.
    delete[] heap;
}

}  // namespace

void vrReportAssertionFailure(const char* location) {
    vrLog(kAssertionLevel, NULL, NULL, "Assertion failure at %s", location != NULL ? location : "");
}

// The format comes before the location, and va_start names location because it is the last fixed
// parameter.
void vrReportAssertionFailure(const char* format, const char* location, ...) {
    char buffer[kDetailBufferSize];
    va_list args;
    va_start(args, location);
    reportV(buffer, sizeof(buffer), format, location, args);
    va_end(args);
}

void vrReportAssertionFailure(char* buffer, size_t size, const char* format, const char* location, ...) {
    va_list args;
    va_start(args, location);
    reportV(buffer, size, format, location, args);
    va_end(args);
}

// The expression goes in through %s, so a condition such as "n % 2 == 0" is not read as a format.
VrResult vrParameterCheckFailed(VrResultCode code, const char* expression, const char* file, vrint32 line) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    VrResult result(code, "Parameter check \"%s\" failed at %s.", expression != NULL ? expression : "",
                    location.c_str());
    result.onParameterCheckFailed();
    return result;
}

void vrAssertionFailed(const char* file, vrint32 line) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    vrReportAssertionFailure(location.c_str());
}

void vrAssertionFailedFormat(const char* file, vrint32 line, const char* format, ...) {
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    char buffer[kDetailBufferSize];
    va_list args;
    va_start(args, format);
    reportV(buffer, sizeof(buffer), format, location.c_str(), args);
    va_end(args);
}

// Logs first because the throw leaves the function, which also keeps the [[noreturn]] promise.
void vrRequirementFailed(const char* file, vrint32 line) {
    vrAssertionFailed(file, line);
    boost::throw_exception(VrRequireException());
}
