// One upload and the pass over the file queue, driven through a file-upload factory whose
// uploads answer at once as the test scripts them (no network: the service end to end is
// ZelUploadService_test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>
#include <utime.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileUpload.h"
#include "VrCertMintTestUtil.h"
#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelUploadTestUtil.h"

using vrtest::present;
using zeluploader::ZelUpload;

namespace {

// What the uploads made by the factory answer, in order; an upload with nothing scripted left
// succeeds. "hold" answers nothing until cancelled.
struct Script {
    // The factory and its uploads take this around each access. The test bodies touch the fields
    // directly, before a call or after it has returned.
    std::mutex mutex;
    // One answer is taken from the front per started upload, so an answer left over would go to
    // whichever upload starts next.
    std::deque<VrResult> answers;
    std::vector<std::string> sent;       // the "path" of each started upload
    std::vector<std::string> addresses;  // base address + endpoint path the factory was given
    // Counts every cancel() on an upload, whether or not a callback was being held.
    int cancels = 0;
};

// Answers inside start(), on the caller's thread, so the code under test gets its callback before
// start() has returned. The address given to the base class is never used, because start() and
// cancel() are both overridden.
class ScriptedUpload : public FileUpload {
public:
    explicit ScriptedUpload(Script& script) : FileUpload("https://unused.invalid", "/unused"), _script(script) {}
    void start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) override {
        VrJsonValue member;
        VrString path;
        (void)input.getMember("path", member);
        (void)member.getString(path);
        // Success stands unless a scripted answer replaces it below.
        VrResult answer(VrError::eNoError);
        {
            // The lock covers only the script. It is released before the callback runs, so a
            // callback that leads back to cancel() or to the factory does not block on this
            // non-recursive mutex.
            std::lock_guard<std::mutex> hold(_script.mutex);
            _script.sent.push_back(path.c_str());
            if (!_script.answers.empty()) {
                answer = _script.answers.front();
                _script.answers.pop_front();
            }
        }
        // Keeps the callback and stays silent. From here only cancel() answers it, so a caller
        // that waits has to end the wait by itself.
        if (answer.getCode() == kHold) {
            _held = callback;
            return;
        }
        if (answer.getCode() == VrError::eNoError)
            callback->onComplete("");
        else
            callback->onFailure(answer);
    }
    // Answers a held callback with eUserCanceled and then drops it, so a second cancel() is
    // counted but does not answer twice.
    void cancel() override {
        {
            std::lock_guard<std::mutex> hold(_script.mutex);
            ++_script.cancels;
        }
        if (_held) _held->onFailure(VrResult(VrError::eUserCanceled));
        _held.reset();
    }
    // A marker compared in start() and never delivered to a callback. It has to differ from each
    // code that a test wants to see answered.
    static constexpr VrResultCode kHold = 1;

private:
    Script& _script;
    std::shared_ptr<IFileTransferOpCallback> _held;
};

class ScriptedFactory : public FileUploadFactory {
public:
    // With makeNone the factory returns a null pointer, which drives the path where no upload
    // could be created.
    explicit ScriptedFactory(Script& script, bool makeNone = false) : _script(script), _makeNone(makeNone) {}
    std::shared_ptr<FileUpload> createFileUpload(const VrString& base, const VrString& endpoint) override {
        {
            std::lock_guard<std::mutex> hold(_script.mutex);
            // Recorded before the makeNone check, so an empty list proves that the factory was not
            // asked at all.
            _script.addresses.push_back(std::string(base.c_str()) + endpoint.c_str());
        }
        if (_makeNone) return NULL;
        return std::make_shared<ScriptedUpload>(_script);
    }

private:
    Script& _script;
    bool _makeNone;
};

// Brings the time-out setter into the public part, so that a test can shorten the wait to 50 ms.
class Uploader : public ZelUpload {
public:
    explicit Uploader(const std::shared_ptr<FileUploadFactory>& factory) : ZelUpload(factory) {}
    using ZelUpload::setWaitTimeoutMs;
};

