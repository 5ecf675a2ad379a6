// The uploader through the whole stack (file-upload operations, REST calls, client sessions,
// TLS) to the local upload service: files stored byte for byte in their environment's tenant,
// the pass over the queue with a failing answer, a folder archived and sent in the same pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "FileUpload.h"
#include "RestServiceTestUtil.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "ZelFolderCompression.h"
#include "ZelPendingWork.h"
#include "ZelUploadTestUtil.h"

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

using vrtest::present;
using zeluploader::ZelUpload;

namespace {

// The real factory, with a hook run before each upload it makes (numbered from 1).
class HookedFactory : public FileUploadFactory {
public:
    explicit HookedFactory(std::function<void(int)> hook) : _hook(std::move(hook)) {}
    std::shared_ptr<FileUpload> createFileUpload(const VrString& base, const VrString& endpoint) override {
        _hook(++_made);
        return FileUploadFactory::createFileUpload(base, endpoint);
    }

private:
    std::function<void(int)> _hook;
    int _made = 0;
};

class ZelUploadServiceTest : public vrtest::UploadServiceSuite, protected vrtest::UploaderFolders {
protected:
    void SetUp() override {
        vrtest::UploadServiceSuite::SetUp();
        if (!service) return;
        ASSERT_EQ(2000, g_network->started.getCode());
        clearQueues();
        VrClearEntry settings(configurationRoot() + "/Upload/Service", 1);
        for (int env = 0; env < 4; ++env)
            ASSERT_TRUE(settings.setString(("BaseAddress" + std::to_string(env)).c_str(), service->baseAddress().c_str())
                            .isSuccess());
        rig.reset(new vrtest::RestRig(*service));
    }
    void TearDown() override {
        rig.reset();
        if (service) clearQueues();
        vrtest::UploadServiceSuite::TearDown();
    }
    void clearQueues() {
        for (const char* path : {kFileQueuePath, kFolderQueuePath}) {
            std::vector<VrString> names;
            (void)ZelUpload::enumRegistryValuesFromPath(configurationRoot() + path, names);
            VrClearEntry queue(configurationRoot() + path, 1);
            for (const VrString& n : names) (void)queue.deleteValue(n);
        }
    }
    std::string randomFile(const std::string& path, size_t size, unsigned seed) {
        vrtest::writeRandomFile(path, size, seed);
        return path;
    }
    bool queued(const std::string& name) { return vrtest::isQueued(kFileQueuePath, name); }
    void queueFile(const std::string& name, const std::string& path) {
        ASSERT_TRUE(vrtest::queueValue(kFileQueuePath, name, path));
    }
    // The stored copy's SHA-256 for each file name the service was asked about, in order, with
    // its tenant: "tenant name sha".
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const std::string& record : service->records()) {
            if (vrtest::jsonMember(record, "uploadName") == "<missing>") continue;
            out.push_back(vrtest::jsonMember(record, "tenant") + " " + vrtest::jsonMember(record, "filename") + " " +
                          vrtest::fileSha256(service->store() + "/" + vrtest::jsonMember(record, "uploadName")));
        }
        return out;
    }
    std::shared_ptr<ZelUpload> uploader(std::function<void(int)> hook = [](int) {}) {
        return std::make_shared<ZelUpload>(std::make_shared<HookedFactory>(std::move(hook)));
    }

    std::unique_ptr<vrtest::RestRig> rig;
    size_t recordsBefore = 0;
};

TEST_F(ZelUploadServiceTest, UploadStoresTheFileInItsEnvironmentsTenant) {
    const size_t before = stored().size();
    std::string small = randomFile(root + "/small.zip", 1000, 1);
    std::string large = randomFile(root + "/large.zip", 3 * 1024 * 1024 + 17, 2);
    std::string empty = root + "/empty.zip";
    ASSERT_TRUE(vrtest::writeFile(empty, ""));
    auto up = uploader();
    EXPECT_EQ(VrError::eNoError, up->upload(small.c_str(), 1).getCode());
    EXPECT_EQ(VrError::eNoError, up->upload(large.c_str(), 3).getCode());
    // A PUT must carry content: an empty file is refused before its PUT is sent.
    EXPECT_EQ(VrError::eBadParameter, up->upload(empty.c_str(), 2).getCode());
    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 3, got.size());
    EXPECT_EQ("yemdev small.zip " + vrtest::fileSha256(small), got[before]);
    EXPECT_EQ("yem large.zip " + vrtest::fileSha256(large), got[before + 1]);
    EXPECT_EQ("yem empty.zip ", got[before + 2]);
    // The upload leaves the file where it is.
    EXPECT_TRUE(present(small));
}

