#pragma once
// Lets a test make the next non-throwing array allocation of a given size fail once, to reach the
// paths taken when no memory can be had. It replaces the global operator new[] (nothrow), so
// include it in exactly one source file of a test executable.
#include <cstddef>
#include <new>

static size_t g_failNextNothrowArrayOfSize = 0;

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