// Points the preferences at folders of the test's own, so the queue that the pass reads is the one
// filled here. The preferences object is shared by the whole process, which is why TearDown takes
// the folders away again.
class ZelUploadPassTest : public ::testing::Test, protected vrtest::UploaderFolders {
protected:
    void SetUp() override { vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system")); }
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    // The default content is not empty on purpose: the pass drops an empty file from the queue
    // without sending it.
    std::string make(const std::string& path, const std::string& data = "data") {
        EXPECT_TRUE(vrtest::writeFile(path, data)) << path;
        return path;
    }
    // Each call gives a new uploader and factory, so a cancel or a short time-out does not carry
    // over. They all write to the one script, so its records add up over the calls of a test.
    std::shared_ptr<Uploader> uploader(bool makeNone = false) {
        return std::make_shared<Uploader>(std::make_shared<ScriptedFactory>(script, makeNone));
    }
    bool queued(const std::string& name) { return vrtest::isQueued(kFileQueuePath, name); }
    // Queues the names with placeholder values and gives them in the order the pass takes them.
    std::vector<std::string> queueInListedOrder(const std::vector<std::string>& names) {
        // The store decides the listing order, not the order of insertion, so the names are queued
        // first and read back. The tests then overwrite the placeholders through queueFile() and
        // rely on the order staying the same.
        for (const std::string& n : names) EXPECT_TRUE(queue.setString(n.c_str(), "/placeholder").isSuccess());
        std::vector<VrString> listed;
        EXPECT_EQ(VrStatus::eYes, ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, listed).getCode());
        std::vector<std::string> out;
        for (const VrString& n : listed) out.push_back(n.c_str());
        return out;
    }
    void queueFile(const std::string& name, const std::string& path) {
        // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
        ASSERT_TRUE(vrtest::queueValue(kFileQueuePath, name, path));
    }

    VrClearEntry queue{configurationRoot() + kFileQueuePath, 1};
    // Factories and uploads hold a reference to this, so it must outlive them. As a fixture member
    // it lasts beyond the locals of the test body.
    Script script;
};

TEST_F(ZelUploadPassTest, UploadAnswersBeforeAndAfterTheFactory) {
    std::string file = make(root + "/a.zip");
    mkfifo(dir.file("fifo").c_str(), 0600);
    // Gives environment 1 its base address, so the full address can be compared below: this text
    // followed directly by the endpoint path.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                    .setString("BaseAddress1", "https://service.test:8443")
                    .isSuccess());

    // No regular file: nothing is made, nothing opened (a FIFO would block).
    for (const std::string& path : {dir.file("none"), dir.file("fifo"), outside, std::string()})
        EXPECT_EQ(VrError::ePreconditionFailed, uploader()->upload(path.c_str(), 1).getCode()) << path;
    EXPECT_TRUE(script.addresses.empty());

    // Two ways to end up without an operation, a factory that returns null and no factory at all,
    // give the same code.
    EXPECT_EQ(VrError::eNoMemory, uploader(true)->upload(file.c_str(), 1).getCode());
    EXPECT_EQ(VrError::eNoMemory, std::make_shared<ZelUpload>(nullptr)->upload(file.c_str(), 1).getCode());
    EXPECT_TRUE(script.sent.empty());

    {
        vrtest::LogCapture log;
        EXPECT_EQ(VrError::eNoError, uploader()->upload(file.c_str(), 1).getCode());
        EXPECT_TRUE(log.has(0, "Upload finished or stopped; result: VrError::eNoError"));
    }
    EXPECT_EQ(std::vector<std::string>{file}, script.sent);
    EXPECT_EQ("https://service.test:8443/fileupload/tenants/yemdev/public/path/endpoint-legacy", script.addresses.back());
    // Sent, never deleted by the upload itself.
    EXPECT_TRUE(present(file));

    // An environment of 4 or more has no address: the operation is given empty texts.
    EXPECT_EQ(VrError::eNoError, uploader()->upload(file.c_str(), 4).getCode());
    // The upload still succeeds because ScriptedUpload ignores its address; only the factory's
    // record shows what it was given.
    EXPECT_EQ("", script.addresses.back());

    // The code of the failure comes back unchanged from upload(), while the message gains the text
    // "Error returned".
    script.answers.push_back(vrResultCodeFromHttpStatus(500));
    VrResult failed = uploader()->upload(file.c_str(), 3);
    EXPECT_EQ(vrResultCodeFromHttpStatus(500), failed.getCode());
    EXPECT_NE(std::string::npos, std::string(failed.getMessage()).find("Error returned")) << failed.getMessage();
}

