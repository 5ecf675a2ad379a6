/*
 * Exercises three helpers: building a launch URL from a token, wrapping a shared pointer in an
 * object, and running a function on a worker thread. The URL test climbs from no application, to
 * an application without plugins, to one with a loaded launcher. The token must come back
 * unchanged until the launcher can answer. The other two tests check shared ownership and
 * exceptions kept off the calling thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "CPluginApplication.h"
#include "CommandLine.h"
#include "ILauncher.h"
#include "VrLogCaptureTestUtil.h"
#include "WexUtilities.h"

namespace {

class TestLauncher : public IPlugin, public ILauncher {
public:
    VrResult queryInterface(const ServiceId& iid, std::shared_ptr<void>& out) override {
        if (iid != serviceids::kLauncher) return VrResult(VrError::eInvalidType);
        // Aliases an empty owner, so the result points at this object without keeping it alive.
        // The cast comes first because a void pointer loses the type, and with two bases the
        // ILauncher part may sit at another address.
        out = std::shared_ptr<void>(std::shared_ptr<int>(), static_cast<ILauncher*>(this));
        return VrResult(VrError::eNoError);
    }
    VrResult createUrlWithToken(const VrString& token, VrString& url) override {
        url = "https://launch.example/?t=";
        url.append(token);
        return VrResult(VrError::eNoError);
    }
};

}  // namespace

TEST(WexUtilities, UrlWithTokenWithoutAndWithLauncher) {
    {
        vrtest::LogCapture log;
        EXPECT_STREQ(createUrlWithToken("tok").c_str(), "tok");
        bool logged = false;
        for (const auto& rec : log.records()) logged |= rec.level == 3 && rec.message.find("No URL from the launcher") != std::string::npos;
        EXPECT_TRUE(logged);
    }
    storeCommandLine(0, NULL);
    CPluginApplication app;
    EXPECT_STREQ(createUrlWithToken("tok").c_str(), "tok");
    ASSERT_EQ(app.addPluginRegistrant(std::make_shared<CPluginRegistrant<TestLauncher>>("ZelLauncher", false, false))
                  .getCode(),
              VrError::eNoError);
    ASSERT_EQ(app.loadPlugins().getCode(), VrError::eNoError);
    EXPECT_STREQ(createUrlWithToken("tok").c_str(), "https://launch.example/?t=tok");
    app.shutdown();
}

TEST(WexUtilities, SharedPointerWrapper) {
    auto value = std::make_shared<int>(7);
    auto wrapper = WexSharedPointerWrapper::wrapperWithSharedPointer(value);
    std::shared_ptr<void> out;
    wrapper->toSharedPointer(out);
    EXPECT_EQ(out, value);
    // Three owners: value, the wrapper and out.
    EXPECT_EQ(value.use_count(), 3);
    wrapper->setSharedPointer(std::shared_ptr<void>());
    EXPECT_FALSE(*wrapper->sharedPointer());
    WexSharedPointerWrapper empty;
    EXPECT_FALSE(*empty.sharedPointer());
}

TEST(WexUtilities, WorkerThreadKeepsItsException) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::thread::id worker;
    auto caller = std::this_thread::get_id();
    ASSERT_EQ(performOnWorkerThread([&] {
                  std::lock_guard<std::mutex> lock(m);
                  worker = std::this_thread::get_id();
                  ++done;
                  cv.notify_all();
              }).getCode(),
              VrError::eNoError);
    // An exception that leaves a std::thread function ends the process, so this one must be caught
    // on the worker. The count is raised before the throw.
    ASSERT_EQ(performOnWorkerThread([&] {
                  {
                      std::lock_guard<std::mutex> lock(m);
                      ++done;
                      cv.notify_all();
                  }
                  throw std::runtime_error("kept on its thread");
              }).getCode(),
              VrError::eNoError);
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers notifications sent before this wait began. With the lock held
    // again, worker can be read without a race.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == 2; }));
    EXPECT_NE(worker, caller);
}
