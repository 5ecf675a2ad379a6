#pragma once
// Basic integer types and the optional allocator shared by the runtime's containers.
#include <cstddef>
#include <cstdint>

typedef int8_t vrint8;
typedef uint8_t vruint8;
typedef int16_t vrint16;
typedef uint16_t vruint16;
typedef int32_t vrint32;
typedef uint32_t vruint32;
typedef int64_t vrint64;
typedef uint64_t vruint64;

// printf-format checking on every printf-style entry point, so outside text never becomes a format.
#define VR_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Optional allocator: allocate answers NULL on failure. Nobody in the system passes one, so the
// containers fall back to array new and delete; tests use one to observe wipes.
class VrMemoryAllocator {
public:
    virtual ~VrMemoryAllocator() {}
    virtual void* allocate(size_t size) = 0;
    virtual void free(void* p) = 0;
};
