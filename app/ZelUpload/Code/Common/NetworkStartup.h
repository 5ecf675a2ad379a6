#pragma once
// The network stack's start-up and ordered shut-down as the uploader's run calls them, behind one
// interface so that the run does not depend on how the stack is brought up (tests put their own
// in). The default is the network stack's own start-up and shut-down (InetAPI).
#include <memory>
#include "InetAPI_Config.h"
#include "VrQueryString.h"
#include "VrResult.h"

namespace zeluploader {

class INetworkStartup {
public:
    virtual ~INetworkStartup() {}
    // Starts the stack once per process with the settings and the parsed command line.
    virtual VrResult initializeWithConfig(const InetAPI::InetConfig& config, const VrQueryString& options) = 0;
    virtual VrResult initializeConnectionSpecMonitor() = 0;
    virtual VrResult initializeSocketMonitor() = 0;
    // Stops what the start-up started; the run calls it before the runtime and the log go.
    virtual void shutdown() = 0;
};

// The start-up the run uses; NULL restores the default.
void setNetworkStartup(const std::shared_ptr<INetworkStartup>& startup);
std::shared_ptr<INetworkStartup> getNetworkStartup();

}  // namespace zeluploader
