#include "NetworkStartup.h"

#include <mutex>

namespace zeluploader {

namespace {

class NoNetworkStartup : public INetworkStartup {
public:
    VrResult initializeWithConfig(const InetAPI::InetConfig&, const VrQueryString&) override {
        return VrResult(VrError::eNoError);
    }
    VrResult initializeConnectionSpecMonitor() override { return VrResult(VrError::eNoError); }
    VrResult initializeSocketMonitor() override { return VrResult(VrError::eNoError); }
    void shutdown() override {}
};

std::mutex g_lock;
std::shared_ptr<INetworkStartup> g_startup;

}  // namespace

void setNetworkStartup(const std::shared_ptr<INetworkStartup>& startup) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_startup = startup;
}

std::shared_ptr<INetworkStartup> getNetworkStartup() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_startup) return std::make_shared<NoNetworkStartup>();
    return g_startup;
}

}  // namespace zeluploader
