/*
 * Formats the text once at construction and keeps it on the heap, so that the destructor logs the
 * same text at the end of the scope.
 */
#include "AppFunctionTracer.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "VrLog.h"

namespace {
const size_t kTextSize = 1024;
}

AppFunctionTracer::AppFunctionTracer(const char* format, ...) : _text(new (std::nothrow) char[kTextSize]) {
    if (_text == NULL) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(_text, kTextSize, format, args);
    va_end(args);
    // After a failed format the buffer's content can't be relied on as a string.
    if (n < 0) _text[0] = '\0';
    vrLog(1, NULL, NULL, ">>> %s", _text);
}

AppFunctionTracer::~AppFunctionTracer() {
    if (_text == NULL) return;
    vrLog(1, NULL, NULL, "<<< %s", _text);
    delete[] _text;
}
