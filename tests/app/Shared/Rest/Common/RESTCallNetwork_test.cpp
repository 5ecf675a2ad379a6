// REST calls sent through the HTTP library's client session, over the started network layer, to
// the local TLS upload service: the request as the service records it, each kind of answer as the
// callback or the waiting progress hears it, and the call's HTTP session gone after the call.
#include <gtest/gtest.h>

#include "RESTCall.h"
#include "ZelFileBodyReader.h"
#include "RestServiceTestUtil.h"
#include "VrLogCaptureTestUtil.h"

// Initialized before main runs, so the layer is registered before a test starts. SetUp later
// checks how its start went.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

const char kGoodBody[] = "{\"contentType\":\"application/zip\",\"filename\":\"c.zip\"}";

class RESTCallNetwork : public vrtest::UploadServiceSuite {
protected:
    // A skip in the base SetUp returns from that function alone, so the skipped state is tested
    // here. Without the early return a skipped test would go on to the network assertion and could
    // be reported as failed.
    void SetUp() override {
        vrtest::UploadServiceSuite::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(2000, g_network->started.getCode());
    }
};

// One call to its answer; the call (and with it its session) is gone when this returns.
std::vector<std::string> answersOf(
    RESTCall& call, const std::function<VrResult(RESTCall&, const std::shared_ptr<IRestCallback>&)>& send,
    VrResult* sent = nullptr) {
    // The callback hears the answer, while the value returned by send tells how the sending itself
    // went. The two are kept apart, and a caller that wants the second passes sent.
    auto callback = std::make_shared<vrtest::RecordingRestCallback>();
    VrResult r = send(call, callback);
    if (sent) *sent = r;
    // An ASSERT cannot be used in a function that returns a value, so after a failed wait the code
    // goes on and returns whatever was recorded. That is why callers assert the size before they
    // read the first entry.
    EXPECT_TRUE(callback->waitFor(1));
    // Works on a copy of the recorded lines. The index f moves on failure lines alone, pairing the
    // nth such line with the nth stored failure: "failure 2005" becomes "failure 2005 " plus its
    // message. Tests on these lines therefore match a prefix.
    std::vector<std::string> calls = callback->calls();
    // A failure's text beside its line, for the test's message.
    for (size_t i = 0, f = 0; i < calls.size(); ++i)
        if (calls[i].compare(0, 8, "failure ") == 0 && f < callback->failures.size())
            calls[i] += std::string(" ") + callback->failures[f++].getMessage();
    return calls;
}

TEST_F(RESTCallNetwork, PostCarriesTheHeaderListInOrderAndHearsTheUploadUrl) {
    // Declared before the call, so it is destroyed after it.
    vrtest::RestRig rig(*service);
    std::vector<std::string> calls;
    {
        RESTCall call(1);
        call.addHeader("Content-type", "text/plain");
        // Replaces the value added just above, so the service must see one Content-type entry,
        // holding application/json.
        call.addHeader("Content-type", "application/json");
        calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
            return c.send(service->endpointUrl("yemdev").c_str(), kGoodBody, 15000, cb);
        });
    }
    ASSERT_EQ(1u, calls.size());
    // A find result of 0 means the line starts with this text. The port and the rest of the upload
    // address are left unchecked.
    EXPECT_EQ(0u, calls[0].find("success 200 {\"uploadUrl\":\"https://localhost:")) << calls[0];
    const std::vector<std::string> recorded = records();
    ASSERT_EQ(1u, recorded.size());
    const std::string& record = recorded[0];
    EXPECT_NE(std::string::npos, record.find("\"problems\": []")) << record;
    // Each header is searched as a whole name and value pair in the record's text, so comparing
    // the two positions compares their order in the request.
    const size_t agent = record.find("[\"User-Agent\", \"Quorvane/8.36.2.10982 (MacOSX)\"]");
    const size_t type = record.find("[\"Content-type\", \"application/json\"]");
    ASSERT_NE(std::string::npos, agent) << record;
    ASSERT_NE(std::string::npos, type) << record;
    EXPECT_LT(agent, type);
    // First and last occurrence coincide, so the name appears once. The body's own contentType has
    // no hyphen and does not disturb the search.
    EXPECT_EQ(record.find("Content-type"), record.rfind("Content-type")) << record;
    EXPECT_EQ(kGoodBody, vrtest::jsonMember(record, "body"));
}

