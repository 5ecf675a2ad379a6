/*
 * Walks an operation chain through its states on a single thread, with the tests playing the REST
 * layer: they call start, then hand the chain each answer, error or cancel themselves. Every
 * answer becomes the input of the next operation, and the last one, a failure or a cancel ends the
 * chain with one callback result. Later events must leave callback, operations and counts
 * untouched. The last tests cover FileTransferOpSync, the callback that lets a thread wait for
 * that result.
 */
#include <gtest/gtest.h>

#include "FileTransferOpSync.h"
#include "FileTransferOpTestUtil.h"
#include "VrLogCaptureTestUtil.h"

namespace {

using vrtest::RecordingCallback;
using vrtest::TestChain;
using vrtest::TestOperation;
using vrtest::jsonOf;
using vrtest::jsonText;

const char kPostUrl[] = "https://files.example/fileupload/tenants/yem/public/path/endpoint-legacy?url";
// The query holds a recognisable value that the log test searches for.
const char kPutUrl[] = "https://bucket.example/put/1-c.zip?sig=SECRET123";

// A chain of two operations with a recording callback, not yet started. The operations need the
// chain when they are built, so they are added to it afterwards, and the order of adding is the
// order of running.
struct TwoOps {
    std::shared_ptr<TestChain> chain = std::make_shared<TestChain>();
    std::shared_ptr<TestOperation> first = std::make_shared<TestOperation>(chain, kPostUrl);
    std::shared_ptr<TestOperation> second = std::make_shared<TestOperation>(chain, kPutUrl);
    std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
    TwoOps() {
        chain->add(first);
        chain->add(second);
    }
};

TEST(FileTransferOpChainTest, NoOperationFailsWith2007FromWithinStart) {
    vrtest::LogCapture log;
    auto chain = std::make_shared<TestChain>();
    auto callback = std::make_shared<RecordingCallback>();
    chain->start(jsonOf("{\"path\":\"/a/c.zip\"}"), callback);
    // Already there when start returns: a caller must be ready for its callback during the call.
    ASSERT_EQ(1u, callback->failures.size());
    EXPECT_EQ(VrError::eNotInitialized, callback->failures[0]);
    // With no operation there is no URL to name, so the log line uses a placeholder.
    EXPECT_TRUE(log.startsWith(5, "REST call failure for <unknown url>"));
}

TEST(FileTransferOpChainTest, EachAnswerIsTheNextInputAndTheLastEndsTheChain) {
    TwoOps t;
    const std::string input = "{\"contentType\":\"application/zip\",\"path\":\"/a/c.zip\"}";
    t.chain->start(jsonOf(input), t.callback);
    ASSERT_EQ(1, t.first->launches);
    // The text arrives unchanged, with its keys in the same order.
    EXPECT_EQ(std::vector<std::string>{input}, t.first->inputs());
    EXPECT_EQ(0, t.second->launches);

    // Nested values, a null and a field the chain has no use for must all reach the second
    // operation intact.
    const std::string answer = "{\"extra\":[1,2,{\"x\":null}],\"uploadUrl\":\"https://b/put/1?sig=a\"}";
    comm::http::HttpResponseInfo response;
    response.status = 200;
    t.chain->onSuccess(response, jsonOf(answer));
    ASSERT_EQ(1, t.second->launches);
    EXPECT_EQ(std::vector<std::string>{answer}, t.second->inputs());
    EXPECT_EQ(0u, t.callback->results());

    response.status = 201;
    t.chain->onSuccess(response, jsonOf("{}"));
    ASSERT_EQ(1u, t.callback->outputs.size());
    // The final output is built from the last answer alone. The first answer served only as input.
    EXPECT_EQ("done:{}", t.callback->outputs[0]);
    EXPECT_TRUE(t.callback->failures.empty());
    // A stray later answer changes nothing.
    t.chain->onSuccess(response, jsonOf("{}"));
    t.chain->onFailure(VrResult(VrError::eSomeError));
    t.chain->cancel();
    EXPECT_EQ(1u, t.callback->results());
    // A cancel after the end is not passed on to an operation that has already finished.
    EXPECT_EQ(0, t.second->cancels);
    EXPECT_EQ(1, t.first->launches);
}

TEST(FileTransferOpChainTest, CancelDuringTheSecondReports2028OnceAndLogsNoQuery) {
    vrtest::LogCapture log;
    TwoOps t;
    t.chain->start(jsonOf("{}"), t.callback);
    t.chain->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{\"uploadUrl\":\"x\"}"));
    ASSERT_EQ(1, t.second->launches);
    t.chain->cancel();
    // The cancel goes to the operation that is running, and the callback hears of it at once,
    // without waiting for an answer.
    EXPECT_EQ(1, t.second->cancels);
    ASSERT_EQ(1u, t.callback->failures.size());
    EXPECT_EQ(VrError::eUserCanceled, t.callback->failures[0]);
    // The answer that was already on its way, and a second cancel, are dropped.
    t.chain->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{}"));
    t.chain->cancel();
    EXPECT_EQ(1u, t.callback->results());
    EXPECT_EQ(1, t.second->cancels);
    EXPECT_EQ(1, t.first->launches);
    // The line break straight after the path shows that the query was cut off and not merely
    // masked.
    EXPECT_TRUE(log.startsWith(5, "REST call error for https://bucket.example/put/1-c.zip\n"));
    EXPECT_EQ(std::string::npos, log.text().find("sig="));
    EXPECT_EQ(std::string::npos, log.text().find("SECRET123"));
}

