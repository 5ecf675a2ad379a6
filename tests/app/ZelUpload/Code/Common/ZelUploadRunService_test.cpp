// The ZelUpload executable against the local upload service, on a temporary store, log folder
// (the deletion root) and home: the queued run, the single-file run, the checks that stop a
// queued run, the shutdown emulation, and runs killed at random moments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RestServiceTestUtil.h"
#include "VrClearEntry.h"
#include "VrNamedProcessTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelUploadTestUtil.h"

using vrtest::present;
using zeluploader::ZelUpload;

namespace {

// Gives a child's end as one number, as a shell does: a normal exit with 0 gives 0, a death by
// SIGKILL (9) gives 128 + 9 = 137. A crashed run can therefore not be mistaken for an exit with 0.
int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Runs the real executable as a child process. Test and child share one preference store: SetUp
// points this process at it, and spawn passes the same folders through the environment. Tests
// queue work, run the child, then judge it by the service's records, the log and the files left.
class ZelUploadRunServiceTest : public vrtest::UploadServiceSuite {
protected:
    void SetUp() override {
        vrtest::UploadServiceSuite::SetUp();
        // Without a service there is no address to configure, so the rest of the set-up is
        // skipped.
        if (!service) return;
        // The order matters: work lies inside root, and mkdir makes one level only.
        for (const std::string& d : {home, root, work, outside}) mkdir(d.c_str(), 0700);
        // Must precede every settings or queue access, or those would go to a store the child does
        // not read.
        vrplatform::Preferences::shared().setRoots(users, system);
        // All four environments, 0 to 3, get the local service's address, so the tests tell them
        // apart by the tenant in the record, not by the host.
        VrClearEntry settings(configurationRoot() + "/Upload/Service", 1);
        for (int env = 0; env < 4; ++env)
            ASSERT_TRUE(settings.setString(("BaseAddress" + std::to_string(env)).c_str(), service->baseAddress().c_str())
                            .isSuccess());
    }
    void TearDown() override {
        vrplatform::Preferences::shared().setRoots("", "");
        vrtest::UploadServiceSuite::TearDown();
    }

