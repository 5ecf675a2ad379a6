// The script collector and the combined processor over scripted processors: each URL processed
// once, the sources and priorities of every report, the corrections per proxy.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "JCredentialsTestUtil.h"
#include "JScheduler.h"
#include "JScriptCollector.h"
#include "JSniffRecorders.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::IScheduler;
using sockets::jscheduler::JParallelDirector;
using sockets::jscheduler::JScheduler;

namespace {

// Reports its proxies when started, then ends without success; or never ends (hang).
class ScriptedProcessor : public JScriptProcessorBase {
public:
    ScriptedProcessor(const std::vector<std::pair<ProxyEndpoint, vrint32>>& proxies, bool hang)
        : _proxies(proxies), _hang(hang) {}
    void start(IScheduler*) override {
        ++starts;
        _notifyStarted();
        for (const auto& p : _proxies) _notifyProxy(p.first, p.second);
        if (!_hang) reportFailure();
    }
    void cancel() override { ++cancels; }
    static int starts;
    static int cancels;

private:
    std::vector<std::pair<ProxyEndpoint, vrint32>> _proxies;
    bool _hang;
};
int ScriptedProcessor::starts = 0;
int ScriptedProcessor::cancels = 0;

class ScriptedCreator : public IScriptProcessorCreator {
public:
    explicit ScriptedCreator(const std::vector<std::pair<ProxyEndpoint, vrint32>>& proxies, bool hang = false,
                             bool empty = false)
        : _proxies(proxies), _hang(hang), _empty(empty) {}
    std::shared_ptr<JScriptProcessorBase> createProcessor() override {
        ++made;
        if (_empty) return std::shared_ptr<JScriptProcessorBase>();
        return std::make_shared<ScriptedProcessor>(_proxies, _hang);
    }
    int made = 0;

private:
    std::vector<std::pair<ProxyEndpoint, vrint32>> _proxies;
    bool _hang;
    bool _empty;
};

ProxyEndpoint http(const char* host, vruint16 port) { return ProxyEndpoint(1, host, port); }

class ScriptCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedProcessor::starts = ScriptedProcessor::cancels = 0;
        ASSERT_EQ(2000, JParallelDirector::create(director).getCode());
        director->setListener(done);
        collector.setDirector(director);
        collector.setProxyResolver(&resolver);
        collector.setScriptProcessorCreators(&creators);
        collector.setTargetUrl("https://upload.test/");
    }
    void TearDown() override { director->cancel(); }
    void run(vruint32 timeoutMs = 5000) {
        director->start(&scheduler, timeoutMs);
        ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return done->finished(); }));
    }

    struct Done : public sockets::jscheduler::IParallelDirectorListener {
        void onParallelDone(bool) override { ++count; }
        void onParallelTimedOut() override { ++timeouts; }
        void onParallelSlotFree() override {}
        bool finished() const { return count + timeouts > 0; }
        int count = 0;
        int timeouts = 0;
    };

    JScheduler scheduler;
    std::shared_ptr<JParallelDirector> director;
    std::shared_ptr<Done> done = std::make_shared<Done>();
    vrtest::ResolverRecorder resolver;
    TScriptProcessorCreatorList creators;
    JScriptCollector collector;
};

}  // namespace

TEST_F(ScriptCollectorTest, OneUrlFromTwoSourcesIsProcessedOnceWithBothBits) {
    // The text parser finds the proxy twice (-20 and -25) and a SOCKS one; the PAC processor
    // finds the proxy with no correction. A creator that gives nothing is skipped.
    auto parser = std::make_shared<ScriptedCreator>(std::vector<std::pair<ProxyEndpoint, vrint32>>{
        {http("p.test", 8080), -25}, {http("p.test", 8080), -20}, {ProxyEndpoint(2, "s.test", 1080), -25}});
    auto nothing = std::make_shared<ScriptedCreator>(std::vector<std::pair<ProxyEndpoint, vrint32>>{}, false, true);
    auto pac = std::make_shared<ScriptedCreator>(std::vector<std::pair<ProxyEndpoint, vrint32>>{
        {http("p.test", 8080), 0}, {http("only-pac.test", 3128), 0}});
    creators = {parser, nothing, pac};

    vrtest::LogCapture log;
    collector.registerScript("http://wpad.test/proxy.pac", ProxyPriority(100, 1), 8192);
    collector.registerScript("http://wpad.test/proxy.pac", ProxyPriority(80, 1), 2048);
    EXPECT_EQ(1, parser->made);
    EXPECT_EQ(1, pac->made);
    EXPECT_TRUE(log.has(2, "Script processor not created for http://wpad.test/proxy.pac"));
    run();
    EXPECT_EQ(2, ScriptedProcessor::starts);
    // Map order of the endpoints; the larger correction wins; 10240 = 8192 | 2048.
    EXPECT_EQ((std::vector<std::string>{"1 only-pac.test:3128 100/2 10240/0", "1 p.test:8080 100/2 10240/0",
                                        "2 s.test:1080 75/2 10240/0"}),
              resolver.lines);
    EXPECT_EQ(JScriptUrlResolver::eFinished, collector.findUrl("http://wpad.test/proxy.pac")->getState());

    // Reported once more after processing: every proxy again, with that report alone.
    resolver.lines.clear();
    collector.registerScript("http://wpad.test/proxy.pac", ProxyPriority(20, 1), 2048);
    EXPECT_EQ(1, parser->made);
    EXPECT_EQ((std::vector<std::string>{"1 only-pac.test:3128 20/1 2048/0", "1 p.test:8080 20/1 2048/0",
                                        "2 s.test:1080 0/1 2048/0"}),
              resolver.lines);
}

TEST_F(ScriptCollectorTest, TimeOutStillDeliversWhatWasFound) {
    auto hanging = std::make_shared<ScriptedCreator>(
        std::vector<std::pair<ProxyEndpoint, vrint32>>{{http("slow.test", 8080), -20}}, true);
    creators = {hanging};
    collector.registerScript("http://a.test/x.pac", ProxyPriority(100, 1), 8192);
    // The processors' time-out comes a tenth before the discovery's.
    run(300);
    EXPECT_EQ(1, done->timeouts);
    EXPECT_EQ(1, ScriptedProcessor::cancels);
    EXPECT_EQ((std::vector<std::string>{"1 slow.test:8080 80/1 8192/0"}), resolver.lines);
}

TEST_F(ScriptCollectorTest, NoProcessorsFinishAtOnceAndDistinctUrlsRunApart) {
    collector.registerScript("http://a.test/x.pac", ProxyPriority(100, 1), 8192);
    collector.registerScript("http://A.test/x.pac", ProxyPriority(100, 1), 2048);
    run();
    EXPECT_EQ(1, done->count);
    EXPECT_TRUE(resolver.lines.empty());
    EXPECT_EQ(8192u, collector.findUrl("http://a.test/x.pac")->getSourceBits());
    EXPECT_EQ(2048u, collector.findUrl("http://A.test/x.pac")->getSourceBits());
}
