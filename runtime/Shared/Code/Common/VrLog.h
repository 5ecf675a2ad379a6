#pragma once
// The one log call of the process and its settings.
#include <cstdarg>
#include <memory>
#include <pthread.h>
#include "VrResult.h"

class ILogTarget;
class ILogListener;
class ILogFormatter;

// level: 0 debug, 1 info, 2 warning, 3 error, 5 "s", 6 critical, -1 no letter; 4 writes no line.
void vrLog(vrint32 level, const char* function, const char* component, const char* format, ...)
    VR_PRINTF_FORMAT(4, 5);
void vrLogV(vrint32 level, const char* function, const char* component, const char* format, va_list args)
    VR_PRINTF_FORMAT(4, 0);

VrResultCode vrLogSetTarget(const std::shared_ptr<ILogTarget>& target, vrint32 replayMode);
VrResultCode vrLogRemoveTarget();
VrResultCode vrLogRemoveListener();
VrResultCode vrLogGetFormatter(std::shared_ptr<ILogFormatter>& out);
void vrLogSetAppName(const char* name);
const char* vrLogGetAppName();
void vrLogSetDebugEnabled(bool enabled);
void vrLogSetThreadTextEnabled(bool enabled);
void vrLogSetThreadName(const char* name, bool appendThreadId);
void vrLogClearThreadName();
void vrLogGetThreadText(VrBoundedString& out);

namespace vrrt { namespace str { namespace internal {
// Growable output buffer of the growing formatter; its user frees the last array with delete[].
template <typename T>
class CWriteableBuffer {
public:
    virtual ~CWriteableBuffer() {}
    virtual T* get(size_t size) = 0;
    virtual void commit(size_t length) = 0;
};
}}}

VrResultCode vrFormatToBuffer(vrrt::str::internal::CWriteableBuffer<char>& buffer, size_t initialSize,
                              size_t maxSize, const char* format, va_list args) VR_PRINTF_FORMAT(4, 0);
VrResultCode vrFormatAlloc(char** out, size_t initialSize, const char* format, ...) VR_PRINTF_FORMAT(3, 4);

VrResultCode vrTlsAlloc(pthread_key_t* key);
VrResultCode vrTlsFree(pthread_key_t key);
VrResultCode vrTlsSetValue(pthread_key_t key, void* value);
VrResultCode vrTlsGetValue(pthread_key_t key, void*& out);
VrResultCode vrTlsTakeValue(pthread_key_t key, void*& out);