TEST_F(ZelUploadServiceTest, UploadFailsOnEachKindOfBadAnswer) {
    std::string file = randomFile(root + "/a.zip", 5000, 3);
    struct Case {
        const char* control;
        VrResultCode code;  // 0: any failure
    } cases[] = {
        {"{\"status\": 500}", vrResultCodeFromHttpStatus(500)},
        {"{\"status\": 403}", vrResultCodeFromHttpStatus(403)},
        {"{\"noUploadUrl\": true}", 0},
        {"{\"body\": \"not json\"}", 0},
        {"{\"upload\": \"fail\", \"failStatus\": 503}", vrResultCodeFromHttpStatus(503)},
    };
    for (const Case& c : cases) {
        service->setControl(c.control);
        VrResult r = uploader()->upload(file.c_str(), 1);
        EXPECT_TRUE(r.isError()) << c.control;
        if (c.code != 0) {
            EXPECT_EQ(c.code, r.getCode()) << c.control << " " << r.getMessage();
        }
        EXPECT_TRUE(present(file));
    }
    // A redirected PUT still stores the file.
    service->setControl("{\"upload\": \"redirect\"}");
    const size_t before = stored().size();
    EXPECT_EQ(VrError::eNoError, uploader()->upload(file.c_str(), 1).getCode());
    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ("yemdev a.zip " + vrtest::fileSha256(file), got.back());
}

TEST_F(ZelUploadServiceTest, PassStopsAtTheFailedFileAndTheNextPassSendsTheRest) {
    std::vector<std::string> names = {"_dev_rc__1", "_dev_rc__2", "_dev_rc__3"};
    for (const std::string& n : names) queueFile(n, "/placeholder");
    std::vector<VrString> listed;
    ASSERT_EQ(VrStatus::eYes, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, listed).getCode());
    ASSERT_EQ(3u, listed.size());
    std::vector<std::string> files, sha;
    for (size_t i = 0; i < listed.size(); ++i) {
        files.push_back(randomFile(root + "/f" + std::to_string(i) + ".zip", 20000 + i, 10 + i));
        sha.push_back(vrtest::fileSha256(files[i]));
        queueFile(listed[i].c_str(), files[i]);
    }
    const size_t before = stored().size();
    // The second upload's request is answered 500.
    auto up = uploader([](int n) {
        if (n == 2) service->setControl("{\"status\": 500, \"once\": true}");
    });
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(up).getCode());
    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ("yemdev f0.zip " + sha[0], got.back());
    EXPECT_FALSE(present(files[0]));
    EXPECT_FALSE(queued(listed[0].c_str()));
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(present(files[i]));
        EXPECT_TRUE(queued(listed[i].c_str()));
    }

    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    got = stored();
    ASSERT_EQ(before + 3, got.size());
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ("yemdev f" + std::to_string(i) + ".zip " + sha[i], got[before + i]);
        EXPECT_FALSE(present(files[i]));
        EXPECT_FALSE(queued(listed[i].c_str()));
    }
}

TEST_F(ZelUploadServiceTest, FolderArchivedInARunIsSentInItAndAFileOutsideTheRootIsKept) {
    std::string folder = root + "/meeting";
    mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(vrtest::writeFile(folder + "/meeting.json", "{\"id\": 1}"));
    randomFile(folder + "/audio.bin", 100000, 7);
    ASSERT_TRUE(VrClearEntry(configurationRoot() + kFolderQueuePath, 1).setString("_dev_st__m", folder.c_str()).isSuccess());
    std::string kept = randomFile(outside + "/kept.zip", 4000, 8);
    queueFile("outside", kept);

    const size_t before = stored().size();
    (void)compressPendingFolders();
    EXPECT_FALSE(present(folder));
    ASSERT_TRUE(present(folder + ".zip"));
    const std::string archiveSha = vrtest::fileSha256(folder + ".zip");
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());

    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 2, got.size());
    std::vector<std::string> sent(got.begin() + before, got.end());
    // Staging's tenant for the archive (its folder's prefix), production's for the other.
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "yem meeting.zip " + archiveSha));
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "yem kept.zip " + vrtest::fileSha256(kept)));
    EXPECT_FALSE(present(folder + ".zip"));
    EXPECT_TRUE(present(kept));
    EXPECT_FALSE(queued("outside"));
    std::vector<VrString> left;
    EXPECT_EQ(VrStatus::eNo, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, left).getCode());
}

