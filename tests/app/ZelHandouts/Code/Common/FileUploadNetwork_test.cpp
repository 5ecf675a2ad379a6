// One file's upload as the uploader runs it: the file-upload chain from its factory, over the
// started network layer, to the local TLS upload service, waited on through the sync object.
#include <gtest/gtest.h>

#include "FileTransferOpSync.h"
#include "FileUpload.h"
#include "FileUploadEnvironments.h"
#include "RestServiceTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"

// Initialised at namespace scope, so the layer is registered before a test runs; SetUp checks the
// outcome kept in its started member.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

const char kTenantPath[] = "/fileupload/tenants/%s/public/path/endpoint-legacy";

// Log lines are the text and then the result's own lines.
bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    // compare looks at no more than the prefix's length, and a line shorter than the prefix
    // compares unequal, so it is no match.
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

class FileUploadNetwork : public vrtest::UploadServiceSuite {
protected:
    void SetUp() override {
        vrtest::UploadServiceSuite::SetUp();
        // A skip in the base SetUp returns from that function only. Without this check the code
        // below would go on and dereference a service that may not exist.
        if (IsSkipped()) return;
        ASSERT_EQ(2000, g_network->started.getCode());
        rig.reset(new vrtest::RestRig(*service));
        log.reset(new vrtest::LogCapture());
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there may be no service to ask for
        // records.
        if (service) {
            // Whatever the test did, no line of the log holds an upload URL's signature.
            for (const std::string& record : records()) {
                const std::string signature = vrtest::signatureOf(vrtest::jsonMember(record, "uploadUrl"));
                // An empty signature would be found at position 0 of every line and fail the check
                // below, so records without one are passed over.
                if (signature.empty()) continue;
                for (const std::string& line : log->messages())
                    EXPECT_EQ(std::string::npos, line.find(signature)) << line;
            }
        }
        // The rig was built on *service, so it goes before the base class tears the service down.
        log.reset();
        rig.reset();
        vrtest::UploadServiceSuite::TearDown();
    }

    static std::string endpoint(const char* tenant) {
        // The pattern without its "%s" is 48 characters; with "yemdev" the path takes 54, well
        // inside the buffer.
        char path[128];
        snprintf(path, sizeof(path), kTenantPath, tenant);
        return path;
    }

    // Uploads path through a chain for the base address and endpoint; the sync object's result.
    VrResult upload(const std::string& base, const std::string& endpointPath, const std::string& path,
                    std::vector<std::string>* lines = nullptr) {
        std::shared_ptr<FileUpload> chain = FileUploadFactory().createFileUpload(base.c_str(), endpointPath.c_str());
        // The limit is far above the 200 of the timeout test, so that the upload's own result ends
        // the wait, even for the largest file.
        auto sync = std::make_shared<FileTransferOpSync>(600000);
        VrJsonValue input(VrJsonValue::kEmptyObject);
        // An empty path leaves the member out altogether, which is how a test asks for an input
        // without "path".
        if (!path.empty()) input.setMember("path", path.c_str());
        chain->start(input, sync);
        VrResult result;
        // Starts non-empty so that the check below proves wait wrote the output. wait's own return
        // value says only that a result came; the upload's success or failure is in result.
        VrString output("x");
        EXPECT_EQ(2000, sync->wait(result, output).getCode());
        EXPECT_STREQ("", output.c_str());
        chain.reset();
        if (lines) *lines = log->messages();
        return result;
    }

    // nginx's line for a request whose path starts with prefix, once it is written.
    std::string accessLine(const std::string& prefix) {
        std::string found;
        vrthreadtest::waitUntil(
            [&] {
                // The loop does not stop at a match, so the last matching line wins. The log is
                // polled because the line may appear after the client has its answer; if none
                // comes in time the string stays empty and the caller's expectation fails.
                for (const std::string& line : service->accessLog())
                    if (line.compare(0, prefix.size(), prefix) == 0) found = line;
                return !found.empty();
            },
            30);
        return found;
    }

    std::unique_ptr<vrtest::RestRig> rig;
    std::unique_ptr<vrtest::LogCapture> log;
};