TEST(FileTransferOpChainTest, ErrorStatusEndsTheChainBeforeTheNextOperation) {
    vrtest::LogCapture log;
    TwoOps t;
    t.chain->start(jsonOf("{}"), t.callback);
    t.chain->onError(VrResult(VrHttpError::eNotFound), jsonOf("{\"message\":\"no\"}"));
    ASSERT_EQ(1u, t.callback->failures.size());
    // The HTTP error code reaches the callback as it is, not folded into a general failure.
    EXPECT_EQ(VrHttpError::eNotFound, t.callback->failures[0]);
    EXPECT_EQ(0, t.second->launches);
    // The log names the operation that was running, here the first, without its query.
    EXPECT_TRUE(log.startsWith(5, std::string("REST call error for ") +
                                      "https://files.example/fileupload/tenants/yem/public/path/endpoint-legacy\n"));
}

TEST(FileTransferOpChainTest, ALaunchThatFailsAndAlsoReportsIsOneFailure) {
    vrtest::LogCapture log;
    TwoOps t;
    // As a REST call whose send fails: the failure reaches the chain, then launch returns it.
    t.second->onLaunch = [](TestOperation& op) {
        VrResult failure(VrError::eBadParameter, "no uploadUrl");
        // This ends the chain while launch is still on the stack. The same failure then comes back
        // as the return value and must be ignored.
        op.chain()->onFailure(failure);
        return failure;
    };
    t.chain->start(jsonOf("{}"), t.callback);
    t.chain->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{}"));
    ASSERT_EQ(1u, t.callback->failures.size());
    EXPECT_EQ(VrError::eBadParameter, t.callback->failures[0]);
    // Log lines are counted as well, since a repeated failure could be dropped for the callback
    // and still be logged twice.
    size_t lines = 0;
    for (const std::string& m : log.messages(5))
        if (m.find("REST call failure for") == 0) ++lines;
    EXPECT_EQ(1u, lines);
}

TEST(FileTransferOpChainTest, AFirstLaunchFailureReachesTheCallbackFromStart) {
    TwoOps t;
    // Here the failure is only returned and never reported, so the chain has to pass it to the
    // callback itself.
    t.first->onLaunch = [](TestOperation&) { return VrResult(VrError::eBadParameter); };
    t.chain->start(jsonOf("{}"), t.callback);
    ASSERT_EQ(1u, t.callback->failures.size());
    EXPECT_EQ(VrError::eBadParameter, t.callback->failures[0]);
    EXPECT_EQ(0, t.second->launches);
}

TEST(FileTransferOpChainTest, StartIsOnceAndCancelBeforeStartWins) {
    TwoOps t;
    t.chain->start(jsonOf("{}"), t.callback);
    auto late = std::make_shared<RecordingCallback>();
    t.chain->start(jsonOf("{}"), late);
    // The second start fails towards its own callback and leaves the running chain alone: no new
    // launch, and no result for the first callback.
    ASSERT_EQ(1u, late->failures.size());
    EXPECT_EQ(VrError::eBadState, late->failures[0]);
    EXPECT_EQ(1, t.first->launches);
    EXPECT_EQ(0u, t.callback->results());

    TwoOps c;
    // There is no callback to tell yet, so the cancel is remembered and reported by the start that
    // follows.
    c.chain->cancel();
    c.chain->start(jsonOf("{}"), c.callback);
    ASSERT_EQ(1u, c.callback->failures.size());
    EXPECT_EQ(VrError::eUserCanceled, c.callback->failures[0]);
    EXPECT_EQ(0, c.first->launches);
}

