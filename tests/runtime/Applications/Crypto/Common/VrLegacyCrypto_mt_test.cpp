#include "VrLegacyCrypto.h"
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using wexcrypto::openssl::VrLegacyCrypto;

// One cipher object serves several threads at once: each call makes its own hash, cipher and
// buffers, and the random generator is shared.
TEST(VrLegacyCryptoMt, OneObjectManyThreads) {
    std::shared_ptr<VrLegacyCrypto> crypto;
    ASSERT_EQ(VrError::eNoError, VrLegacyCrypto::create(VrString("shared key"), crypto).getCode());
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&crypto, &failures, t] {
            for (int i = 0; i < 50; ++i) {
                std::string plain = "value " + std::to_string(t) + "/" + std::to_string(i);
                VrString text, back;
                if (crypto->encryptString(VrString(plain.c_str()), text).isError() ||
                    crypto->decryptString(text, back).isError() || !(back == plain.c_str()))
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
}