TEST_F(FileUploadNetwork, PostThenPutForEachEnvironmentsTenant) {
    const std::string path = dir->file("c.zip");
    vrtest::writeRandomFile(path, 1 << 20, 11);
    const char* tenants[] = {"yemdev", "yemdev", "yem", "yem"};
    // Environments 0 and 1 share one tenant, 2 and 3 the other, so each tenant is uploaded to
    // twice.
    for (vruint32 env = 0; env < 4; ++env) {
        VrString base, endpointPath;
        ASSERT_EQ(2000, fileUploadEnvironment(env, base, endpointPath).getCode());
        EXPECT_EQ(endpoint(tenants[env]), endpointPath.c_str());
        // The records pile up over the loop; comparing with the count before shows that this
        // upload added exactly one.
        const size_t before = records().size();
        // Only the path comes from the environment. Its base address is dropped in favour of the
        // local service's, so nothing leaves the machine.
        VrResult result = upload(service->baseAddress(), endpointPath.c_str(), path);
        EXPECT_EQ(2000, result.getCode()) << env << ": " << result.getMessage();
        const std::vector<std::string> recorded = records();
        ASSERT_EQ(before + 1, recorded.size());
        const std::string& record = recorded.back();
        EXPECT_EQ(tenants[env], vrtest::jsonMember(record, "tenant")) << record;
        EXPECT_EQ(endpoint(tenants[env]) + "?url", vrtest::jsonMember(record, "target"));
        EXPECT_EQ("{\"contentType\":\"application/zip\",\"filename\":\"c.zip\"}", vrtest::jsonMember(record, "body"));
        EXPECT_NE(std::string::npos, record.find("\"problems\": []")) << record;
        const std::string stored = vrtest::jsonMember(record, "uploadName");
        EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/" + stored)) << stored;
        // "PUT /put/" is 9 characters and " 201" is 4, hence 13 plus the stored name: the
        // comparison ends right after the status.
        EXPECT_EQ("PUT /put/" + stored + " 201", accessLine("PUT /put/" + stored).substr(0, 13 + stored.size()));
        EXPECT_NE(std::string::npos, accessLine("PUT /put/" + stored).find("\"application/zip\""));
    }
}

TEST_F(FileUploadNetwork, HundredMebibytesArriveWithTheSameDigest) {
    const std::string path = dir->file("big.zip");
    // 100 << 20 is 104857600 bytes.
    vrtest::writeRandomFile(path, 100u << 20, 12);
    VrResult result = upload(service->baseAddress(), endpoint("yem"), path);
    ASSERT_EQ(2000, result.getCode()) << result.getMessage();
    const std::string stored = vrtest::jsonMember(records().back(), "uploadName");
    EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/" + stored));
    // Frees both copies, some 200 MiB, without waiting for the suite's folder to go.
    unlink(path.c_str());
    unlink((service->store() + "/" + stored).c_str());
}

// A 307 keeps the method and the body, so the client has to send the file from its first byte
// again; the equal digests show that it did.
TEST_F(FileUploadNetwork, A307OnThePutSendsTheWholeFileAgain) {
    const std::string path = dir->file("moved.zip");
    vrtest::writeRandomFile(path, 1 << 20, 13);
    service->setControl("{\"upload\": \"redirect\", \"once\": true}");
    VrResult result = upload(service->baseAddress(), endpoint("yem"), path);
    ASSERT_EQ(2000, result.getCode()) << result.getMessage();
    const std::string stored = vrtest::jsonMember(records().back(), "uploadName");
    EXPECT_EQ(0u, vrtest::jsonMember(records().back(), "uploadUrl").find(service->baseAddress() + "/redirect/"));
    // Position 0 ties the match to the line's start. A line that never came is empty, gives npos
    // and fails.
    EXPECT_EQ(0u, accessLine("PUT /redirect/" + stored).find("PUT /redirect/" + stored + " 307"));
    EXPECT_EQ(vrtest::fileSha256(path), vrtest::fileSha256(service->store() + "/" + stored));
}

TEST_F(FileUploadNetwork, FailuresOfEitherRequestEndTheChain) {
    const std::string path = dir->file("f.zip");
    vrtest::writeRandomFile(path, 10000, 14);

    // No "uploadUrl" in the answer: the upload cannot start; the URL logged is empty.
    service->setControl("{\"noUploadUrl\": true, \"once\": true}");
    std::vector<std::string> lines;
    VrResult result = upload(service->baseAddress(), endpoint("yem"), path, &lines);
    EXPECT_EQ(VrError::eNotFound, result.getCode()) << result.getMessage();
    EXPECT_TRUE(hasLineStarting(lines, "REST call failure for \n"));

    // 500 on the PUT: 13500, logged with the URL but not its signature.
    service->setControl("{\"upload\": \"fail\", \"failStatus\": 500, \"once\": true}");
    result = upload(service->baseAddress(), endpoint("yem"), path, &lines);
    // The HTTP status is added to 13000: 500 gives 13500, and the 503 further down gives 13503.
    EXPECT_EQ(13500, result.getCode()) << result.getMessage();
    const std::string url = vrtest::jsonMember(records().back(), "uploadUrl");
    // The signature travels in the query, so cutting the URL at "?" gives the form that may be
    // logged.
    const std::string logged = "REST call error for " + url.substr(0, url.find('?'));
    EXPECT_TRUE(hasLineStarting(lines, logged + "\n")) << logged;

    // A status on the POST.
    service->setControl("{\"status\": 503, \"once\": true}");
    EXPECT_EQ(13503, upload(service->baseAddress(), endpoint("yemdev"), path).getCode());
}

