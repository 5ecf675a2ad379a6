#pragma once
// Runs a function while files of the process may not grow past a size (RLIMIT_FSIZE, with
// SIGXFSZ ignored so that a write past it fails with EFBIG instead of killing the test).
#include <signal.h>
#include <sys/resource.h>

#include <functional>

namespace vrtest {

inline bool withFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
    struct rlimit old;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) return false;
    struct rlimit small = old;
    small.rlim_cur = limit;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
        signal(SIGXFSZ, oldHandler);
        return false;
    }
    body();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    return true;
}

}  // namespace vrtest
