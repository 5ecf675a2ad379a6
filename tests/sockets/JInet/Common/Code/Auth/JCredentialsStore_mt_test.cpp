// The credentials store shared by scheduler threads while its dialog answers on a pool thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JCredentialsTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using vrtest::RecordingCredentialsListener;
using vrtest::ScriptedCredentialsUI;

namespace {

const CredentialsKey kRealm(VrString("Basic"), VrString("corp"));
const CredentialsKey kProxy(VrString("Basic"), VrString("proxy.test : 8080"));

}  // namespace

// Two scheduler threads ask for the same proxy's credentials over and over, forgetting them now
// and then, while the dialog's answers come in on the pool: every request hears exactly one
// answer, with the right bytes, on its own thread.
TEST(JCredentialsStoreMt, DialogAnswersRaceRequestsOnTwoSchedulers) {
    vrtest::CredentialsStoreEnv env;
    auto ui = std::make_shared<ScriptedCredentialsUI>();
    ui->answerAlways(vrtest::accept("alice", "p\xc3\xa4ss", false));
    auto store = env.newStore();
    store->setCredentialsUI(ui);

    std::atomic<int> wrong{0};
    auto body = [&](int seed) {
        JScheduler scheduler;
        const std::thread::id me = std::this_thread::get_id();
        class ThreadCheckingListener : public RecordingCredentialsListener {
        public:
            ThreadCheckingListener(std::thread::id id, std::atomic<int>* wrong) : _id(id), _wrong(wrong) {}
            void onUserCredentialsAcquired(const UserCredentials& c) override {
                if (std::this_thread::get_id() != _id) ++*_wrong;
                RecordingCredentialsListener::onUserCredentialsAcquired(c);
            }

        private:
            std::thread::id _id;
            std::atomic<int>* _wrong;
        };
        for (int round = 0; round < 150; ++round) {
            auto l = std::make_shared<ThreadCheckingListener>(me, &wrong);
            store->acquireCredentials(kRealm, kProxy, &scheduler, 10000, l);
            if ((round + seed) % 5 == 4) {
                // Withdrawn at once (or already answered): at most one answer, and none later.
                store->cancelAcquisition(kRealm, kProxy, &scheduler, l.get());
                for (int i = 0; i < 3; ++i) scheduler.runOnce(0);
                if (l->count() > 1) ++wrong;
                continue;
            }
            if (!vrtest::pumpUntil(scheduler, [&] { return l->count() >= 1; })) {
                ++wrong;
                continue;
            }
            scheduler.runOnce(0);
            const std::vector<std::string> events = l->events();
            if (events != std::vector<std::string>{"user |alice|p\xc3\xa4ss"}) ++wrong;
            if ((round + seed) % 3 == 0) store->forgetCredentials(kRealm, kProxy);
        }
        vrtest::pumpUntil(scheduler, [&] { return scheduler.getTriggeredTaskCount() == 0; });
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0u, store->getPendingCount());
    EXPECT_GE(ui->shown().size(), 2u);
    store->shutdown();
}

namespace {

// Storage whose enciphered node opens only when the test says: the dialog answer's save waits
// there, on the pool thread, with the store held.
class GatedStorage : public JInetPersistentRegistryStorage {
public:
    std::shared_ptr<VrRegEntry> openEncryptedNode(const VrString& path, const VrString& keyText,
                                                  vruint32 scope) override {
        std::unique_lock<std::mutex> hold(mutex);
        if (gate) {
            entered = true;
            changed.notify_all();
            changed.wait(hold, [this] { return open; });
        }
        return JInetPersistentRegistryStorage::openEncryptedNode(path, keyText, scope);
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool gate = false;
    bool entered = false;
    bool open = false;
};

}  // namespace

// The last owner lets the store go while its dialog answer is being handed in: the pool thread
// ends up releasing the store, and must not wait for itself.
TEST(JCredentialsStoreMt, StoreReleasedOnItsOwnPoolThread) {
    vrtest::CredentialsStoreEnv env;
    auto storage = std::make_shared<GatedStorage>();
    JInetConfig config;
    config.setPersistentStorage(storage);
    config.setProductConfig(env.config.getProductConfig());
    auto ui = std::make_shared<ScriptedCredentialsUI>();
    ui->push(vrtest::accept("u", "p", true));
    auto store = std::make_shared<JCredentialsStore>();
    store->setConfig(&config);
    store->load();
    store->setCredentialsUI(ui);
    {
        std::lock_guard<std::mutex> hold(storage->mutex);
        storage->gate = true;
    }
    JScheduler scheduler;
    auto l = std::make_shared<RecordingCredentialsListener>();
    store->acquireCredentials(kRealm, kProxy, &scheduler, 10000, l);
    {
        std::unique_lock<std::mutex> hold(storage->mutex);
        ASSERT_TRUE(storage->changed.wait_for(hold, std::chrono::seconds(10), [&] { return storage->entered; }));
    }
    std::weak_ptr<JCredentialsStore> weak = store;
    store.reset();
    EXPECT_FALSE(weak.expired());  // the pool thread holds it now
    {
        std::lock_guard<std::mutex> hold(storage->mutex);
        storage->open = true;
        storage->changed.notify_all();
    }
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return l->count() == 1 && weak.expired(); }));
    EXPECT_EQ(std::vector<std::string>{"user |u|p"}, l->events());
}
