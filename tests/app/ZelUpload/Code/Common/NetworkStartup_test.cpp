// The run's default network start-up is the network stack itself: it starts session 0 with its
// services and the fast fail-over transport's two threads, and its shut-down stops them again.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <string>

#include "InetAPI_Config.h"
#include "JInetInterface.h"
#include "NetworkStartup.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

namespace {

// Threads of this process whose system name begins with "FFO".
int ffoThreads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
        if (name.compare(0, 3, "FFO") == 0) ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

TEST(NetworkStartup, DefaultStartsAndStopsTheStack) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
    zeluploader::setNetworkStartup(nullptr);
    std::shared_ptr<zeluploader::INetworkStartup> network = zeluploader::getNetworkStartup();
    InetAPI::InetConfig config;
    config.regPath = "Software/Vantrel/TestProduct";
    config.useSsl = true;
    vrtest::LogCapture log;
    EXPECT_EQ(2000, network->initializeWithConfig(config, VrQueryString()).getCode());
    EXPECT_TRUE(InetAPI::isStarted());
    EXPECT_FALSE(log.contains(2, "failed to initialize Fast Failover"));
    EXPECT_EQ(2, ffoThreads());
    EXPECT_EQ(2000, network->initializeConnectionSpecMonitor().getCode());
    EXPECT_EQ(2000, network->initializeSocketMonitor().getCode());
    EXPECT_TRUE(sockets::jinet::JInetInterface::getService(0, 114));
    EXPECT_TRUE(sockets::jinet::JInetInterface::getService(0, 301));
    network->shutdown();
    EXPECT_FALSE(InetAPI::isStarted());
    EXPECT_FALSE(sockets::jinet::JInetInterface::getService(0, 114));
    EXPECT_EQ(0, ffoThreads());
    vrplatform::Preferences::shared().setRoots("", "");
}