TEST_F(ZelUploadPassTest, CancelledUploaderSendsNothingAndAWaitThatRunsOutCancels) {
    std::string file = make(root + "/a.zip");
    auto cancelled = uploader();
    // Cancelling before any upload is remembered: both calls below are refused, not just the
    // first, and the factory is never asked.
    cancelled->cancel();
    EXPECT_EQ(VrError::eUserCanceled, cancelled->upload(file.c_str(), 1).getCode());
    EXPECT_EQ(VrError::eUserCanceled, cancelled->upload(file.c_str(), 1).getCode());
    EXPECT_TRUE(script.addresses.empty());

    // An operation that never answers: the wait's time-out, and the operation is stopped.
    auto waiting = uploader();
    waiting->setWaitTimeoutMs(50);
    script.answers.push_back(VrResultCode(ScriptedUpload::kHold));
    VrResult r = waiting->upload(file.c_str(), 1);
    // The cancel itself answers the held callback with eUserCanceled, yet the caller must see the
    // time-out that caused it.
    EXPECT_EQ(VrError::eTimeout, r.getCode()) << r.getMessage();
    EXPECT_EQ(1, script.cancels);
}

// The files are dealt out in listed order: missing, too big, too old, fresh, at the limit, then
// two ordinary ones. Only two of the first five are sent, but all five use up the run's allowance,
// so the last two stay untouched.
TEST_F(ZelUploadPassTest, PassExaminesFiveNamesCountingTheOnesOnlyDropped) {
    std::vector<std::string> names = queueInListedOrder({"n1", "n2", "n3", "n4", "n5", "n6", "n7"});
    ASSERT_EQ(7u, names.size());
    std::string tooBig = make(root + "/big.zip", "");
    // Extending with truncate sets the size without writing the content. The pair of files pins
    // the limit as inclusive: one byte over is refused, exactly the limit is sent.
    ASSERT_EQ(0, truncate(tooBig.c_str(), kMaxUploadFileSize + 1));
    std::string atLimit = make(root + "/limit.zip", "");
    ASSERT_EQ(0, truncate(atLimit.c_str(), kMaxUploadFileSize));
    std::string old = make(root + "/old.zip");
    // Access and modification time, in seconds since 1970: 1000000 is about eleven and a half
    // days, so the file dates from January 1970.
    struct utimbuf times = {1000000, 1000000};
    ASSERT_EQ(0, utime(old.c_str(), &times));
    std::string fresh = make(root + "/fresh.zip");

    // The value and the file have separate fates. A file that is too big loses its value but stays
    // on disk, while one that is too old loses both.
    struct Case {
        std::string path;
        bool sent;
        bool valueKept;
        bool fileKept;
    } cases[] = {
        {root + "/missing.zip", false, false, false},
        {tooBig, false, false, true},
        {old, false, false, false},
        {fresh, true, false, false},
        {atLimit, true, false, false},
        // Beyond the five names of a run: not looked at.
        {make(root + "/later1.zip"), false, true, true},
        {make(root + "/later2.zip"), false, true, true},
    };
    for (size_t i = 0; i < names.size(); ++i) queueFile(names[i], cases[i].path);

    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    std::vector<std::string> sent;
    for (size_t i = 0; i < names.size(); ++i) {
        const Case& c = cases[i];
        if (c.sent) sent.push_back(c.path);
        EXPECT_EQ(c.valueKept, queued(names[i])) << c.path;
        EXPECT_EQ(c.fileKept, present(c.path)) << c.path;
        EXPECT_EQ(i < 5, log.has(0, "Found registry entry '" + names[i] + "' with value " + c.path)) << c.path;
    }
    // Both lists are in listed order, so this checks the order of sending as well as the choice of
    // files.
    EXPECT_EQ(sent, script.sent);
    EXPECT_TRUE(log.has(0, "File '" + root + "/missing.zip' does not exist. Removing the registry entry."));
    EXPECT_TRUE(log.has(3, "The file '" + tooBig + "' exceeds the maximum allowed size limit"));
    EXPECT_TRUE(log.has(3, "The file '" + old + "' is too old. The file will be deleted now."));
    EXPECT_TRUE(log.has(0, "Uploading file '" + fresh + "'"));
    EXPECT_TRUE(log.has(0, "File '" + fresh + "' successfully uploaded. Deleting the file."));
}