TEST_F(RESTCallNetwork, AnswersReachTheCallbackByStatus) {
    vrtest::RestRig rig(*service);
    vrtest::LogCapture log;
    // "abc" is a body of exactly three bytes, which the service refuses with 400.
    {
        // The constructor argument selects the method: 1 for the POSTs and 2 for the PUTs in these
        // tests.
        RESTCall call(1);
        call.addHeader("Content-type", "application/json");
        auto calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
            return c.send(service->endpointUrl("yem").c_str(), "abc", 15000, cb);
        });
        ASSERT_EQ(1u, calls.size());
        // The status is added to 13000, so 400 arrives as 13400 and the 404 below as 13404. The
        // service's JSON answer still comes along with the error.
        EXPECT_EQ(0u, calls[0].find("error 13400 {\"error\":")) << calls[0];
        ASSERT_EQ(1u, records().size());
        EXPECT_EQ("abc", vrtest::jsonMember(records()[0], "body"));
    }
    {
        RESTCall call(1);
        auto calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
            return c.send((service->baseAddress() + "/nothing/here").c_str(), "abc", 15000, cb);
        });
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(0u, calls[0].find("error 13404 ")) << calls[0];
    }
    // A 200 that is not JSON: success with an empty document, after a warning.
    service->setControl("{\"body\": \"not json\", \"once\": true}");
    {
        RESTCall call(1);
        call.addHeader("Content-type", "application/json");
        auto calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
            return c.send(service->endpointUrl("yem").c_str(), kGoodBody, 15000, cb);
        });
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("success 200 null", calls[0]);
        bool warned = false;
        // The capture spans the whole test, so the warning is looked up by its text among the
        // level 2 messages rather than by a count.
        for (const std::string& m : log.messages(2)) warned |= m.find("is not JSON") != std::string::npos;
        EXPECT_TRUE(warned);
    }
    // A file PUT: 201 with an empty body is a success.
    const std::string path = dir->file("put-201.bin");
    vrtest::writeRandomFile(path, 5000, 3);
    {
        RESTCall call(2);
        call.addHeader("Content-type", "application/zip");
        VrResult sent;
        auto calls = answersOf(
            call,
            [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
                // The query belongs to the request but not to the stored name: the service keeps
                // this upload as direct-201.bin.
                return c.sendFile((service->baseAddress() + "/put/direct-201.bin?sig=abc").c_str(), path.c_str(),
                                  60000, cb);
            },
            &sent);
        // The accepted send and the service's answer are separate results, 2000 here and 201 on
        // the callback's line.
        EXPECT_EQ(2000, sent.getCode());
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("success 201 null", calls[0]);
        // Equal digests show that the service stored the file's bytes unchanged, which the 201
        // alone would not prove.
        EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/direct-201.bin"));
    }
}

TEST_F(RESTCallNetwork, TextThatIsNoUrlFailsThroughTheCallback) {
    vrtest::RestRig rig(*service);
    RESTCall call(1);
    VrResult sent;
    auto calls = answersOf(
        call,
        [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) { return c.send("not a url", "abc", 15000, cb); },
        &sent);
    ASSERT_EQ(1u, calls.size());
    // Any failure code is accepted here. What matters is that the callback hears it and that the
    // service records no request.
    EXPECT_EQ(0u, calls[0].find("failure ")) << calls[0];
    EXPECT_TRUE(records().empty());
}

// The library refuses a POST without a body before anything is sent; the callback hears it.
TEST_F(RESTCallNetwork, PostWithoutBodyIsRefusedThroughTheCallback) {
    vrtest::RestRig rig(*service);
    RESTCall call(1);
    auto calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
        // This overload takes no body: the number after the address is the timeout.
        return c.send(service->endpointUrl("yem").c_str(), 15000, cb);
    });
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].find("failure 2005 ")) << calls[0];
    EXPECT_TRUE(records().empty());
}

TEST_F(RESTCallNetwork, WithoutPublishedProvidersTheSendFailsAndTheCallbackHearsIt) {
    // The false argument leaves the providers unpublished, so the call cannot find what it needs
    // to send.
    vrtest::RestRig rig(*service, false);
    RESTCall call(1);
    auto callback = std::make_shared<vrtest::RecordingRestCallback>();
    VrResult r = call.send(service->endpointUrl("yem").c_str(), kGoodBody, 15000, callback);
    EXPECT_EQ(VrError::eNotFound, r.getCode()) << r.getMessage();
    // No wait is needed, because the callback has already been called when send returns. The same
    // failure is thus reported twice, once as the result and once as 2008 on the callback.
    ASSERT_EQ(1u, callback->calls().size());
    EXPECT_EQ("failure 2008", callback->calls()[0]);
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << r.getMessage();
    // The reader form reports through the callback only.
    auto second = std::make_shared<vrtest::RecordingRestCallback>();
    // Returns 2000 although the send fails, so a caller of this form that checks the result alone
    // would miss the failure. The file does not exist either, yet the callback hears 2008 as
    // before.
    EXPECT_EQ(2000, call.sendFile(service->endpointUrl("yem").c_str(), "/nonexistent", 15000, second).getCode());
    EXPECT_EQ(std::vector<std::string>{"failure 2008"}, second->calls());
    EXPECT_TRUE(records().empty());
}

