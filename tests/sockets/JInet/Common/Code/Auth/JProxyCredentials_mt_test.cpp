// The environment's proxy credentials are read by every session's scheduler thread while the
// sniffer adds to them on the detection thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "JProxyCredentials.h"

using namespace sockets::jinet;

// Checks that lookups keep succeeding while another thread adds entries to the process-wide
// credentials. Four readers look up one entry loaded beforehand and count misses, while the main
// thread adds 200 others; results are compared after the join.
TEST(EnvironmentCredentialsThreads, FindWhileAdding) {
    JEnvironmentProxyCredentials& held = JEnvironmentProxyCredentials::instance();
    held.reload([](const char* name) -> const char* {
        return std::string(name) == "http_proxy" ? "http://u:p@proxy.test:3128" : NULL;
    });
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                UserCredentials found;
                // A torn user name counts as a miss too, not just a failed lookup.
                if (!held.find("proxy.test : 3128", found) || !(found.userName == "u")) ++misses;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        vrplatform::ProxyCredentials entry;
        entry.host = "p" + std::to_string(i) + ".test";
        entry.port = 8080;
        entry.user = "x";
        entry.password = "y";
        held.add(entry);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, misses.load());
    // One entry from http_proxy plus the 200 added.
    EXPECT_EQ(201u, held.size());
    held.reload([](const char*) -> const char* { return NULL; });
}
