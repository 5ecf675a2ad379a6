// The run's default network start-up is the network stack itself: it starts session 0 with its
// services and its shut-down stops them again.
#include <gtest/gtest.h>

#include "InetAPI_Config.h"
#include "JInetInterface.h"
#include "NetworkStartup.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

TEST(NetworkStartup, DefaultStartsAndStopsTheStack) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
    zeluploader::setNetworkStartup(nullptr);
    std::shared_ptr<zeluploader::INetworkStartup> network = zeluploader::getNetworkStartup();
    InetAPI::InetConfig config;
    config.regPath = "Software/Vantrel/TestProduct";
    config.useSsl = true;
    EXPECT_EQ(2000, network->initializeWithConfig(config, VrQueryString()).getCode());
    EXPECT_TRUE(InetAPI::isStarted());
    EXPECT_EQ(2000, network->initializeConnectionSpecMonitor().getCode());
    EXPECT_EQ(2000, network->initializeSocketMonitor().getCode());
    EXPECT_TRUE(sockets::jinet::JInetInterface::getService(0, 114));
    EXPECT_TRUE(sockets::jinet::JInetInterface::getService(0, 301));
    network->shutdown();
    EXPECT_FALSE(InetAPI::isStarted());
    EXPECT_FALSE(sockets::jinet::JInetInterface::getService(0, 114));
    vrplatform::Preferences::shared().setRoots("", "");
}
