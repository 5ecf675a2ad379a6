#pragma once
// Entry and exit trace of a scope: ">>> text" at construction, "<<< text" at destruction, both at
// log level 0 (debug).
#include "VrTypes.h"

class FunctionTracer {
public:
    static const size_t kTextSize = 1024;

    // The text is cut to kTextSize - 1 characters. Without memory for the copy nothing is logged.
    explicit FunctionTracer(const char* format, ...) VR_PRINTF_FORMAT(2, 3);
    ~FunctionTracer();

    // The kept text; NULL when it could not be allocated.
    const char* getText() const { return _text; }

private:
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

    char* _text;
};
