#include "VrPlatformThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

uint32_t vrPlatformGetCurrentThreadId()
{
    // gettid() has a glibc wrapper only from 2.30; the system call works everywhere.
    return static_cast<uint32_t>(syscall(SYS_gettid));
}