TEST_F(ZelUploadPassTest, FailedUploadEndsThePassWithItsValueAndTheRestKept) {
    std::vector<std::string> names = queueInListedOrder({"_dev_rc__a", "_dev_rc__b", "_dev_rc__c"});
    std::vector<std::string> files;
    for (size_t i = 0; i < names.size(); ++i) {
        files.push_back(make(root + "/f" + std::to_string(i) + ".zip"));
        queueFile(names[i], files[i]);
    }
    // The third upload has no answer scripted and would succeed if started, so its absence from
    // the sent list shows that the pass stopped. The pass itself still returns eNoError.
    script.answers = {VrError::eNoError, vrResultCodeFromHttpStatus(500)};
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_EQ((std::vector<std::string>{files[0], files[1]}), script.sent);
    EXPECT_FALSE(queued(names[0]));
    EXPECT_FALSE(present(files[0]));
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(queued(names[i])) << names[i];
        EXPECT_TRUE(present(files[i])) << files[i];
    }
    // The third name was not even examined, as opposed to examined and skipped.
    EXPECT_FALSE(log.has(0, "Found registry entry '" + names[2] + "' with value " + files[2]));
    bool failureLogged = false;
    for (const vrtest::LogRecord& r : log.records())
        failureLogged = failureLogged || (r.level == 3 && r.message.find("Error returned") != std::string::npos);
    EXPECT_TRUE(failureLogged);
}

// The service refusing one file (a 4xx) says nothing of the next: the pass goes on. Credentials,
// a proxy, a time-out or a rate limit (401, 403, 407, 408, 429) and other failures hold for every
// file: the pass stops.
TEST_F(ZelUploadPassTest, RefusalOfOneFileMovesThePassOn) {
    // The code alone cannot decide: 422, 451, 429 and a failure without a status all share
    // eUnknownStatus, but only the first two let the pass move on. The status makes the
    // difference.
    struct Case {
        int status;  // the answer's HTTP status, 0: none
        VrResultCode code;
        bool movesOn;
    } cases[] = {
        {400, VrHttpError::eBadRequest, true},          {404, VrHttpError::eNotFound, true},
        {413, VrHttpError::eRequestTooLarge, true},     {422, VrHttpError::eUnknownStatus, true},
        {451, VrHttpError::eUnknownStatus, true},       {401, VrHttpError::eUnauthorized, false},
        {403, VrHttpError::eForbidden, false},          {407, VrHttpError::eProxyAuthRequired, false},
        {408, VrHttpError::eRequestTimeout, false},     {429, VrHttpError::eUnknownStatus, false},
        {500, VrHttpError::eInternalServerError, false}, {0, VrError::eBadProtocol, false},
        {0, VrHttpError::eUnknownStatus, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::vector<std::string> names = queueInListedOrder({"r1", "r2", "r3"});
        std::vector<std::string> files;
        for (size_t i = 0; i < names.size(); ++i) {
            files.push_back(make(root + "/r" + std::to_string(i) + ".zip"));
            queueFile(names[i], files[i]);
        }
        // The script lives through all rounds, so the last round's uploads must not count in this
        // one.
        script.sent.clear();
        // The status travels in the message text; a case with status 0 carries no such text.
        VrResult refusal = c.status ? VrResult(c.code, "HTTP status %d", c.status) : VrResult(c.code);
        // Wraps the refusal in an outer result, so httpStatusOfFailure() has to find the status
        // through the wrapping. Only the first upload is refused; those after it succeed.
        script.answers = {VrResult(refusal, "Error returned", __FILE__, __LINE__, NULL)};
        EXPECT_EQ(c.status, zeluploader::httpStatusOfFailure(script.answers.front()));
        vrtest::LogCapture log;
        EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
        EXPECT_TRUE(queued(names[0]));
        EXPECT_TRUE(present(files[0]));
        // For 404 all three files are started, and the later two leave the queue and the disk. For
        // 401 only the first is started and all three stay.
        EXPECT_EQ(c.movesOn ? 3u : 1u, script.sent.size());
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(!c.movesOn, queued(names[i])) << names[i];
            EXPECT_EQ(!c.movesOn, present(files[i])) << files[i];
        }
        EXPECT_EQ(c.movesOn, log.has(1, "The service refused file '" + files[0] + "' (HTTP status " +
                                             std::to_string(c.status) + "); it stays queued."))
            << log.text();
        // The refused value, and after a stop the other two, are still queued and would be listed
        // in the next round. The result is ignored because some names are already gone.
        for (const std::string& n : names) (void)queue.deleteValue(n.c_str());
    }
}

