#include "FFOInterface.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace comm {
namespace io {
namespace ffo {

namespace {

std::mutex g_lock;
bool g_created = false;

}  // namespace

VrResult initialize() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_created) return VrResult(VrError::eUnexpected, "Fast failover manager already exists");
    g_created = true;
    srand(static_cast<unsigned>(time(NULL)));
    return VrResult(VrError::eNoError);
}

bool isInitialized() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_created;
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
