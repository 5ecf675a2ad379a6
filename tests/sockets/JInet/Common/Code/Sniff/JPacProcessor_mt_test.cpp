// Evaluator answers racing cancel: the pool thread finishes its run (output, reap, trigger)
// while the scheduler thread cancels and kills. Either the answer arrived before the cancel, or
// nothing reaches the listener; no evaluator is left either way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "JPacProcessor.h"
#include "JScriptProcessorTestUtil.h"

using namespace sockets::jinet;

TEST(JPacProcessorRace, AnswersRacingCancel) {
    const char* evaluator = VR_BINARY_DIR "/pac-eval";
    if (access(evaluator, X_OK) != 0) GTEST_SKIP() << "pac-eval not built";
    JPacProcessor::setEvaluatorPath(evaluator);
    vrtest::TempDir dir;
    ASSERT_TRUE(vrtest::writeFile(dir.file("a.pac"), "function FindProxyForURL(u, h) { return 'PROXY a.example:1'; }"));
    int answered = 0;
    for (int i = 0; i < 24; ++i) {
        std::shared_ptr<JPacProcessor> processor;
        ASSERT_EQ(VrError::eNoError, JPacProcessor::create(processor).getCode());
        vrtest::ScriptRun run;
        auto recorder = run.add(processor, "file://" + dir.file("a.pac"), "http://t.example/");
        run.director->start(&run.scheduler, 20000);
        // From at once to well after a typical run's end.
        for (int step = 0; step < i * 2; ++step) run.scheduler.runOnce(1);
        run.director->cancel();
        for (int step = 0; step < 10; ++step) run.scheduler.runOnce(1);
        if (recorder->finished == 1) {
            ++answered;
            EXPECT_EQ(1u, recorder->proxies.size());
            EXPECT_EQ(1, run.directorListener->done);
        } else {
            EXPECT_EQ(0, recorder->finished);
            EXPECT_TRUE(recorder->proxies.empty());
            EXPECT_EQ(0, run.directorListener->done);
        }
        processor.reset();
    }
    EXPECT_TRUE(vrtest::noEvaluatorLeft());
    // Both sides of the race were seen.
    EXPECT_LT(answered, 24);
}
