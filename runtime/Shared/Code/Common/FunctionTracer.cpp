/*
 * Logs a formatted text on entering a scope and again on leaving it; the constructor formats it
 * once into a heap buffer, which the destructor logs and frees.
 */
#include "FunctionTracer.h"
#include <cstdarg>
#include <cstdio>
#include <new>
#include "VrLog.h"

FunctionTracer::FunctionTracer(const char* format, ...) : _text(new (std::nothrow) char[kTextSize]) {
    if (_text == NULL) return;
    _text[0] = '\0';
    if (format != NULL) {
        va_list args;
        va_start(args, format);
        vsnprintf(_text, kTextSize, format, args);
        va_end(args);
    }
    vrLog(0, NULL, NULL, ">>> %s", _text);
}

FunctionTracer::~FunctionTracer() {
    if (_text == NULL) return;
    vrLog(0, NULL, NULL, "<<< %s", _text);
    delete[] _text;
}
