// Uploads to the local upload service cancelled at random moments, from the starting thread or
// another one, while answers arrive on the HTTP library's notify threads: each upload reports
// exactly one result, and no session thread is left afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "FileUpload.h"
#include "RestServiceTestUtil.h"

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

TEST(FileUploadCancel, UploadsCancelledAtRandomMomentsReportOnceEach) {
    if (!vrtest::haveUploadService()) GTEST_SKIP() << "nginx, openssl or python3 missing (scripts/install-deps.sh)";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::TempDir dir;
    vrtest::UploadService service(dir);
    vrtest::RestRig rig(service);
    const std::string path = dir.file("r.zip");
    vrtest::writeRandomFile(path, 256 << 10, 21);
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));

    const int kThreads = 4;
    const int kEach = 50;
    std::atomic<int> completed{0}, cancelled{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            for (int i = 0; i < kEach; ++i) {
                std::shared_ptr<FileUpload> chain = FileUploadFactory().createFileUpload(
                    service.baseAddress().c_str(), "/fileupload/tenants/yem/public/path/endpoint-legacy");
                auto results = std::make_shared<vrtest::TransferResults>();
                VrJsonValue input(VrJsonValue::kEmptyObject);
                input.setMember("path", path.c_str());
                const unsigned mode = random() % 4;
                // Mostly within the first request, now and then as late as the upload's end.
                const auto delay = std::chrono::microseconds(random() % (random() % 4 ? 30000 : 300000));
                chain->start(input, results);
                switch (mode) {
                case 0:  // at once
                    chain->cancel();
                    break;
                case 1:  // after a moment
                    std::this_thread::sleep_for(delay);
                    chain->cancel();
                    break;
                case 2: {  // from another thread, while this one drops its reference
                    std::shared_ptr<FileUpload> held = chain;
                    std::thread other([held, delay] {
                        std::this_thread::sleep_for(delay);
                        held->cancel();
                    });
                    chain.reset();
                    other.join();
                    break;
                }
                default:  // once the file is being read, or the upload is over
                    vrthreadtest::waitUntil([&] { return chain->getProgress() > 0 || results->lines().size() > 0; },
                                            120);
                    chain->cancel();
                    break;
                }
                if (!results->waitFor(1)) ++wrong;
                if (chain) chain->cancel();
                chain.reset();
                const std::vector<std::string> lines = results->lines();
                if (lines.size() != 1 || (lines[0] != "complete " && lines[0] != "failure 2028")) {
                    ++wrong;
                    ADD_FAILURE() << "upload " << t << "." << i << " mode " << mode << ": " << lines.size()
                                  << " results, first " << (lines.empty() ? "" : lines[0]);
                } else if (lines[0] == "complete ") {
                    ++completed;
                } else {
                    ++cancelled;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::cout << completed.load() << " completed, " << cancelled.load() << " cancelled\n";
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(kThreads * kEach, completed.load() + cancelled.load());
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_TRUE(vrtest::noHttpSessionThreadLeft());
}

}  // namespace