TEST_F(FileUploadNetwork, BadInputOrBaseAddressSendsNothing) {
    const std::string path = dir->file("n.zip");
    vrtest::writeRandomFile(path, 100, 15);
    const std::string port = std::to_string(service->port());
    const std::string bases[] = {"http://localhost:" + port,       "https://localhost:" + port + "/",
                                 "https://localhost:" + port + "/x", "https://user@localhost:" + port,
                                 "https://localhost:" + port + "?a", "localhost:" + port,
                                 ""};
    for (const std::string& base : bases)
        EXPECT_EQ(VrError::eBadParameter, upload(base, endpoint("yem"), path).getCode()) << base;
    // No "path" in the input.
    EXPECT_EQ(VrError::eNotFound, upload(service->baseAddress(), endpoint("yem"), "").getCode());
    // Holds for all the uploads above together: none got as far as a request the service recorded.
    EXPECT_TRUE(records().empty());
}

TEST_F(FileUploadNetwork, CancelDuringThePutIsOneResult) {
    const std::string path = dir->file("cancel.zip");
    // At 64 MiB the upload should still be running when the cancel comes; a small file could
    // finish first and report completion.
    vrtest::writeRandomFile(path, 64u << 20, 16);
    std::shared_ptr<FileUpload> chain = FileUploadFactory().createFileUpload(service->baseAddress().c_str(),
                                                                            endpoint("yem").c_str());
    auto results = std::make_shared<vrtest::TransferResults>();
    VrJsonValue input(VrJsonValue::kEmptyObject);
    input.setMember("path", path.c_str());
    chain->start(input, results);
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return chain->getProgress() > 0; }, 120));
    chain->cancel();
    ASSERT_TRUE(results->waitFor(1));
    EXPECT_EQ(std::vector<std::string>{"failure 2028"}, results->lines());
    // Neither a second cancel nor dropping the last reference held here may add another result.
    chain->cancel();
    chain.reset();
    EXPECT_EQ(1u, results->lines().size());
    // The request for the upload URL was recorded before the cancel, and nothing was sent anew
    // after it.
    EXPECT_EQ(1u, records().size());
}

TEST_F(FileUploadNetwork, AWaitThatTimesOutIsTheUploadsResult) {
    const std::string path = dir->file("slow.zip");
    vrtest::writeRandomFile(path, 100, 17);
    service->setControl("{\"delayMs\": 3000, \"once\": true}");
    std::shared_ptr<FileUpload> chain = FileUploadFactory().createFileUpload(service->baseAddress().c_str(),
                                                                            endpoint("yem").c_str());
    // The wait gives up after 200 while the service holds its answer back for 3000 ms, so the
    // timeout comes first.
    auto sync = std::make_shared<FileTransferOpSync>(200);
    VrJsonValue input(VrJsonValue::kEmptyObject);
    input.setMember("path", path.c_str());
    chain->start(input, sync);
    // Known values put in beforehand: a timed-out wait must leave both as they are, so result
    // still reads 2000 although nothing has succeeded. Callers have to look at wait's return value
    // first.
    VrResult result(VrError::eNoError);
    VrString output("untouched");
    VrResult waited = sync->wait(result, output);
    EXPECT_EQ(VrError::eTimeout, waited.getCode());
    EXPECT_NE(std::string::npos, std::string(waited.getMessage()).find("Error returned")) << waited.getMessage();
    EXPECT_EQ(2000, result.getCode());
    EXPECT_STREQ("untouched", output.c_str());
    // The timeout did not end the chain. The cancel does, and the same sync object then hands over
    // the chain's own result through waitEvent.
    chain->cancel();
    EXPECT_EQ(2000, sync->waitEvent(result, output).getCode());
    EXPECT_EQ(VrError::eUserCanceled, result.getCode());
}

}  // namespace