TEST(FileTransferOpChainTest, ACallbackMayDropTheLastReferenceToTheChain) {
    // Owns the chain until a result comes and lets go of it inside the callback, while the chain's
    // own code is still running.
    struct Dropper : IFileTransferOpCallback {
        std::shared_ptr<TestChain> chain;
        int results = 0;
        void onComplete(const VrString&) override { ++results; chain.reset(); }
        void onFailure(const VrResult&) override { ++results; chain.reset(); }
    };
    auto chain = std::make_shared<TestChain>();
    auto op = std::make_shared<TestOperation>(chain, kPostUrl);
    chain->add(op);
    auto dropper = std::make_shared<Dropper>();
    dropper->chain = chain;
    std::weak_ptr<TestChain> weak = chain;
    chain->start(jsonOf("{}"), dropper);
    // Keeps the chain alive through the call, so the reset in the callback does not destroy it
    // underneath onSuccess.
    std::shared_ptr<IRestCallback> asCallback = chain;  // as the REST layer holds it during a call
    chain.reset();
    asCallback->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{}"));
    asCallback.reset();
    EXPECT_EQ(1, dropper->results);
    // op still exists at this point, so its link back to the chain cannot be an owning one.
    // Otherwise the chain would never be freed.
    EXPECT_TRUE(weak.expired());
}

TEST(FileTransferOpSyncTest, KeepsTheFirstResultForTheWaiter) {
    FileTransferOpSync sync(10000);
    // The result is stored before anyone waits, so the wait below returns at once.
    sync.onComplete(VrString("out"));
    sync.onFailure(VrResult(VrError::eSomeError));
    // Preset to an error so that the eNoError below is seen to come from wait.
    VrResult result(VrError::eBadState);
    VrString output;
    // Two results are in play: the return value tells whether the wait worked, and the first
    // argument receives how the operation ended.
    ASSERT_EQ(VrError::eNoError, sync.wait(result, output).getCode());
    EXPECT_EQ(VrError::eNoError, result.getCode());
    EXPECT_STREQ("out", output.c_str());
    // Once set, the event stays set.
    result = VrResult(VrError::eBadState);
    ASSERT_EQ(VrError::eNoError, sync.waitEvent(result, output).getCode());
    EXPECT_EQ(VrError::eNoError, result.getCode());

    FileTransferOpSync failed(10000);
    failed.onFailure(VrResult(VrError::eUserCanceled));
    // A failed operation is still a successful wait, so callers have to look at both codes.
    ASSERT_EQ(VrError::eNoError, failed.waitEvent(result, output).getCode());
    EXPECT_EQ(VrError::eUserCanceled, result.getCode());
}

TEST(FileTransferOpSyncTest, AWaitThatTimesOutGives2024WrappedAndLeavesTheOutValues) {
    FileTransferOpSync sync(30);
    // Tries both ways of waiting on one object, which also shows that a timeout does not use it
    // up.
    for (int form = 0; form < 2; ++form) {
        VrResult result(VrError::eBadState);
        VrString output("untouched");
        VrResult r = form == 0 ? sync.wait(result, output) : sync.waitEvent(result, output);
        EXPECT_EQ(VrError::eTimeout, r.getCode());
        // The timeout keeps its code but carries an added message around it.
        EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned")) << r.getMessage();
        EXPECT_EQ(VrError::eBadState, result.getCode());
        EXPECT_STREQ("untouched", output.c_str());
    }
}

TEST(FileTransferOpSyncTest, AChainReportsThroughTheSyncObject) {
    TwoOps t;
    auto sync = std::make_shared<FileTransferOpSync>(10000);
    // The chain takes the sync object like any other callback. The answers are given before the
    // wait because this one thread plays both sides.
    t.chain->start(jsonOf("{}"), sync);
    t.chain->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{\"a\":1}"));
    t.chain->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{\"b\":2}"));
    VrResult result;
    VrString output;
    ASSERT_EQ(VrError::eNoError, sync->wait(result, output).getCode());
    EXPECT_EQ(VrError::eNoError, result.getCode());
    EXPECT_STREQ("done:{\"b\":2}", output.c_str());
}

}  // namespace
