/*
 * Shows that lookups made through JDnsUtil::ipFromString can overlap: six threads must sit inside
 * the fake resolver at the same time, while a literal address is still answered on the test
 * thread. One mutex guards the waiting count and the release flag. The condition variable works
 * both ways, first for lookups announcing themselves and then for the test letting them go.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JDnsUtil.h"

using namespace sockets::jscheduler;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_release = false;
int g_waiting = 0;

// Blocks every lookup until the test releases it, then answers 192.0.2.N with N from the name.
int blockingLookup(const char* node, const char*, const struct addrinfo*, struct addrinfo** result) {
    {
        // The wait gives the mutex up, so further lookups can enter and be counted while this one
        // is held.
        std::unique_lock<std::mutex> lock(g_mutex);
        ++g_waiting;
        g_cv.notify_all();
        g_cv.wait(lock, [] { return g_release; });
    }
    struct addrinfo* ai = new struct addrinfo();
    sockaddr_in* in = new sockaddr_in();
    in->sin_family = AF_INET;
    // Takes the digits between the first letter and the dot: in "h3.example" the dot is at index
    // 2, so substr(1, 1) gives "3" and the address is 192.0.2.3.
    std::string address = "192.0.2." + std::string(node).substr(1, std::string(node).find('.') - 1);
    inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    ai->ai_family = AF_INET;
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_addr = reinterpret_cast<sockaddr*>(in);
    *result = ai;
    return 0;
}

// Frees a single node, which is what blockingLookup builds.
void releaseRecord(struct addrinfo* ai) {
    delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    delete ai;
}

}  // namespace

TEST(JDnsUtilMt, LookupsBlockTheirOwnThreadsOnly) {
    JDnsUtil::setResolver(blockingLookup, releaseRecord);
    const int kThreads = 6;
    std::vector<std::thread> threads;
    std::vector<std::string> answers(kThreads);
    std::vector<VrResultCode> codes(kThreads, 0);
    std::atomic<int> done{0};
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own slot of the vectors, so they need no lock.
        threads.emplace_back([&, i]() {
            TIpv4List l4;
            TIpv6List l6;
            std::string host = "h" + std::to_string(i + 1) + ".example";
            codes[i] = JDnsUtil::ipFromString(host.c_str(), l4, l6).getCode();
            if (!l4.empty()) answers[i] = JDnsUtil::ipv4ToString(l4[0]).c_str();
            ++done;
        });
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        // Lookups that ran one after another would stop at a count of one, and the ten seconds
        // would run out.
        ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_waiting == kThreads; }));
    }
    // Literals never reach the resolver, so they answer while every lookup is held.
    TIpv4List l4;
    TIpv6List l6;
    EXPECT_EQ(JDnsUtil::ipFromString("10.0.0.1", l4, l6).getCode(), VrError::eNoError);
    EXPECT_EQ(done.load(), 0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_release = true;
    }
    g_cv.notify_all();
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(codes[i], VrError::eNoError);
        EXPECT_EQ(answers[i], "192.0.2." + std::to_string(i + 1));
    }
    JDnsUtil::setResolver(NULL, NULL);
}
