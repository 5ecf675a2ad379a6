#pragma once
// Logs a function's entry when made and its exit when it goes, both at level 1.
#include "VrTypes.h"

class AppFunctionTracer {
public:
    // At most 1023 characters of the formatted text are kept.
    explicit AppFunctionTracer(const char* format, ...) VR_PRINTF_FORMAT(2, 3);
    ~AppFunctionTracer();
    AppFunctionTracer(const AppFunctionTracer&) = delete;
    AppFunctionTracer& operator=(const AppFunctionTracer&) = delete;

private:
    char* _text;  // NULL when it could not be allocated: then nothing is logged
};