// A file the service refuses (400 for a "\" in its name) does not hold back the files queued after
// it; a folder with a "\" in its name is archived under a name the service takes.
TEST_F(ZelUploadServiceTest, RefusedFileDoesNotHoldBackTheQueue) {
    std::vector<std::string> names = {"_dev_rc__1", "_dev_rc__2"};
    for (const std::string& n : names) queueFile(n, "/placeholder");
    std::vector<VrString> listed;
    ASSERT_EQ(VrStatus::eYes, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, listed).getCode());
    ASSERT_EQ(2u, listed.size());
    std::string bad = randomFile(root + "/x\\y.zip", 3000, 31);
    std::string good = randomFile(root + "/good.zip", 4000, 32);
    const std::string goodSha = vrtest::fileSha256(good);
    queueFile(listed[0].c_str(), bad);
    queueFile(listed[1].c_str(), good);
    std::string folder = root + "/a\\b";
    mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(vrtest::writeFile(folder + "/meeting.json", "{\"id\": 2}"));
    ASSERT_TRUE(VrClearEntry(configurationRoot() + kFolderQueuePath, 1).setString("_dev_rc__m", folder.c_str()).isSuccess());

    const size_t before = stored().size();
    vrtest::LogCapture log;
    (void)compressPendingFolders();
    ASSERT_TRUE(present(root + "/a_b.zip"));
    const std::string archiveSha = vrtest::fileSha256(root + "/a_b.zip");
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    std::vector<std::string> got = stored();
    std::vector<std::string> sent(got.begin() + before, got.end());
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "yemdev good.zip " + goodSha)) << log.text();
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "yemdev a_b.zip " + archiveSha)) << log.text();
    EXPECT_FALSE(present(good));
    EXPECT_FALSE(present(root + "/a_b.zip"));
    EXPECT_FALSE(queued(listed[1].c_str()));
    EXPECT_FALSE(queued("_dev_rc__a_b.zip"));
    EXPECT_TRUE(present(bad));
    EXPECT_TRUE(queued(listed[0].c_str()));
    EXPECT_TRUE(log.has(1, "The service refused file '" + bad + "' (HTTP status 400); it stays queued.")) << log.text();
}

// The status reaches the pass whether it has a code of its own or not; a rate limit stops it.
TEST_F(ZelUploadServiceTest, RateLimitStopsThePassAndOtherRefusalsDoNot) {
    std::string file = randomFile(root + "/r.zip", 2000, 33);
    struct Case {
        int status;
        bool onlyThisFile;
    } cases[] = {{400, true}, {422, true}, {429, false}, {401, false}, {408, false}};
    for (const Case& c : cases) {
        service->setControl("{\"status\": " + std::to_string(c.status) + ", \"once\": true}");
        VrResult r = uploader()->upload(file.c_str(), 1);
        EXPECT_EQ(c.status, zeluploader::httpStatusOfFailure(r)) << r.getMessage();
        EXPECT_EQ(c.onlyThisFile, zeluploader::failureRefusesOnlyThisFile(r)) << c.status;
    }

    std::vector<std::string> names = {"_dev_rc__p", "_dev_rc__q"};
    for (const std::string& n : names) queueFile(n, "/placeholder");
    std::vector<VrString> listed;
    ASSERT_EQ(VrStatus::eYes, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, listed).getCode());
    ASSERT_EQ(2u, listed.size());
    std::string first = randomFile(root + "/p.zip", 2000, 34), second = randomFile(root + "/q.zip", 2000, 35);
    queueFile(listed[0].c_str(), first);
    queueFile(listed[1].c_str(), second);
    const size_t records = service->records().size();
    service->setControl("{\"status\": 429, \"once\": true}");
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_EQ(records + 1, service->records().size());
    for (const std::string& f : {first, second}) EXPECT_TRUE(present(f)) << f;
    for (const VrString& n : listed) EXPECT_TRUE(queued(n.c_str())) << n.c_str();
}

