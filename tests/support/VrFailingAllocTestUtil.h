#pragma once
// Lets a test make the next non-throwing allocation of a given size (an array, or one object)
// fail once, to reach the paths taken when no memory can be had. It replaces the global nothrow
// operator new[] and operator new, so include it in exactly one source file of a test executable.
#include <cstddef>
#include <new>

static size_t g_failNextNothrowArrayOfSize = 0;
static size_t g_failNextNothrowOfSize = 0;

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == g_failNextNothrowOfSize) {
        g_failNextNothrowOfSize = 0;
        return NULL;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return NULL;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == g_failNextNothrowArrayOfSize) {
        g_failNextNothrowArrayOfSize = 0;
        return NULL;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return NULL;
    }
}