TEST_F(RESTCallNetwork, ProgressKeepsTheAnswerForAWaitingThread) {
    vrtest::RestRig rig(*service);
    {
        RESTCall call(1);
        call.addHeader("Content-type", "application/json");
        std::shared_ptr<IRestCallProgress> progress;
        // This overload fills progress instead of calling a callback, and the answer is fetched
        // from it later.
        ASSERT_EQ(2000, call.send(service->endpointUrl("yemdev").c_str(), kGoodBody, 60000, progress).getCode());
        ASSERT_TRUE(progress);
        comm::http::HttpResponseInfo response;
        VrMemBlock body;
        // The waiting form reports the status added to 1000: 200 gives 1200, and the 201 below
        // gives 1201. Errors on the callback path count from 13000 instead.
        EXPECT_EQ(1200, progress->wait(response, body).getCode());
        EXPECT_EQ(200u, response.status);
        // Built from pointer and length, so the body needs no terminating zero.
        const std::string text(reinterpret_cast<const char*>(body.getData()), body.getSize());
        EXPECT_EQ(0u, vrtest::jsonMember(text, "uploadUrl").find("https://localhost:")) << text;
    }
    const std::string path = dir->file("progress.bin");
    vrtest::writeRandomFile(path, 70000, 4);
    {
        RESTCall call(2);
        std::shared_ptr<IRestCallProgress> progress;
        ASSERT_EQ(2000, call.sendFile((service->baseAddress() + "/put/progress.bin?sig=x").c_str(), path.c_str(), 60000,
                                      progress).getCode());
        comm::http::HttpResponseInfo response;
        VrMemBlock body;
        // The second way of waiting must deliver the same kind of result as wait.
        EXPECT_EQ(1201, progress->waitEvent(response, body).getCode());
        EXPECT_EQ(201u, response.status);
    }
    EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/progress.bin"));
}

}  // namespace

namespace {

// A cancelled call sends nothing more: the refusal reaches the callback, and no request reaches
// the service.
TEST_F(RESTCallNetwork, ACancelledCallSendsNothingMore) {
    vrtest::RestRig rig(*service);
    RESTCall call(1);
    call.addHeader("Content-type", "application/json");
    // Cancelling before anything was sent succeeds, and the call stays cancelled for both sends
    // below.
    EXPECT_EQ(2000, call.cancel().getCode());
    auto callback = std::make_shared<vrtest::RecordingRestCallback>();
    VrResult r = call.send(service->endpointUrl("yem").c_str(), kGoodBody, 15000, callback);
    EXPECT_EQ(VrError::eUserCanceled, r.getCode());
    // Read without waiting, since the refusal arrives during send itself.
    EXPECT_EQ(std::vector<std::string>{"failure 2028"}, callback->calls());
    std::shared_ptr<IRestCallProgress> progress;
    // With no callback to tell, the returned code carries the refusal.
    EXPECT_EQ(VrError::eUserCanceled,
              call.send(service->endpointUrl("yem").c_str(), kGoodBody, 15000, progress).getCode());
    EXPECT_TRUE(records().empty());
}

}  // namespace

namespace {

// A file reader that counts how often the library winds it back.
class CountingReader : public ZelFileBodyReader {
public:
    CountingReader(const std::string& path) : ZelFileBodyReader(path.c_str(), 4096) {}
    // Counts first and then lets the base class do the real winding back, so the upload still
    // reads the file from its start.
    VrResult rewind() override {
        ++rewinds;
        return ZelFileBodyReader::rewind();
    }
    // Atomic, so that a rewind on another thread does not race with the test's read.
    std::atomic<int> rewinds{0};
};

// A 307 on a PUT sends the body again from its first byte: the reader is wound back once more
// than for a PUT that is not redirected, and the whole file arrives.
TEST_F(RESTCallNetwork, A307OnAPutRewindsTheReader) {
    vrtest::RestRig rig(*service);
    const std::string path = dir->file("rewound.bin");
    // 1 << 20 is 1,048,576 bytes.
    vrtest::writeRandomFile(path, 1 << 20, 5);
    int rewinds[2] = {0, 0};
    // Index 0 uploads directly and gives the baseline, index 1 goes through the redirect.
    const char* routes[2] = {"/put/", "/redirect/"};
    for (int i = 0; i < 2; ++i) {
        // A separate name for each pass keeps the digest check from passing on the file stored by
        // the other one.
        const std::string name = "rewound-" + std::to_string(i) + ".bin";
        // A fresh reader starts its count at zero.
        auto reader = std::make_shared<CountingReader>(path);
        {
            RESTCall call(2);
            call.addHeader("Content-type", "application/zip");
            auto calls = answersOf(call, [&](RESTCall& c, const std::shared_ptr<IRestCallback>& cb) {
                return c.sendReader((service->baseAddress() + routes[i] + name + "?sig=abc").c_str(), reader, 60000,
                                    cb);
            });
            EXPECT_EQ(std::vector<std::string>{"success 201 null"}, calls) << routes[i];
        }
        // Read after the block has destroyed the call.
        rewinds[i] = reader->rewinds;
        EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/" + name)) << routes[i];
    }
    // Compared with the direct PUT rather than with a fixed number, because the library may rewind
    // before a first send too. If the direct pass counts 1, the redirected one must count 2.
    EXPECT_EQ(rewinds[0] + 1, rewinds[1]);
}

}  // namespace
