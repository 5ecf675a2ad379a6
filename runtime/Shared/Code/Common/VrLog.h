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

// replayMode 1 replays the buffered first records to the target, 2 replays them and stops buffering.
// NULL gives 2005; a target already installed gives 2009 and stays.
VrResultCode vrLogSetTarget(const std::shared_ptr<ILogTarget>& target, vrint32 replayMode);
VrResultCode vrLogRemoveTarget();
// NULL gives 2005; a listener already installed gives 2009 and stays.
VrResultCode vrLogSetListener(const std::shared_ptr<ILogListener>& listener);
VrResultCode vrLogRemoveListener();
VrResultCode vrLogGetFormatter(std::shared_ptr<ILogFormatter>& out);
void vrLogSetAppName(const char* name);
// The pointer stays valid until the next vrLogSetAppName.
const char* vrLogGetAppName();
void vrLogSetDebugEnabled(bool enabled);
bool vrLogIsDebugEnabled();
void vrLogSetThreadTextEnabled(bool enabled);
bool vrLogIsThreadTextEnabled();
// Names the calling thread; appendThreadId gives "name_XXXX" with the kernel thread id in hex.
void vrLogSetThreadName(const char* name, bool appendThreadId);
// Drops the calling thread's name and writes its pending repeat notice.
void vrLogClearThreadName();
// The calling thread's name, else its kernel thread id in lower-case hex.
void vrLogGetThreadText(VrBoundedString& out);

namespace vrrt { namespace str { namespace internal {
// Growable output buffer of the growing formatter; its user frees the last array with delete[].
template <typename T>
class CWriteableBuffer {
public:
    virtual ~CWriteableBuffer() {}
    // Frees the previous array and answers a new one of size elements, first one NUL (NULL for 0).
    virtual T* get(size_t size) = 0;
    virtual void commit(size_t length) = 0;
};
}}}

// Formats into arrays from buffer, growing from initialSize up to maxSize; a longer text is cut at
// maxSize - 1 characters (1006). A conversion the C library cannot do doubles the array up to
// maxSize and keeps the text written before it (1006); with a maxSize beyond INT_MAX (no cap) it
// answers 2017 at once. 2005 for bad sizes, 2004 without memory.
VrResultCode vrFormatToBuffer(vrrt::str::internal::CWriteableBuffer<char>& buffer, size_t initialSize,
                              size_t maxSize, const char* format, va_list args) VR_PRINTF_FORMAT(4, 0);
// *out must be NULL on entry (else 2005); the caller frees the array with delete[].
VrResultCode vrFormatAlloc(char** out, size_t initialSize, const char* format, ...) VR_PRINTF_FORMAT(3, 4);

// Thread-specific slots. The destructor, when given, runs at thread exit for a non-NULL value.
VrResultCode vrTlsAlloc(pthread_key_t* key, void (*destructor)(void*) = NULL);
VrResultCode vrTlsFree(pthread_key_t key);
VrResultCode vrTlsSetValue(pthread_key_t key, void* value);
VrResultCode vrTlsGetValue(pthread_key_t key, void*& out);
VrResultCode vrTlsTakeValue(pthread_key_t key, void*& out);