// A service that answers the PUT before it took the file has stored nothing: no upload, the
// file stays and stays queued. An early refusal keeps its status.
TEST_F(ZelUploadServiceTest, EarlyAnswerToThePutKeepsTheFileQueued) {
    // Far more than the socket buffers hold, so that the service's close cuts the body short.
    std::string file = randomFile(root + "/early.zip", 32u << 20, 21);
    queueFile("early", file);
    service->setControl("{\"upload\": \"early\", \"earlyStatus\": 200}");
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_TRUE(present(file));
    EXPECT_TRUE(queued("early"));
    EXPECT_TRUE(log.contains(3, "Server answered before the whole request was sent")) << log.text();
    EXPECT_TRUE(log.contains(3, "REST call failure")) << log.text();
    EXPECT_FALSE(log.contains(0, "successfully uploaded"));

    service->setControl("{\"upload\": \"early\", \"earlyStatus\": 413}");
    VrResult r = uploader()->upload(file.c_str(), 1);
    EXPECT_EQ(vrResultCodeFromHttpStatus(413), r.getCode()) << r.getMessage();
    EXPECT_TRUE(present(file));
}

// Early answers of every success status, to bodies from one that fits the socket buffers at once
// to one that does not: the file stays queued, with 2025 in the log. The same service reading the
// body slowly and answering after it stores it, and the file goes.
TEST_F(ZelUploadServiceTest, EarlySuccessKeepsTheFileWhateverItsSizeAndASlowReaderStoresIt) {
    struct Case {
        size_t size;
        int status;
        const char* form;
    } cases[] = {
        {1024, 200, ""},           {1024, 201, ""},           {1024, 204, ""},
        {64 * 1024, 200, ""},      {64 * 1024, 201, ""},      {64 * 1024, 204, ""},
        {1024 * 1024, 200, ""},    {1024 * 1024, 201, ""},    {1024 * 1024, 204, ""},
        {8 * 1024 * 1024, 200, ""}, {8 * 1024 * 1024, 201, ""}, {8 * 1024 * 1024, 204, ""},
        {1024, 200, "continue"},   {1024, 200, "http10"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "early" + std::to_string(++n);
        std::string file = randomFile(root + "/" + name + ".zip", c.size, 30 + n);
        queueFile(name, file);
        std::string control = "{\"upload\": \"early\", \"earlyStatus\": " + std::to_string(c.status);
        if (c.form[0] != '\0') control += std::string(", \"earlyForm\": \"") + c.form + "\"";
        service->setControl(control + "}");
        const std::string what = std::to_string(c.size) + " " + std::to_string(c.status) + " " + c.form;
        vrtest::LogCapture log;
        EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
        EXPECT_TRUE(present(file)) << what;
        EXPECT_TRUE(queued(name)) << what;
        EXPECT_TRUE(log.contains(0, "result: VrError::eBadProtocol")) << what << log.text();
        EXPECT_TRUE(log.contains(3, "Server answered before the whole request was sent")) << what;
        EXPECT_FALSE(log.contains(0, "successfully uploaded")) << what;
        clearQueues();
    }

    std::string file = randomFile(root + "/slow.zip", 1024 * 1024 + 5, 29);
    const std::string sha = vrtest::fileSha256(file);
    queueFile("slow", file);
    service->setControl("{\"upload\": \"script\", \"route\": \"slow\"}");
    const size_t before = stored().size();
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ("yem slow.zip " + sha, got.back());
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(queued("slow"));
}

// A success readable before the body was all handed over is none, though nothing is reset: the
// service answered at once, then read on and stored the body. (Far more than the socket buffers
// hold, so the answer is in before the last write.)
TEST_F(ZelUploadServiceTest, SuccessBeforeTheBodyWasSentIsNoneThoughTheServiceReadsOn) {
    const std::string held = service->folder() + "/held";
    const std::string release = service->folder() + "/release";
    std::string file = randomFile(root + "/first.zip", 32u << 20, 44);
    queueFile("first", file);
    service->setControl("{\"upload\": \"script\", \"route\": \"answerfirst\"}");
    std::thread releaser([&] {
        if (vrthreadtest::waitUntil([&] { return present(held); }, 60)) vrtest::writeFile(release, "");
    });
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    releaser.join();
    EXPECT_TRUE(present(file));
    EXPECT_TRUE(queued("first"));
    EXPECT_TRUE(log.contains(0, "result: VrError::eBadProtocol")) << log.text();
    EXPECT_FALSE(log.contains(0, "successfully uploaded"));
}

// A file changed once the service has the first bytes of its body: appended to, or replaced by a
// new version renamed over it. The service stores what was opened; the file stays as the writer
// left it, and queued, and the next pass sends the new content.
TEST_F(ZelUploadServiceTest, FileChangedDuringItsUploadStaysQueuedAndTheNextPassSendsIt) {
    const std::string held = service->folder() + "/held";
    const std::string release = service->folder() + "/release";
    for (bool replace : {false, true}) {
        const std::string name = replace ? "replaced" : "appended";
        std::string file = randomFile(root + "/" + name + ".zip", 4 * 1024 * 1024, replace ? 41 : 42);
        const std::string oldSha = vrtest::fileSha256(file);
        queueFile(name, file);
        service->setControl("{\"upload\": \"script\", \"route\": \"hold\", \"once\": true}");
        std::thread writer([&] {
            // Once the service holds the upload with its first bytes in, the file changes.
            if (!vrthreadtest::waitUntil([&] { return present(held); }, 60)) return;
            if (replace) {
                randomFile(file + ".new", 5000, 43);
                rename((file + ".new").c_str(), file.c_str());
            } else {
                FILE* out = fopen(file.c_str(), "ab");
                if (out != NULL) {
                    fputs("appended while the upload ran", out);
                    fclose(out);
                }
            }
            vrtest::writeFile(release, "");
        });
        const size_t before = stored().size();
        vrtest::LogCapture log;
        EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
        writer.join();
        const std::string newSha = vrtest::fileSha256(file);
        EXPECT_NE(oldSha, newSha) << name;
        std::vector<std::string> got = stored();
        ASSERT_EQ(before + 1, got.size()) << name;
        EXPECT_EQ("yem " + name + ".zip " + oldSha, got.back());
        EXPECT_TRUE(present(file)) << name;
        EXPECT_TRUE(queued(name)) << name;
        EXPECT_TRUE(log.contains(2, "changed during its upload")) << name << log.text();

        EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
        got = stored();
        ASSERT_EQ(before + 2, got.size()) << name;
        EXPECT_EQ("yem " + name + ".zip " + newSha, got.back());
        EXPECT_FALSE(present(file)) << name;
        EXPECT_FALSE(queued(name)) << name;
    }
}

// Only the PUT's own success counts: a 302 or 303 would turn it into a GET whose 200 says nothing
// of the file, and a 101 is no success. A 307 to another path of the service sends the whole body
// there again, which stores it.
TEST_F(ZelUploadServiceTest, OnlyThePutsOwnSuccessCounts) {
    int n = 0;
    for (int status : {302, 303, 101}) {
        const std::string name = "status" + std::to_string(status);
        std::string file = randomFile(root + "/" + name + ".zip", 70000, 50 + ++n);
        queueFile(name, file);
        service->setControl("{\"upload\": \"script\", \"route\": \"status/" + std::to_string(status) + "\"}");
        vrtest::LogCapture log;
        EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
        EXPECT_TRUE(present(file)) << status;
        EXPECT_TRUE(queued(name)) << status;
        EXPECT_FALSE(log.contains(0, "successfully uploaded")) << status << log.text();
        clearQueues();
    }
    std::string file = randomFile(root + "/moved.zip", 3 * 1024 * 1024 + 3, 59);
    const std::string sha = vrtest::fileSha256(file);
    queueFile("moved", file);
    service->setControl("{\"upload\": \"script\", \"route\": \"status/307\"}");
    const size_t before = stored().size();
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    std::vector<std::string> got = stored();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ("yem moved.zip " + sha, got.back());
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(queued("moved"));
}

// An upload URL whose certificate names another host fails for good at once: no retry until the
// PUT's 900 s time-out. The 35 s is only a bound that such a retry could not meet.
TEST_F(ZelUploadServiceTest, CertificateForAnotherHostEndsTheRunAtOnce) {
    std::string file = randomFile(root + "/other.zip", 5000, 22);
    queueFile("other", file);
    service->setControl("{\"upload\": \"otherhost\"}");
    auto up = uploader();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Whatever happens, the test ends: the uploader is cancelled after the bound.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(m);
        if (!cv.wait_for(hold, std::chrono::seconds(35), [&] { return done; })) up->cancel();
    });
    vrtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    VrResult r = zeluploader::uploadPendingFiles(up);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(VrError::eNoError, r.getCode());
    EXPECT_LT(seconds, 35.0) << log.text();
    // Failed on the certificate itself, not on a wait that ran out.
    EXPECT_TRUE(log.has(0, "Upload finished or stopped; result: VrSecurityError::eBadCertificate")) << log.text();
    EXPECT_FALSE(up->isCancelled());
    EXPECT_TRUE(present(file));
    EXPECT_TRUE(queued("other"));
    EXPECT_FALSE(log.contains(0, "successfully uploaded"));
}

}  // namespace
