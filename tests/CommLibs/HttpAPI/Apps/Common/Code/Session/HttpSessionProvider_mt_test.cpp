// The session provider: the scheme registry, sessions on their own thread or a lent one, parses
// through a session handle, and the request bodies it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "HttpHostTestUtil.h"
#include "HttpPoolTestUtil.h"
#include "HttpSession.h"
#include "HttpSessionProvider.h"
#include "HttpSessionTestUtil.h"
#include "HttpsIoProviders.h"
#include "JSchedulerInterface.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;
using vrtest::Gate;
using vrtest::GateTask;

// Drives the provider from the caller's side: factories are looked up by scheme, sessions come
// back as opaque handles, and asynchronous work is passed in with a handle. The tests cast a
// handle to HttpSessionExternal only to read the scheduler behind it. Outcomes from other threads
// are awaited with waitUntil, and a held gate keeps a lent scheduler busy to make start-up fail.
// Factories are registered through a static call, so they are not tied to one provider object.
TEST(HttpSessionProvider, RegistryIsExactAboutSchemesAndKeepsTheLastFactory) {
    HttpSessionProvider provider;
    IHttpIoProviderFactoryPtr out;
    auto first = std::make_shared<HttpsIoProviderFactory>();
    std::weak_ptr<HttpsIoProviderFactory> weakFirst = first;
    HttpSessionProvider::registerIoProviderFactory("https", first);
    // Leaves the registry as the only owner, so that the expired check below proves the replaced
    // factory was let go.
    first.reset();
    EXPECT_EQ(2008, provider.getIoProviderFactory("HTTPS", out).getCode());
    EXPECT_FALSE(out);
    EXPECT_EQ(2008, provider.getIoProviderFactory("http", out).getCode());
    ASSERT_EQ(2000, provider.getIoProviderFactory("https", out).getCode());
    EXPECT_EQ(weakFirst.lock(), out);
    // This reference would keep the first factory alive and make the expired check fail.
    out.reset();

    auto second = std::make_shared<HttpsIoProviderFactory>();
    HttpSessionProvider::registerIoProviderFactory("https", second);
    EXPECT_TRUE(weakFirst.expired());
    ASSERT_EQ(2000, provider.getIoProviderFactory("https", out).getCode());
    EXPECT_EQ(second, out);

    // Starts out non-null so that the last check can show the call clears it even though it
    // reports success.
    IHttpSessionProviderPtr shared = std::make_shared<HttpSessionProvider>();
    EXPECT_EQ(2000, provider.getSharedInstance(shared).getCode());
    EXPECT_FALSE(shared);
}

TEST(HttpSessionProvider, SessionsParseThroughTheirHandleAndRefuseOnceShutDown) {
    sockets::jscheduler::JSchedulerInterface::initialize();
    HttpSessionProvider provider;
    IHttpSessionOpaquePtr handle;
    ASSERT_EQ(2000, provider.createSession(0, handle).getCode());
    ASSERT_TRUE(handle);
    EXPECT_NE(0, std::dynamic_pointer_cast<HttpSessionExternal>(handle)->getSession()->getSchedulerId());

    VrString scheme, hostAndPort, path;
    HttpServerAddressLists servers;
    // This parse answers directly and needs no session. The missing path becomes "/" and the port
    // stays with the host.
    ASSERT_EQ(2000, provider.parseAbsoluteUri("http://10.0.0.1:8080", scheme, hostAndPort, servers, path).getCode());
    EXPECT_STREQ("10.0.0.1:8080", hostAndPort.c_str());
    EXPECT_STREQ("/", path.c_str());
    EXPECT_EQ(2017, provider.parseAbsoluteUri("", scheme, hostAndPort, servers, path).getCode());

    auto listener = std::make_shared<vrtest::UriOutcomeListener>();
    // The outcome arrives on another thread, so the test waits for the call count before reading
    // it. The host is lower-cased, while the path and fragment are kept.
    ASSERT_EQ(2000, provider.parseUriAsync(handle, "https://Host.Example/a/b#frag", listener).getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->calls.load() == 1; }));
    EXPECT_EQ("host.example/a/b#frag", listener->heard());

    EXPECT_EQ(2000, handle->shutdown().getCode());
    // The refusal is the return value alone; the listener is not told, so its count is still 1 at
    // the end.
    VrResult refused = provider.parseUriAsync(handle, "https://host.example/", listener);
    EXPECT_EQ(2035, refused.getCode());
    EXPECT_NE(std::string::npos, std::string(refused.getMessage()).find("Parameter check \"!_isShutdown\" failed at"));
    handle.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
    EXPECT_EQ(1, listener->calls.load());
}

