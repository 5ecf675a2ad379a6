#include <gtest/gtest.h>

#include "PluginTestUtil.h"

using namespace plugintest;

namespace {

template <typename T>
std::shared_ptr<CPluginRegistrant<T>> registrant(const char* name, bool deleteObject, bool waitForDelete) {
    return std::make_shared<CPluginRegistrant<T>>(name, deleteObject, waitForDelete);
}

}  // namespace

// Listeners run on the application's pool: one listener's calls in order, a slow one holding
// nobody else up, a gone one skipped.
TEST(CPluginHostMt, ListenersAndBroadcast) {
    AppScope scope;
    CPluginHost& host = scope.app->getPluginHost();
    auto slow = std::make_shared<RecordingListener>();
    auto fast = std::make_shared<RecordingListener>();
    auto gone = std::make_shared<RecordingListener>();
    slow->delayMs = 20;
    CListenersManager<IPluginHostListener>* manager = host.getListenersManager();
    vruint32 c1 = manager->addListener(slow);
    vruint32 c2 = manager->addListener(fast);
    vruint32 c3 = manager->addListener(gone);
    EXPECT_EQ(c1, 1u);
    EXPECT_EQ(c3, 3u);
    gone.reset();
    EXPECT_EQ(manager->removeListenerById(0).getCode(), VrError::eNotFound);
    EXPECT_EQ(manager->removeListenerById(4).getCode(), VrError::eNotFound);

    ASSERT_EQ(host.installPlugin(registrant<PlainPlugin>("One", true, false)).getCode(), VrError::eNoError);
    ASSERT_EQ(host.installPlugin(registrant<PlainPlugin>("Two", true, false)).getCode(), VrError::eNoError);
    std::shared_ptr<IPlugin> one, two;
    ASSERT_EQ(host.getPlugin("One", one).getCode(), VrError::eNoError);
    ASSERT_EQ(host.getPlugin("Two", two).getCode(), VrError::eNoError);

    EXPECT_EQ(host.broadcast(NULL, 1).getCode(), VrError::ePreconditionFailed);
    EXPECT_EQ(host.broadcast("hello", 7).getCode(), VrError::eNoError);
    EXPECT_EQ(static_cast<PlainPlugin*>(one.get())->lastText, "hello");
    EXPECT_EQ(static_cast<PlainPlugin*>(two.get())->lastValue, 7u);

    one.reset();
    // Each listener gets every event, in posting order, never on the posting thread.
    ASSERT_TRUE(fast->waitFor(3));
    ASSERT_TRUE(slow->waitFor(3));
    std::vector<std::string> expected = {"+One", "+Two", "-One"};
    EXPECT_EQ(slow->snapshot(), expected);
    EXPECT_EQ(fast->snapshot(), expected);
    for (auto id : slow->threads) EXPECT_NE(id, std::this_thread::get_id());
    for (auto id : fast->threads) EXPECT_NE(id, std::this_thread::get_id());

    EXPECT_EQ(manager->removeListenerById(c2).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->removeListenerById(c2).getCode(), VrError::eNotFound);
    EXPECT_EQ(manager->removeListener(slow).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->removeListener(slow).getCode(), VrError::eNotFound);
}
