/*
 * Feeds finished HTTP responses and failures straight into the two receivers of a call's outcome,
 * with no network involved. RestCallbackAdapter turns an outcome into one call on a callback,
 * choosing it by status and by whether the callback wants JSON. RestProgress stores the outcome
 * instead, until a thread asks for it with wait or waitEvent. Recorder writes callback calls down
 * as text lines, so a test can compare a whole outcome with one string.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RestCallbackAdapter.h"
#include "RestProgress.h"
#include "VrJsonSerializer.h"
#include "VrLogCaptureTestUtil.h"

namespace {

std::string jsonText(const VrJsonValue& value) {
    VrString text;
    if (VrJsonSerializer::serialize(value, text).isError()) return "<none>";
    return text.c_str();
}

VrMemBlock blockOf(const std::string& s) { return VrMemBlock(s.data(), s.size()); }

comm::http::HttpResponseInfo responseOf(vruint32 status) {
    comm::http::HttpResponseInfo response;
    response.status = status;
    response.reasonPhrase = "Reason";
    response.headers.push_back(std::make_pair(VrString("Content-Type"), VrString("application/json")));
    return response;
}

// Writes down every call as one line.
class Recorder : public IRestCallback {
public:
    // The flag is what isJsonResponse answers, and it decides whether a 2xx body arrives parsed or
    // as raw bytes.
    explicit Recorder(bool json = true) : _json(json) {}
    void onSuccess(const comm::http::HttpResponseInfo& r, const VrJsonValue& answer) override {
        calls.push_back("success " + std::to_string(r.status) + " " + jsonText(answer));
    }
    void onRawSuccess(const comm::http::HttpResponseInfo& r, const VrMemBlock& body) override {
        calls.push_back("raw " + std::to_string(r.status) + " " +
                        std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()));
    }
    void onError(const VrResult& status, const VrJsonValue& answer) override {
        calls.push_back("error " + std::to_string(status.getCode()) + " " + jsonText(answer));
    }
    void onFailure(const VrResult& failure) override { calls.push_back("failure " + std::to_string(failure.getCode())); }
    bool isJsonResponse() override { return _json; }
    std::vector<std::string> calls;

private:
    bool _json;
};

TEST(RestCallbackAdapterTest, StatusAndBodyBecomeOneCallbackCall) {
    // Statuses 200 to 299 are successes, the others errors. An error code is 13000 plus the status
    // where a code exists for it, so 404 gives 13404, while 418 and 999 fall back to plain 13000.
    // A body that does not parse, an empty one included, yields null and a warning. The raw form
    // skips parsing on success, but an error body is parsed even for a raw callback.
    const struct {
        vruint32 status;
        const char* body;
        bool json;
        const char* call;
        bool warning;
    } cases[] = {
        {200, "{\"uploadUrl\":\"https://h/put/1?sig=a\"}", true, "success 200 {\"uploadUrl\":\"https://h/put/1?sig=a\"}", false},
        {201, "", true, "success 201 null", true},
        {200, "<html>not json</html>", true, "success 200 null", true},
        {204, "[1,2]", true, "success 204 [1,2]", false},
        {299, "{}", true, "success 299 {}", false},
        {200, "raw bytes", false, "raw 200 raw bytes", false},
        {300, "{}", true, "error 13300 {}", false},
        {307, "", true, "error 13307 null", true},
        {404, "{\"message\":\"no\"}", true, "error 13404 {\"message\":\"no\"}", false},
        {404, "{}", false, "error 13404 {}", false},
        {418, "{}", true, "error 13000 {}", false},
        {500, "oops", true, "error 13500 null", true},
        {999, "{}", true, "error 13000 {}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A new capture for each case, so a warning from an earlier row cannot count for this one.
        vrtest::LogCapture log;
        auto recorder = std::make_shared<Recorder>(c.json);
        RestCallbackAdapter adapter(recorder);
        // The adapter returns eNoError for error statuses as well: handling the answer succeeded,
        // and the callback learns the status.
        EXPECT_EQ(VrError::eNoError, adapter.handleSuccess(responseOf(c.status), blockOf(c.body)).getCode());
        EXPECT_EQ(std::vector<std::string>{c.call}, recorder->calls);
        EXPECT_EQ(c.warning, !log.messages(2).empty());
    }
}

TEST(RestCallbackAdapterTest, AWarningForABodyThatIsNotJsonDoesNotQuoteIt) {
    vrtest::LogCapture log;
    auto recorder = std::make_shared<Recorder>();
    RestCallbackAdapter adapter(recorder);
    // The body stands for an address with a signature in its query, which must not end up in the
    // log.
    adapter.handleSuccess(responseOf(200), blockOf("https://h/x?sig=SECRET"));
    ASSERT_EQ(1u, log.messages(2).size());
    EXPECT_EQ(std::string::npos, log.text().find("SECRET"));
}

TEST(RestCallbackAdapterTest, FailuresAreLoggedAndHandedOn) {
    vrtest::LogCapture log;
    auto recorder = std::make_shared<Recorder>();
    RestCallbackAdapter adapter(recorder);
    EXPECT_EQ(VrError::eNoError, adapter.handleFailure(VrResult(VrError::eTimeout)).getCode());
    EXPECT_EQ(std::vector<std::string>{"failure 2024"}, recorder->calls);
    EXPECT_TRUE(log.startsWith(3, "virtual VrResult RestCallbackAdapter::handleFailure(const VrResult &) - REST call failure"));
}

TEST(RestCallbackAdapterTest, AnAnswerForACallbackThatIsGoneIsDropped) {
    auto recorder = std::make_shared<Recorder>();
    RestCallbackAdapter adapter(recorder);
    // Drops the test's reference before the outcome arrives. Both handlers must still return
    // eNoError.
    recorder.reset();
    EXPECT_EQ(VrError::eNoError, adapter.handleSuccess(responseOf(200), blockOf("{}")).getCode());
    EXPECT_EQ(VrError::eNoError, adapter.handleFailure(VrResult(VrError::eTimeout)).getCode());
}

TEST(RestProgressTest, KeepsTheFirstOutcomeWithItsStatusCode) {
    const struct {
        vruint32 status;
        VrResultCode code;
    } cases[] = {{200, VrHttpStatus::eOK}, {201, VrHttpStatus::eCreated}, {206, VrHttpStatus::ePartialContent},
                 {404, VrHttpError::eNotFound}, {500, VrHttpError::eInternalServerError}};
    for (const auto& c : cases) {
        RestProgress progress(10000);
        // A 404 or 500 also enters through handleSuccess, since a response did arrive. The failure
        // that follows must not replace it.
        progress.handleSuccess(responseOf(c.status), blockOf("{\"a\":1}"));
        progress.handleFailure(VrResult(VrError::eTimeout));
        comm::http::HttpResponseInfo response;
        VrMemBlock body;
        EXPECT_EQ(c.code, progress.wait(response, body).getCode()) << c.status;
        EXPECT_EQ(c.status, response.status);
        EXPECT_STREQ("Reason", response.reasonPhrase.c_str());
        EXPECT_EQ(1u, response.headers.size());
        EXPECT_TRUE(body == blockOf("{\"a\":1}"));
        // Asking a second time gives the same code, so the first wait does not use the outcome up.
        EXPECT_EQ(c.code, progress.waitEvent(response, body).getCode());
    }
}

TEST(RestProgressTest, AFailureIsTheResultAndATimeOutIsWrapped) {
    vrtest::LogCapture log;
    RestProgress failed(10000);
    failed.handleFailure(VrResult(VrError::eUserCanceled, "cancelled"));
    comm::http::HttpResponseInfo response;
    VrMemBlock body;
    EXPECT_EQ(VrError::eUserCanceled, failed.wait(response, body).getCode());
    EXPECT_TRUE(log.contains(0, "RestProgress::handleFailure"));

    // Nothing is ever reported to this one, so both forms of waiting run into its short limit.
    RestProgress silent(20);
    // A marker value: finding 7 afterwards shows that a timed-out wait leaves the caller's
    // response untouched.
    response.status = 7;
    for (int form = 0; form < 2; ++form) {
        VrResult r = form == 0 ? silent.wait(response, body) : silent.waitEvent(response, body);
        EXPECT_EQ(VrError::eTimeout, r.getCode());
        // The code stays eTimeout while the message gains the wrapping text, so callers can still
        // test the code.
        EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
        EXPECT_EQ(7u, response.status);
    }
}

}  // namespace
