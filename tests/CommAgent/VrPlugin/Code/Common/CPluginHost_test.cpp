#include <gtest/gtest.h>

#include "PluginTestUtil.h"

using namespace plugintest;

namespace {

template <typename T>
std::shared_ptr<CPluginRegistrant<T>> registrant(const char* name, bool deleteObject, bool waitForDelete) {
    return std::make_shared<CPluginRegistrant<T>>(name, deleteObject, waitForDelete);
}

class FailingRegistrant : public CPluginRegistrant<PlainPlugin> {
public:
    FailingRegistrant() : CPluginRegistrant<PlainPlugin>("Failing", true, true) {}
    VrResult createPlugin(std::shared_ptr<IPlugin>&) override { return VrResult(VrError::eNoMemory); }
};

}  // namespace

TEST(CPluginHost, InstallAndGet) {
    AppScope scope;
    CPluginHost& host = scope.app->getPluginHost();
    VrResult r = host.installPlugin(nullptr);
    EXPECT_EQ(r.getCode(), VrError::ePreconditionFailed);
    ASSERT_EQ(host.installPlugin(registrant<PlainPlugin>("Plain", true, false)).getCode(), VrError::eNoError);
    EXPECT_EQ(host.installPlugin(registrant<PlainPlugin>("Plain", true, false)).getCode(), VrError::eExists);
    // Names are compared exactly.
    EXPECT_EQ(host.installPlugin(registrant<PlainPlugin>("plain", true, false)).getCode(), VrError::eNoError);

    std::shared_ptr<IPlugin> unknown;
    r = host.getPlugin("Missing", unknown);
    EXPECT_EQ(r.getCode(), VrError::eNotFound);
    EXPECT_EQ(std::string(r.getMessage()).find("Error returned"), 0u);

    int before = Counters::created();
    std::shared_ptr<IPlugin> a, b;
    ASSERT_EQ(host.getPlugin("Plain", a).getCode(), VrError::eNoError);
    ASSERT_EQ(host.getPlugin("Plain", b).getCode(), VrError::eNoError);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Counters::created(), before + 1);
    // The last reference ends through the delete notifier: the next request makes a new one.
    int destroyed = Counters::destroyed();
    a.reset();
    b.reset();
    EXPECT_EQ(Counters::destroyed(), destroyed + 1);
    ASSERT_EQ(host.getPlugin("Plain", a).getCode(), VrError::eNoError);
    EXPECT_EQ(Counters::created(), before + 2);
}

TEST(CPluginHost, KeptInstanceUntilReleased) {
    AppScope scope;
    CPluginHost& host = scope.app->getPluginHost();
    auto keeper = registrant<PlainPlugin>("Kept", false, false);
    ASSERT_EQ(host.installPlugin(keeper).getCode(), VrError::eNoError);
    std::shared_ptr<IPlugin> a;
    ASSERT_EQ(host.getPlugin("Kept", a).getCode(), VrError::eNoError);
    std::weak_ptr<IPlugin> weak = a;
    a.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(keeper->releasePlugin().getCode(), VrError::eNoError);
    EXPECT_TRUE(weak.expired());
}

TEST(CPluginHost, WaitForDeleteHoldsOneApplicationReference) {
    AppScope scope;
    CPluginApplication& app = *scope.app;
    CPluginHost& host = app.getPluginHost();
    ASSERT_EQ(host.installPlugin(registrant<PlainPlugin>("Waiting", true, true)).getCode(), VrError::eNoError);
    ASSERT_EQ(host.installPlugin(std::make_shared<FailingRegistrant>()).getCode(), VrError::eNoError);
    ASSERT_EQ(app.addRef().getCode(), VrError::eNoError);  // the process's own reference

    std::shared_ptr<IPlugin> p, q;
    ASSERT_EQ(host.getPlugin("Waiting", p).getCode(), VrError::eNoError);
    EXPECT_EQ(app.getRefCount(), 2u);
    ASSERT_EQ(host.getPlugin("Waiting", q).getCode(), VrError::eNoError);
    EXPECT_EQ(app.getRefCount(), 2u);
    // A failed creation gives its reference back.
    std::shared_ptr<IPlugin> f;
    EXPECT_EQ(host.getPlugin("Failing", f).getCode(), VrError::eNoMemory);
    EXPECT_EQ(app.getRefCount(), 2u);
    p.reset();
    q.reset();
    EXPECT_EQ(app.getRefCount(), 1u);

    app.release();
    EXPECT_TRUE(app.isQuitting());
    VrResult r = host.getPlugin("Waiting", p);
    EXPECT_EQ(r.getCode(), VrError::eBadStatus);
    EXPECT_NE(std::string(r.getMessage()).find("The process is already shutting down"), std::string::npos);
    EXPECT_EQ(app.getRefCount(), 0u);
}
