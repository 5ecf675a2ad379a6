#pragma once
// Kernel id of the calling thread, shown in log lines and appended to thread names.
#include <cstdint>

// Never 0 for a running thread.
uint32_t vrPlatformGetCurrentThreadId();