// A path longer than the system allows is not known to be missing: its value stays, and the
// files after it are sent.
TEST_F(ZelUploadPassTest, PathTooLongStaysQueued) {
    std::vector<std::string> names = queueInListedOrder({"long", "next"});
    // Each step adds 201 characters until the path is over PATH_MAX. The single folder names stay
    // at 200, so it is the whole path that is too long. No such file is created; only its path is
    // queued.
    std::string longPath = root;
    while (longPath.size() <= PATH_MAX) longPath += "/" + std::string(200, 'd');
    longPath += "/a.zip";
    std::string next = make(root + "/next.zip");
    // Either name may be listed first, so each value is matched to its name and not to its
    // position.
    queueFile(names[0], names[0] == "long" ? longPath : next);
    queueFile(names[1], names[1] == "long" ? longPath : next);
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_TRUE(queued("long"));
    EXPECT_FALSE(queued("next"));
    EXPECT_EQ(std::vector<std::string>{next}, script.sent);
    EXPECT_TRUE(log.has(3, "The path of file '" + longPath + "' is longer than the system allows; it stays queued."));
    // A lookup that fails because of the length must not be taken for a missing file, since that
    // would remove the value.
    EXPECT_FALSE(log.contains(0, "does not exist"));
}

// Sending and dequeuing do not depend on where the file lies, but deleting does: a file outside
// the root survives its upload.
TEST_F(ZelUploadPassTest, FileOutsideTheRootIsSentKeptAndDequeued) {
    std::string file = make(outside + "/a.zip");
    std::string link = root + "/link.zip";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    queueFile("a", file);
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_EQ(std::vector<std::string>{file}, script.sent);
    EXPECT_TRUE(present(file));
    EXPECT_FALSE(queued("a"));
    bool refusalLogged = false;
    for (const vrtest::LogRecord& r : log.records())
        refusalLogged = refusalLogged || (r.level == 2 && r.message.find("2005") != std::string::npos);
    EXPECT_TRUE(refusalLogged);

    // A link under the root naming that file: the link goes, the file stays.
    queueFile("b", link);
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    // The target still exists, so a false here can only mean that the link itself was removed.
    EXPECT_FALSE(present(link));
    EXPECT_TRUE(present(file));
    EXPECT_FALSE(queued("b"));
}

// The empty file is never sent and loses only its value, while the full one is uploaded and
// deleted as usual. The outcome is the same whichever of the two is listed first.
TEST_F(ZelUploadPassTest, EmptyFileIsDequeuedAndKeptSoThatItHoldsNothingBack) {
    std::vector<std::string> names = queueInListedOrder({"e", "f"});
    std::string empty = make(root + "/empty.zip", "");
    std::string full = make(root + "/full.zip");
    queueFile(names[0], names[0] == "e" ? empty : full);
    queueFile(names[1], names[1] == "e" ? empty : full);
    vrtest::LogCapture log;
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    EXPECT_EQ(std::vector<std::string>{full}, script.sent);
    EXPECT_TRUE(present(empty));
    EXPECT_FALSE(present(full));
    EXPECT_FALSE(queued("e"));
    EXPECT_FALSE(queued("f"));
    EXPECT_TRUE(log.has(3, "The file '" + empty + "' is empty: there is nothing to upload"));
}

TEST_F(ZelUploadPassTest, EmptyQueueOrNoUploaderDoesNothing) {
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(uploader()).getCode());
    queueFile("a", make(root + "/a.zip"));
    // Without an uploader the pass still reports success and leaves the queue as it was, so the
    // file waits for a later pass.
    EXPECT_EQ(VrError::eNoError, zeluploader::uploadPendingFiles(nullptr).getCode());
    EXPECT_TRUE(queued("a"));
    EXPECT_TRUE(script.sent.empty());
}

}  // namespace