    // Starts the executable (binary, default the built one) in folder cwd (default: here).
    pid_t spawn(const std::vector<std::string>& arguments, const std::string& cwd = "", std::string binary = "") {
        if (binary.empty()) binary = std::string(VR_BINARY_DIR) + "/ZelUpload";
        std::vector<std::string> args{binary};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // The pointers refer into the strings of args, so args must be complete before this loop
        // and stay unchanged until execv. The null pointer after them ends the list, as execv
        // requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Text already buffered goes out before the child can write to the same streams, which
        // keeps the output in order.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so that only the child sees these values and the test process
            // keeps its own environment.
            setenv("VR_PREFERENCES_USER_DIR", users.c_str(), 1);
            setenv("VR_PREFERENCES_SYSTEM_DIR", system.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_STATE_HOME", root.c_str(), 1);
            setenv("SSL_CERT_FILE", service->caFile().c_str(), 1);
            // The child leaves by _exit, so it never runs on into the test code or its exit
            // handlers. 126 means the folder could not be entered, 127 that the executable could
            // not be started.
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    int wait(pid_t pid) {
        int status = 0;
        // A failed fork arrives here as -1, which waitpid would take as "any child"; it is turned
        // into the result -1 instead.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return statusOf(status);
    }
    int run(const std::vector<std::string>& arguments = {}, const std::string& cwd = "", const std::string& binary = "") {
        return wait(spawn(arguments, cwd, binary));
    }

    // Read afresh at each call, under root because spawn passes root as XDG_STATE_HOME.
    std::string log() const { return vrtest::readFile(root + "/com.brandell.Quorvane/ZelUpload.log"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    std::string file(const std::string& path, size_t size, unsigned seed) {
        vrtest::writeRandomFile(path, size, seed);
        return path;
    }
    void queue(const char* key, const std::string& name, const std::string& path) {
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes
        // on.
        ASSERT_TRUE(vrtest::queueValue(key, name, path));
    }
    std::vector<std::string> queued(const char* key) { return vrtest::queuedNames(key); }
    // Each stored copy: "tenant filename sha", in the order the service was asked.
    std::vector<std::string> stored(size_t from = 0) {
        std::vector<std::string> out;
        std::vector<std::string> records = service->records();
        // Tests pass the record count taken before a run as from, so that earlier requests do not
        // count.
        for (size_t i = from; i < records.size(); ++i) {
            const std::string& r = records[i];
            std::string name = vrtest::jsonMember(r, "uploadName");
            if (name == "<missing>") continue;
            std::string sha = vrtest::fileSha256(service->store() + "/" + name);
            if (sha.empty()) continue;  // asked for, never put
            out.push_back(vrtest::jsonMember(r, "tenant") + " " + vrtest::jsonMember(r, "filename") + " " + sha);
        }
        return out;
    }
    size_t recordCount() { return service->records().size(); }

    // Declared first because the paths below are initialized from it, in order of declaration.
    vrtest::TempDir dir;
    std::string users = dir.file("prefs-user");
    std::string system = dir.file("prefs-system");
    std::string home = dir.file("home");
    std::string root = dir.file("state");
    std::string work = dir.file("state/work");
    // A sibling of root, not below it: files here lie outside the deletion root.
    std::string outside = dir.file("outside");
};

TEST_F(ZelUploadRunServiceTest, QueuedRunSendsFoldersAndFilesAndEmptiesTheQueue) {
    std::string folder = work + "/meeting";
    mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(vrtest::writeFile(folder + "/meeting.json", "{\"meeting\": 1}\n"));
    file(folder + "/audio.bin", 300000, 1);
    std::string a = file(work + "/a.zip", 1200000, 2), b = file(work + "/b.zip", 90000, 3);
    queue(kFolderQueuePath, "meeting", folder);
    queue(kFileQueuePath, "a", a);
    queue(kFileQueuePath, "_dev_rc__b", b);
    // Hashed before the run, which deletes both files.
    const std::string shaA = vrtest::fileSha256(a), shaB = vrtest::fileSha256(b);
    const size_t before = recordCount();

    EXPECT_EQ(0, run());
    std::vector<std::string> got = stored(before);
    // Three copies from two queued files and one folder: the archive is sent in the same run that
    // makes it.
    ASSERT_EQ(3u, got.size()) << log();
    // Searched for rather than compared by position, so the test does not depend on the order in
    // which the queue is listed.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "yem a.zip " + shaA));
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "yemdev b.zip " + shaB));
    bool archive = false;
    // The archive is made and deleted within the run, so its hash is not known here; only the 16
    // characters of tenant and file name, with both spaces, are compared.
    for (const std::string& s : got) archive = archive || s.compare(0, 16, "yem meeting.zip ") == 0;
    EXPECT_TRUE(archive) << log();
    for (const std::string& gone : {a, b, folder, folder + ".zip"}) EXPECT_FALSE(present(gone)) << gone;
    EXPECT_TRUE(queued(kFileQueuePath).empty());
    EXPECT_TRUE(queued(kFolderQueuePath).empty());
    EXPECT_TRUE(logHas("Uploading file '" + a + "'"));
}

TEST_F(ZelUploadRunServiceTest, SingleFileRunMakesNoCheckAndDeletesOnlyWhatItSentUnderTheRoot) {
    // The meeting application runs: a queued run would wait, the single-file run does not.
    vrtest::NamedSleep meeting(dir.path(), "Quorvane");
    struct Case {
        std::string path;
        const char* env;
        const char* control;
        const char* tenant;  // NULL: not stored
        bool kept;
    } cases[] = {
        {file(work + "/rc.zip", 50000, 4), "RC", "", "yemdev", false},
        // Any other name is the first development environment, no production.
        {file(work + "/x.zip", 50000, 5), "x", "", "yemdev", false},
        {file(outside + "/live.zip", 50000, 6), "live", "", "yem", true},
        {file(work + "/stage.zip", 50000, 7), "Stage", "{\"status\": 500, \"once\": true}", NULL, true},
    };
    for (const Case& c : cases) {
        service->setControl(c.control);
        const std::string sha = vrtest::fileSha256(c.path);
        const size_t before = recordCount();
        // The exit status is 0 in the Stage case too, where the service answers 500: it does not
        // tell whether the file was sent.
        EXPECT_EQ(0, run({"File=" + c.path + "&Env=" + c.env})) << c.path;
        std::vector<std::string> all = service->records();
        // Exactly one new record per run, so the request answered with 500 was not repeated.
        ASSERT_EQ(before + 1, all.size()) << log();
        // The refused Stage request is still recorded, with the tenant "yem", although nothing is
        // stored for it.
        EXPECT_EQ(c.tenant ? c.tenant : "yem", vrtest::jsonMember(all.back(), "tenant"));
        std::vector<std::string> got = stored(before);
        if (c.tenant) {
            ASSERT_EQ(1u, got.size()) << log();
            EXPECT_EQ(std::string(c.tenant) + " " + c.path.substr(c.path.rfind('/') + 1) + " " + sha, got[0]);
        } else {
            EXPECT_TRUE(got.empty());
        }
        // Two different reasons to keep a file: live.zip was stored but lies outside the root,
        // stage.zip lies under it but was not stored.
        EXPECT_EQ(c.kept, present(c.path)) << c.path;
    }
    EXPECT_FALSE(logHas("There is an active meeting"));
}

TEST_F(ZelUploadRunServiceTest, RelativeFileIsTheOneInTheFolderTheRunStartedIn) {
    // The run changes to its executable's folder: a file of the same name there is not the one.
    std::string bin = root + "/bin";
    mkdir(bin.c_str(), 0700);
    // The executable is copied so that its folder can hold the decoy; mode 0755 lets it be started
    // from there.
    ASSERT_TRUE(vrtest::writeFile(bin + "/ZelUpload", vrtest::readFile(std::string(VR_BINARY_DIR) + "/ZelUpload"), 0755));
    // Size and seed differ from those of the meant file, so the hash shows which was sent. The
    // decoy is also under the root, where a wrong choice would delete it.
    std::string decoy = file(bin + "/a.zip", 1000, 7);
    std::string meant = file(work + "/a.zip", 2000, 8);
    const std::string sha = vrtest::fileSha256(meant);
    const size_t before = recordCount();
    EXPECT_EQ(0, run({"File=a.zip&Env=rc"}, work, bin + "/ZelUpload"));
    std::vector<std::string> got = stored(before);
    ASSERT_EQ(1u, got.size()) << log();
    EXPECT_EQ("yemdev a.zip " + sha, got[0]);
    EXPECT_FALSE(present(meant));
    EXPECT_TRUE(present(decoy));
}

TEST_F(ZelUploadRunServiceTest, ShutdownEmulationCancelsTheUploadAndKeepsItQueued) {
    std::string a = file(work + "/a.zip", 10000, 9);
    queue(kFileQueuePath, "a", a);
    // The answer is held back for 15 seconds, so the upload is still waiting when the emulated
    // shutdown comes after 2.
    service->setControl("{\"delayMs\": 15000, \"once\": true}");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run({"EmulateSystemShutdownEvent=2"}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(logHas("Cancelling upload in progress.")) << log();
    EXPECT_TRUE(present(a));
    EXPECT_EQ(std::vector<std::string>{"a"}, queued(kFileQueuePath));
}

TEST_F(ZelUploadRunServiceTest, ChecksKeepAQueuedRunFromWorking) {
    std::string a = file(work + "/a.zip", 10000, 10);
    queue(kFileQueuePath, "a", a);
    const size_t before = recordCount();
    {
        // Each check has its own block, so that its obstacle is gone before the next one is tried.
        vrtest::NamedSleep other(dir.path(), "ZelUpload");
        EXPECT_EQ(0, run());
        EXPECT_TRUE(logHas("There is another instance of ZelUpload running"));
    }
    {
        // Another login session's run holds the lock beside the log.
        int fd = open((root + "/com.brandell.Quorvane/ZelUpload.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The lock belongs to this open descriptor, so the child, which opens the file itself,
        // meets it as a foreign one. LOCK_NB makes the test fail rather than hang if the lock is
        // taken.
        ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
        // The block above left the same message in the log; without emptying it the check below
        // could pass on the old text.
        truncate((root + "/com.brandell.Quorvane/ZelUpload.log").c_str(), 0);
        EXPECT_EQ(0, run());
        EXPECT_TRUE(logHas("There is another instance of ZelUpload running"));
        close(fd);
    }
    {
        // A meeting that runs on: the emulated shutdown at once ends the wait as active.
        vrtest::NamedSleep meeting(dir.path(), "Quorvane");
        EXPECT_EQ(0, run({"EmulateSystemShutdownEvent=0"}));
        EXPECT_TRUE(logHas("There is an active meeting"));
    }
    // None of the three runs so far may have asked the service for anything.
    EXPECT_EQ(before, recordCount());
    EXPECT_TRUE(present(a));
    EXPECT_EQ(std::vector<std::string>{"a"}, queued(kFileQueuePath));

    // An uploader in a session of its own is another login's: the run goes on.
    vrtest::NamedSleep elsewhere(dir.path(), "ZelUpload", true);
    // The same queued file is now sent, which shows that the checks, and not the entry, held it
    // back before.
    EXPECT_EQ(0, run());
    EXPECT_EQ(1u, stored(before).size()) << log();
    EXPECT_FALSE(present(a));
}

TEST_F(ZelUploadRunServiceTest, RunsKilledAtRandomMomentsLoseNothing) {
    std::map<std::string, std::string> sha;  // file name -> SHA-256
    std::string folder = work + "/meeting";
    mkdir(folder.c_str(), 0700);
    ASSERT_TRUE(vrtest::writeFile(folder + "/meeting.json", "{\"meeting\": 2}\n"));
    file(folder + "/video.bin", 6 * 1024 * 1024, 20);
    queue(kFolderQueuePath, "meeting", folder);
    for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(i) + ".zip";
        // Sizes grow from 1 MiB for f0 to 7 MiB + 33 bytes for f3, so that the kills can fall at
        // different stages of the work.
        std::string path = file(work + "/" + name, (1 + 2 * i) * 1024 * 1024 + 11 * i, 30 + i);
        sha[name] = vrtest::fileSha256(path);
        queue(kFileQueuePath, name, path);
    }
    const std::string memberSha = vrtest::fileSha256(folder + "/video.bin");
    const size_t before = recordCount();

    // Other moments each run; KILL_SEED=N repeats a run's.
    const char* given = getenv("KILL_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 10; ++round) {
        pid_t pid = spawn({});
        ASSERT_GT(pid, 0);
        // Waits 0 to 399 ms, so a kill may come during start-up, archiving, sending or clean-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        // SIGKILL cannot be caught, so the run gets no chance to tidy up. If the run has already
        // ended, its pid is still reserved until the wait below, so no other process is hit.
        kill(pid, SIGKILL);
        // The status is ignored, since either a finished or a killed run is fine here.
        wait(pid);
    }
    // Clean runs until nothing is left (each examines at most five entries).
    for (int clean = 0; clean < 3 && !(queued(kFileQueuePath).empty() && queued(kFolderQueuePath).empty()); ++clean)
        EXPECT_EQ(0, run());
    EXPECT_TRUE(queued(kFileQueuePath).empty()) << log();
    EXPECT_TRUE(queued(kFolderQueuePath).empty()) << log();

    // Every file reached the service whole; the archive holds the folder's member.
    std::vector<std::string> got = stored(before);
    // Looks for at least one whole copy: a run killed between storing a file and removing its
    // entry may lead to a second one.
    for (const auto& f : sha)
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "yem " + f.first + " " + f.second)) << f.first;
    bool archived = false;
    for (const std::string& record : service->records()) {
        // There may be several requests for the archive, some without a stored copy; one copy with
        // the right member is enough.
        if (vrtest::jsonMember(record, "filename") != "meeting.zip") continue;
        std::string copy = service->store() + "/" + vrtest::jsonMember(record, "uploadName");
        if (!present(copy)) continue;
        std::string extracted = dir.file("extracted.bin");
        std::string command = "unzip -p '" + copy + "' video.bin > '" + extracted + "' 2>/dev/null";
        // Written with :: because the fixture's string member named system hides the library
        // function.
        if (::system(command.c_str()) == 0 && vrtest::fileSha256(extracted) == memberSha) archived = true;
    }
    EXPECT_TRUE(archived);
    for (const auto& f : sha) EXPECT_FALSE(present(work + "/" + f.first)) << f.first;
}

}  // namespace

int main(int argc, char** argv) {
    // Called before InitGoogleTest, which removes the flags it recognizes from argv, so the full
    // command line is passed here.
    vrtest::enterOwnSession(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