TEST(HttpSessionProvider, ASessionOnABusyLentSchedulerIsNotHandedOut) {
    vrtest::SchedulerThread thread("lent");
    ASSERT_TRUE(thread.ok);
    Gate gate;
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(thread.id, std::make_shared<GateTask>(&gate), true)
                    .isSuccess());
    // Once entered, the gate task occupies the scheduler thread. Without this wait the session's
    // start-up could run first and succeed.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return gate.entered.load(); }));
    HttpSessionProvider provider;
    IHttpSessionOpaquePtr handle;
    VrResult r = provider.createSessionOnScheduler(0, thread.id, handle);
    // Released only after the call has returned, since start-up has to stay blocked for its whole
    // time limit.
    gate.release();
    EXPECT_EQ(2024, r.getCode());
    EXPECT_FALSE(handle);

    // The failed attempt leaves the lent scheduler usable: the same thread takes a new session
    // once it is free.
    ASSERT_EQ(2000, provider.createSessionOnScheduler(0, thread.id, handle).getCode());
    EXPECT_EQ(thread.id, std::dynamic_pointer_cast<HttpSessionExternal>(handle)->getSession()->getSchedulerId());
    handle.reset();
    bool ran = false;
    // A task still runs after the handle is gone, so ending the session did not end the thread it
    // was lent.
    EXPECT_TRUE(thread.run([&](IScheduler*) { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(HttpSessionProvider, Bodies) {
    HttpSessionProvider provider;
    IHttpBodyUploadPtr upload;
    ASSERT_EQ(2000, provider.createMessageUploader(upload).getCode());
    // A message uploader starts without a source, unlike the memory and file bodies below.
    EXPECT_FALSE(vrtest::sourceOf(upload));

    ASSERT_EQ(2000, provider.createMemoryBody(VrMemBlock("hello", 5), upload).getCode());
    auto source = vrtest::sourceOf(upload);
    ASSERT_TRUE(source);
    vruint64 size = 0;
    ASSERT_EQ(2000, source->getSize(size).getCode());
    EXPECT_EQ(5u, size);

    // A fresh pointer, because upload still holds the memory body and could not show that a failed
    // call hands nothing out.
    IHttpBodyUploadPtr missing;
    VrResult r = provider.createFileBody("/nonexistent/h44/body.bin", missing);
    EXPECT_TRUE(r.isError());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    EXPECT_FALSE(missing);

    std::string path = ::testing::TempDir() + "provider_body.bin";
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite("0123456789", 1, 10, f);
        // Closing flushes the ten bytes to disk before createFileBody looks at the file's size.
        fclose(f);
    }
    ASSERT_EQ(2000, provider.createFileBody(path.c_str(), upload).getCode());
    ASSERT_TRUE(vrtest::sourceOf(upload));
    ASSERT_EQ(2000, vrtest::sourceOf(upload)->getSize(size).getCode());
    EXPECT_EQ(10u, size);
    // Drops the body before its file is removed.
    upload.reset();
    remove(path.c_str());

    EXPECT_EQ(2005, provider.createReaderBody(nullptr, upload).getCode());
    std::shared_ptr<IHttpBodyComposer> composer;
    ASSERT_EQ(2000, provider.createBodyComposer(composer).getCode());
    EXPECT_EQ(2000, composer->addBody(vrtest::memoryBody("abc")).getCode());
}
