/*
 * Holds the process's replaceable network start-up object and falls back to one that forwards to
 * InetAPI when none is set.
 */
#include "NetworkStartup.h"

#include <mutex>

namespace zeluploader {

namespace {

// The network stack itself.
class InetNetworkStartup : public INetworkStartup {
public:
    VrResult initializeWithConfig(const InetAPI::InetConfig& config, const VrQueryString& options) override {
        return InetAPI::initializeWithConfig(config, options);
    }
    VrResult initializeConnectionSpecMonitor() override { return InetAPI::initializeConnectionSpecMonitor(); }
    VrResult initializeSocketMonitor() override { return InetAPI::initializeSocketMonitor(); }
    void shutdown() override { InetAPI::shutdown(); }
};

// Guards g_startup: assigning a shared_ptr while another thread copies it is a data race.
std::mutex g_lock;
std::shared_ptr<INetworkStartup> g_startup;

}  // namespace

void setNetworkStartup(const std::shared_ptr<INetworkStartup>& startup) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_startup = startup;
}

std::shared_ptr<INetworkStartup> getNetworkStartup() {
    std::lock_guard<std::mutex> hold(g_lock);
    // The default is not stored; each call makes a new one, which is equivalent because it has no
    // fields.
    if (!g_startup) return std::make_shared<InetNetworkStartup>();
    return g_startup;
}

}  // namespace zeluploader
