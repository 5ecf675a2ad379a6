// Cost of running jobs as stages: a director over N stages that complete inside their start, a
// parallel director whose last task wins, and a loopback connect through the connect manager.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <vector>
#include "JParallelDirector.h"
#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JStageDirector.h"

using namespace sockets::jscheduler;

namespace {

class InstantStage : public JStageBase {
public:
    // Completion is reported before start returns, so the director hears of it while still inside
    // its own call to this method.
    void start(IScheduler*) override { reportCompleted(); }
    void cancel() override {}
};

// One listener serves all three benchmarks. Completions of any kind go to done, but only a failed
// socket connect goes to failed; the other callbacks are deliberately without effect on the
// counts.
class CountingListener : public IStageDirectorListener, public IParallelDirectorListener,
                         public ISocketConnectManagerListener {
public:
    void onDirectorCompleted() override { ++done; }
    void onDirectorFailed(const VrResult&) override {}
    void onDirectorCancelled() override {}
    void onDirectorTimedOut() override {}
    void onParallelDone(bool) override { ++done; }
    void onParallelTimedOut() override {}
    void onParallelSlotFree() override {}
    void onSocketConnected(const std::shared_ptr<JSocket>&) override { ++done; }
    void onSocketConnectFailed(const VrResult&) override { ++failed; }
    long done = 0;
    long failed = 0;
};

// A task that does not win stays silent: it reports neither success nor failure when started.
class Task : public JParallelTaskBase {
public:
    explicit Task(bool wins) : _wins(wins) {}
    void start(IScheduler*) override {
        if (_wins) reportSuccess();
    }
    void cancel() override {}

private:
    bool _wins;
};

void BM_StageDirectorRun(benchmark::State& state) {
    JScheduler scheduler;
    auto listener = std::make_shared<CountingListener>();
    auto director = std::make_shared<JStageDirector>();
    director->setListener(listener);
    for (int i = 0; i < state.range(0); ++i) director->addStage(std::make_shared<InstantStage>());
    // The stages are added once and the same director is started again each time, so building them
    // is not measured. The scheduler is never run here, so the work timed is what happens inside
    // start.
    for (auto _ : state) director->start(&scheduler, 30000);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StageDirectorRun)->Arg(1)->Arg(5)->Arg(20);

void BM_ParallelDirectorLastWins(benchmark::State& state) {
    JScheduler scheduler;
    auto listener = std::make_shared<CountingListener>();
    std::shared_ptr<JParallelDirector> director;
    JParallelDirector::create(director);
    director->setListener(listener);
    for (auto _ : state) {
        // Unlike the stage benchmark, tasks are created and added anew for each start, so their
        // allocation is part of the time. With an argument of 8, only i = 7 gets a winning task;
        // the seven before it report nothing.
        for (int i = 0; i < state.range(0); ++i) director->addTask(std::make_shared<Task>(i + 1 == state.range(0)));
        director->start(&scheduler, 30000);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelDirectorLastWins)->Arg(2)->Arg(8);

class LoopbackSource : public IAddressSource {
public:
    void start(IScheduler*, const std::weak_ptr<IAddressTarget>& target) override {
        // The target is held weakly, so if it is already gone the address is simply dropped.
        // Otherwise it gets the address, in network byte order, before start returns.
        if (auto t = target.lock()) t->addIpv4(htonl(INADDR_LOOPBACK));
    }
    void cancel() override {}
};

class Creator : public IJSocketCreator {
public:
    // Returns an empty pointer when the socket cannot be created, so a caller must check the
    // result.
    std::shared_ptr<JSocket> createSocket(int family) override {
        auto socket = std::make_shared<JSocket>();
        if (socket->create(family, true).isError()) return NULL;
        return socket;
    }
};

// No accepting thread is needed: the kernel completes the handshake for a listening socket, so a
// connect can succeed before accept4 is called.
void BM_ConnectManagerLoopback(benchmark::State& state) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(server, 128);
    // The bind used port 0, so the port the kernel picked has to be read back before the loop
    // passes it to the manager.
    socklen_t length = sizeof(address);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    JScheduler scheduler;
    auto listener = std::make_shared<CountingListener>();
    auto source = std::make_shared<LoopbackSource>();
    auto creator = std::make_shared<Creator>();
    for (auto _ : state) {
        std::shared_ptr<JSocketConnectManager> manager;
        JSocketConnectManager::create(manager);
        manager->setSocketCreator(creator);
        manager->setAddressSource(source, ntohs(address.sin_port));
        // Taken before start, so an outcome reported inside that call is counted too. The loop
        // below ends on either a success or a failure.
        long before = listener->done + listener->failed;
        manager->start(&scheduler, listener);
        while (listener->done + listener->failed == before) scheduler.runOnce(10);
        // Taking the finished connection off the listen queue is kept out of the timing. Without
        // this step the queue would fill up over the iterations and later connects would stall.
        state.PauseTiming();
        int peer = ::accept4(server, NULL, NULL, SOCK_CLOEXEC);
        if (peer >= 0) ::close(peer);
        state.ResumeTiming();
    }
    ::close(server);
    // Failures are only counted during the loop, so a single one marks the whole run as failed
    // here.
    if (listener->failed != 0) state.SkipWithError("connect failed");
}
BENCHMARK(BM_ConnectManagerLoopback);

}  // namespace
