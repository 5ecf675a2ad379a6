// The uploader's run: the ZelUpload executable on a temporary store and log folder, and
// doWinMain in forked children for what only a test process can arrange (a failing runtime
// initialiser, the network start-up, the threads left behind).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CPluginApplication.h"
#include "CServicesManager.h"
#include "CommandLine.h"
#include "HttpClientSession.h"
#include "HttpServiceIds.h"
#include "HttpsIoProviders.h"
#include "NetworkStartup.h"
#include "VrClearEntry.h"
#include "VrLog.h"
#include "VrPreferences.h"
#include "VrRuntimeInit.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelUploadMain.h"

namespace {

const char kDashes[] = "-------------------------------------------------------------------";
const char kBom[] = "\xEF\xBB\xBF";
// Five times 1024 * 1024 plus one: a log of 5242880 bytes is still appended to, and one of 5242881
// is started anew.
const size_t kRestartSize = 5242881;

// A child ended by a signal gives 128 plus the signal's number, as a shell does, so an abort (6)
// shows as 134. The test body's own codes stay well below that and can't be mistaken for a crash.
int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Runs body in a forked child and gives its exit status.
int runInChild(const std::function<int()>& body) {
    // Text still buffered would be copied into the child by fork and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit rather than return or exit: the child must not carry on with the remaining tests or
    // run the exit handlers it inherited from the test process. Only the low eight bits of the
    // result reach the parent, so -1 remains free for a failed fork or wait.
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return statusOf(status);
}

// Linux lists one numbered folder per thread here; the entries that begin with a dot are not
// threads. The result is 0 when the list can't be read, which the callers' comparison with 1 turns
// into a failure.
size_t threadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL) return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Lines of a log file, its byte-order mark left on the first.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a newline still counts, and a closing newline adds no empty line:
    // "a\nb\n" and "a\nb" both give two lines.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool endsWith(const std::string& s, const std::string& end) {
    // The length is compared first, since the unsigned subtraction would wrap round for a string
    // shorter than its ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A temporary store, state folder and home folder for one run.
class ZelUploadRunTest : public ::testing::Test {
protected:
    // The test process and the uploader have to use the same store. Here the parent's shared
    // object gets the folders; useFolders hands the same ones to the child through the
    // environment, because an executed program keeps nothing of this object's memory.
    void SetUp() override {
        mkdir(home.c_str(), 0700);
        vrplatform::Preferences::shared().setRoots(users, system);
    }
    // The preferences object outlives the fixture, so its roots are cleared before the temporary
    // folders go.
    void TearDown() override { vrplatform::Preferences::shared().setRoots("", ""); }

    std::string logPath() const { return state + "/com.brandell.Quorvane/ZelUpload.log"; }

    // Queues a file as the current user's value in the file queue: the value's name is the entry
    // and its text the path. The store is written by the parent, so this must be called before the
    // run starts.
    void queueFile(const char* name, const char* path) {
        ASSERT_TRUE(VrClearEntry(configurationRoot() + kFileQueuePath, 1).setString(name, path).isSuccess());
    }

    // Points this process (a forked child) at the test's folders.
    void useFolders() const {
        setenv("VR_PREFERENCES_USER_DIR", users.c_str(), 1);
        setenv("VR_PREFERENCES_SYSTEM_DIR", system.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        // An empty state stands for an unset variable, which lets a test choose the fallback by
        // clearing the member.
        if (state.empty()) unsetenv("XDG_STATE_HOME");
        else setenv("XDG_STATE_HOME", state.c_str(), 1);
    }

    // Runs the executable with the arguments; its exit status.
    int runBinary(const std::vector<std::string>& arguments = {}) {
        std::string binary = std::string(VR_BINARY_DIR) + "/ZelUpload";
        // The pointers refer to binary and arguments, which both live until runInChild has
        // returned. The list is complete, closing NULL included, before the fork.
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(NULL);
        return runInChild([&]() {
            useFolders();
            // A session of its own: the uploader stands back for another of itself in its session,
            // and runs of other test trees may be beside this one.
            (void)setsid();
            execv(binary.c_str(), argv.data());
            // Reached only when execv fails, as it does not return on success. 127 is the status a
            // shell gives for a command it can't run.
            perror("execv");
            return 127;
        });
    }

    // Makes a log of exactly size bytes: size - 1 letters and a newline. The size must be at least
    // 1, or the subtraction wraps round.
    void writeLog(size_t size) {
        std::string dir = state + "/com.brandell.Quorvane";
        mkdir(state.c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        std::ofstream(logPath(), std::ios::binary | std::ios::trunc) << std::string(size - 1, 'x') << '\n';
    }

    // Declared before the paths that are built from it. The paths are plain strings, so a test may
    // change state between two runs.
    vrtest::TempDir dir;
    std::string users = dir.file("prefs-user");
    std::string system = dir.file("prefs-system");
    std::string home = dir.file("home");
    std::string state = dir.file("state");
};

TEST_F(ZelUploadRunTest, NothingQueuedSaysNothingToSend) {
    EXPECT_EQ(0, runBinary());
    std::string text = vrtest::readFile(logPath());
    // A new log opens with the three bytes of the mark, which linesOf leaves on the first line.
    // The lines are compared by their endings, so neither the mark nor the varying front of a line
    // matters.
    ASSERT_EQ(0u, text.compare(0, 3, kBom));
    std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(2u, lines.size()) << text;
    EXPECT_TRUE(endsWith(lines[0], std::string(" i: [zelupload.exe] <main> ") + kDashes)) << lines[0];
    EXPECT_TRUE(endsWith(lines[1], " i: [zelupload.exe] <main> Nothing to send")) << lines[1];
}

TEST_F(ZelUploadRunTest, LogFolderFromHomeWhenStateFolderUnsetOrRelative) {
    std::string fromHome = home + "/.local/state/com.brandell.Quorvane/ZelUpload.log";
    state.clear();
    EXPECT_EQ(0, runBinary());
    EXPECT_EQ(2u, linesOf(vrtest::readFile(fromHome)).size());
    state = "relative/state";
    EXPECT_EQ(0, runBinary());
    // Each run with nothing to do adds two lines, so four in the same file show that the relative
    // path led to the same folder as the unset variable.
    EXPECT_EQ(4u, linesOf(vrtest::readFile(fromHome)).size());
}

TEST_F(ZelUploadRunTest, LogIsAppendedBelowTheLimitAndRestartedAtIt) {
    // One byte below the limit. The old content must stay at the very start of the file: 5242879
    // letters and the newline, with the new lines after them.
    writeLog(kRestartSize - 1);
    EXPECT_EQ(0, runBinary());
    std::string text = vrtest::readFile(logPath());
    EXPECT_GT(text.size(), kRestartSize - 1);
    EXPECT_EQ(std::string(kRestartSize - 2, 'x') + "\n", text.substr(0, kRestartSize - 1));
    EXPECT_TRUE(endsWith(text, " Nothing to send\n"));

    // At the limit the old content has to vanish: the log begins with the mark again and holds
    // just the two lines of this run.
    writeLog(kRestartSize);
    EXPECT_EQ(0, runBinary());
    text = vrtest::readFile(logPath());
    ASSERT_EQ(0u, text.compare(0, 3, kBom));
    std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(2u, lines.size()) << text.substr(0, 200);
    EXPECT_TRUE(endsWith(lines[0], kDashes));
}

TEST_F(ZelUploadRunTest, QueuedWorkOrFileOptionRunsThePass) {
    queueFile("a", "/nonexistent/a.zip");
    EXPECT_EQ(0, runBinary());
    std::string text = vrtest::readFile(logPath());
    EXPECT_EQ(std::string::npos, text.find("Nothing to send")) << text;
    EXPECT_NE(std::string::npos, text.find(kDashes));
    // The pass ran: the value of a missing file is gone.
    EXPECT_NE(std::string::npos, text.find("File '/nonexistent/a.zip' does not exist. Removing the registry entry."))
        << text;
    // The read must fail even though a default is given, which shows that the entry itself was
    // removed and not merely emptied.
    VrString value;
    EXPECT_FALSE(VrClearEntry(configurationRoot() + kFileQueuePath, 1).getString("a", value, "").isSuccess());

    // The first run has emptied the queue, so the File option alone must now keep the run from
    // ending early. The log is appended to, so the check below covers both runs.
    EXPECT_EQ(0, runBinary({"File=/nonexistent/b.zip&Env=rc"}));
    text = vrtest::readFile(logPath());
    EXPECT_EQ(std::string::npos, text.find("Nothing to send")) << text;
}

TEST_F(ZelUploadRunTest, UnreadableStoreIsNoEmptyQueue) {
    queueFile("a", "/nonexistent/a.zip");
    std::string path;
    // Asks the store where the current user's values are kept, so that the very file queueFile has
    // just written can be spoilt.
    ASSERT_TRUE(vrplatform::Preferences::shared()
                    .filePath("com.brandell.Quorvane", vrplatform::PrefUser::eCurrentUser,
                              vrplatform::PrefHost::eCurrentHost, path)
                    .ok());
    std::ofstream(path, std::ios::trunc) << "broken";
    EXPECT_EQ(0, runBinary());
    std::string text = vrtest::readFile(logPath());
    EXPECT_EQ(std::string::npos, text.find("Nothing to send")) << text;
    EXPECT_NE(std::string::npos, text.find(" E: ")) << text;
    // The run still exits with 0 and logs an error, but it must leave the unreadable file
    // untouched: writing a fresh store over it would lose whatever was queued.
    EXPECT_EQ("broken", vrtest::readFile(path));
}

TEST_F(ZelUploadRunTest, FailedRuntimeStartExitsWithTheCodesLowByte) {
    int status = runInChild([&]() {
        useFolders();
        // The fork copied the roots set in SetUp along with the rest of the process; they are
        // cleared here so that the child does not keep them.
        vrplatform::Preferences::shared().setRoots("", "");
        // Registered in the child alone, so the failing initialiser ends with it and the test
        // process never sees it.
        vrrt::CRuntimeInit::registerInitializer(2, []() { return VrResult(VrError::eSomeError); });
        return ZelUploadMain::doWinMain();
    });
    // The failure code is 2001, and 2001 - 7 * 256 = 209 is what fits into an exit status.
    EXPECT_EQ(209, status);
    std::string text = vrtest::readFile(logPath());
    EXPECT_NE(std::string::npos,
              text.find(" E: [zelupload.exe] <main> static int ZelUploadMain::doWinMain(HINSTANCE, HINSTANCE, LPTSTR, "
                        "int) - Fatal Error - VrRuntimeInit failed (error code = 2001)!\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Nothing to send"));
}

// The status is the code's low byte, except that a low byte of 0 becomes 1 so that a failure can't
// look like success: 2048 and 2304 are multiples of 256 and give 1, while 2303 gives 255.
TEST(ZelUploadMain, ExitStatusOfFailure) {
    struct Case {
        VrResultCode code;
        int status;
    } cases[] = {{2001, 209}, {2048, 1}, {2035, 243}, {4003, 163}, {2304, 1}, {2303, 255}};
    for (const Case& c : cases) EXPECT_EQ(c.status, zeluploader::exitStatusOfFailure(c.code)) << c.code;
}

// The whole value must match, whatever its case. A trailing blank, a longer word or a mere
// beginning such as "r" gives 0, the same as no value.
TEST(ZelUploadMain, EnvironmentFromOption) {
    struct Case {
        const char* value;
        vruint32 environment;
    } cases[] = {{"rc", 1},    {"RC", 1}, {"Rc", 1},  {"stage", 2},  {"STAGE", 2}, {"live", 3},
                 {"Live", 3},  {"", 0},   {"rc ", 0}, {"stages", 0}, {"prod", 0},  {"r", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.environment, zeluploader::environmentFromOption(c.value)) << c.value;
}

// Only the value of a relative "File" changes and the rest of the line stays byte for byte. The
// option's name is matched with its case, an empty value is left alone, and a folder ending in a
// slash gets no second one. With an empty folder, or one holding "&", which would split the option
// in two, the value is emptied and the line reported as refused.
TEST(ZelUploadMain, RelativeFileOptionIsMadeAbsolute) {
    struct Case {
        const char* line;
        const char* folder;
        const char* expected;
        bool refused;
    } cases[] = {
        {"File=a.zip&Env=rc", "/w", "File=/w/a.zip&Env=rc", false},
        {"File=sub/a b.zip", "/w/", "File=/w/sub/a b.zip", false},
        {"File=/abs/a.zip&Env=rc", "/w", "File=/abs/a.zip&Env=rc", false},
        {"Env=rc&File=../a.zip", "/w", "Env=rc&File=/w/../a.zip", false},
        // The last "File" is the option; blanks and quotes around the line stay as they were.
        {"  \"File=/x&File=a.zip\"", "/w", "  \"File=/x&File=/w/a.zip\"", false},
        {"File=a.zip&File=/x", "/w", "File=a.zip&File=/x", false},
        {"file=a.zip&FileX=b", "/w", "file=a.zip&FileX=b", false},
        {"File=", "/w", "File=", false},
        {"", "/w", "", false},
        {"File=a.zip&Env=rc", "", "File=&Env=rc", true},
        {"File=a.zip", "/w&x", "File=", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a call that forgets to set the flag fails
        // in either direction.
        bool refused = !c.refused;
        EXPECT_EQ(c.expected, zeluploader::absoluteFileOption(c.line, c.folder, refused)) << c.line;
        EXPECT_EQ(c.refused, refused) << c.line;
    }
    // Both lines give the same options but the file.
    VrQueryString before, after;
    parseCommandLine(before, "\" Env=rc&File=a.zip&Index=2\"");
    bool refused = false;
    std::string fixed = zeluploader::absoluteFileOption("\" Env=rc&File=a.zip&Index=2\"", "/w", refused);
    parseCommandLine(after, fixed.c_str());
    // The expected result is built by replacing the file in the options parsed from the old line.
    // Equal encodings then show that the other options, quotes and leading blank included, are
    // read as before.
    before["File"] = "/w/a.zip";
    EXPECT_EQ(std::string(before.encode(false).c_str()), after.encode(false).c_str());
}

// Records the network start-up calls; its shut-down writes a line the log file must still take.
class RecordingStartup : public zeluploader::INetworkStartup {
public:
    // Keeps copies of what the run passed in and then reports a failure on purpose: the two
    // monitor calls must still follow, and the run must still end with 0.
    VrResult initializeWithConfig(const InetAPI::InetConfig& c, const VrQueryString& o) override {
        calls += "start ";
        config = c;
        options = o;
        return VrResult(VrError::eNotFound);
    }
    VrResult initializeConnectionSpecMonitor() override {
        calls += "specs ";
        return VrResult(VrError::eNoError);
    }
    VrResult initializeSocketMonitor() override {
        calls += "sockets ";
        return VrResult(VrError::eNoError);
    }
    void shutdown() override {
        calls += "stop";
        // Written during shut-down, so finding the line in the log shows that the log was still
        // open when the network stopped.
        vrLog(1, NULL, NULL, "%s", "network layer stopped");
    }

    // The order of the calls as text; a full run leaves "start specs sockets stop".
    std::string calls;
    InetAPI::InetConfig config;
    VrQueryString options;
};

TEST_F(ZelUploadRunTest, QueuedRunStartsTheNetworkAndEndsInOrder) {
    queueFile("_dev_rc__a", "/nonexistent/a.zip");
    // The same value is stored for all users and for the current user with different addresses, so
    // the product address handed to the network shows which one wins: the user's.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 0)
                    .setString("ProductWebAddress", "https://all.example")
                    .isSuccess());
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                    .setString("ProductWebAddress", "https://user.example")
                    .isSuccess());
    int status = runInChild([&]() {
        useFolders();
        auto network = std::make_shared<RecordingStartup>();
        zeluploader::setNetworkStartup(network);
        const char* arguments[] = {"customParam_UseHTTP10=On&Index=2"};
        storeCommandLine(1, arguments);
        // A forked child has just the thread that called fork. Checking that first makes the same
        // count after the run meaningful: a thread the run left behind would raise it. Each check
        // returns a number of its own, so the exit status tells which one failed.
        if (threadCount() != 1) return 10;
        int code = ZelUploadMain::doWinMain();
        if (code != 0) return 11;
        if (network->calls != "start specs sockets stop") {
            fprintf(stderr, "calls: %s\n", network->calls.c_str());
            return 12;
        }
        const InetAPI::InetConfig& c = network->config;
        if (c.allUsers || c.oldAllUsers || !c.useSsl) return 13;
        if (c.regPath != "Software/BrandellInc/Quorvane" || c.oldRegPath != "Software/Vantrel/Quorvane") return 14;
        if (c.productUrl != "https://user.example") return 15;
        VrString value;
        // The option comes from the stored command line, so this shows that the parsed options
        // reach the network layer whole.
        if (network->options.getValue("customParam_UseHTTP10", value).isError() || value != "On") return 16;
        // Everything the run started has ended with it.
        if (threadCount() != 1) return 17;
        return 0;
    });
    EXPECT_EQ(0, status);
    std::string text = vrtest::readFile(logPath());
    size_t stopped = text.find(" network layer stopped\n");
    EXPECT_NE(std::string::npos, stopped) << text;
    // A failed start-up is logged and the run goes on.
    EXPECT_NE(std::string::npos, text.find(" E: ")) << text;
    EXPECT_EQ(std::string::npos, text.find("Nothing to send"));
    // The plugin application named the process after "Index=2" and shut down before the network.
    size_t named = text.find("_02] <main>");
    size_t uninstall = text.find(">>> uninstall");
    EXPECT_NE(std::string::npos, named) << text;
    EXPECT_NE(std::string::npos, uninstall) << text;
    // Both positions were checked against npos above; without that, a missing "stopped" line would
    // count as the largest position and pass here.
    EXPECT_LT(uninstall, stopped);
}

// Threads of this process whose system name begins with prefix.
int threadsNamed(const std::string& prefix) {
    // Gives -1 when the list can't be read, which is different from finding no such thread.
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string name;
        // A thread may end between the listing and this read. The name then stays empty and is not
        // counted.
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
        if (name.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// The stack's own start-up, counting the fast fail-over threads after its start and its shut-down.
class FFOThreadWatch : public zeluploader::INetworkStartup {
public:
    // Hands each call on to the real start-up and only adds the counting, so the run behaves as it
    // would without the watch.
    explicit FFOThreadWatch(const std::shared_ptr<zeluploader::INetworkStartup>& stack) : _stack(stack) {}
    VrResult initializeWithConfig(const InetAPI::InetConfig& c, const VrQueryString& o) override {
        VrResult r = _stack->initializeWithConfig(c, o);
        // Each thread names itself once it runs.
        for (int i = 0; i < 200; ++i) {
            // Looks up to 200 times with 5 ms between, about a second in all, and stops as soon as
            // both kinds are seen. If one never appears its count stays 0 and the test fails on
            // it.
            connectorsUp = threadsNamed("FFOConnect");
            schedulersUp = threadsNamed("FFOScheduler");
            if (connectorsUp != 0 && schedulersUp != 0) break;
            usleep(5000);
        }
        return r;
    }
    VrResult initializeConnectionSpecMonitor() override { return _stack->initializeConnectionSpecMonitor(); }
    VrResult initializeSocketMonitor() override { return _stack->initializeSocketMonitor(); }
    void shutdown() override {
        _stack->shutdown();
        // The shorter prefix takes in both the connector's and the scheduler's names. The count is
        // made right after the stack's own shut-down, before the rest of the run can end anything.
        leftAfterShutdown = threadsNamed("FFO");
    }

    // -1 means never counted, so a run that skips the start or the shut-down can't pass as one
    // with no threads.
    int connectorsUp = -1;
    int schedulersUp = -1;
    int leftAfterShutdown = -1;

private:
    std::shared_ptr<zeluploader::INetworkStartup> _stack;
};

// A run with the stack's own start-up: the transport's two threads up, no warning about them,
// none left once the stack has shut down.
TEST_F(ZelUploadRunTest, RunStartsAndEndsTheFastFailoverThreads) {
    queueFile("a", "/nonexistent/a.zip");
    int status = runInChild([&]() {
        useFolders();
        // Setting none brings back the stack's own start-up, which is then fetched and wrapped in
        // the watch.
        zeluploader::setNetworkStartup(nullptr);
        auto watch = std::make_shared<FFOThreadWatch>(zeluploader::getNetworkStartup());
        zeluploader::setNetworkStartup(watch);
        storeCommandLine(0, NULL);
        if (ZelUploadMain::doWinMain() != 0) return 10;
        if (watch->connectorsUp != 1 || watch->schedulersUp != 1) {
            fprintf(stderr, "FFO threads at the start: %d %d\n", watch->connectorsUp, watch->schedulersUp);
            return 11;
        }
        // Counted twice: once as the stack shut down, and again now that the whole run has ended,
        // in case a later step started a thread.
        if (watch->leftAfterShutdown != 0 || threadsNamed("FFO") != 0) return 12;
        return 0;
    });
    EXPECT_EQ(0, status);
    std::string text = vrtest::readFile(logPath());
    EXPECT_NE(std::string::npos, text.find("does not exist. Removing the registry entry.")) << text;
    EXPECT_EQ(std::string::npos, text.find("failed to initialize Fast Failover")) << text;
}

// Set-up publishes the providers for any thread to find; clean-up leaves nothing behind, and the
// host hears of the services manager's end (its next request makes a fresh, empty one).
TEST_F(ZelUploadRunTest, PluginSetUpPublishesTheHttpProvidersUntilCleanUp) {
    const char kTag[] = "VrMulticastError::eUnknownVrXMLTag";
    int status = runInChild([&]() {
        useFolders();
        // The name must be unknown before set-up and known after it; without this first check the
        // later one could pass without set-up having done anything.
        if (strcmp(vrResultCodeName(6013), kTag) == 0) return 10;
        std::unique_ptr<CPluginApplication> app(new CPluginApplication());
        // Without the services manager installed there is nothing to publish in.
        if (zeluploader::registerHttpProviders().getCode() != VrError::eNotFound) return 11;
        if (zeluploader::setUpPlugins(*app).getCode() != VrError::eNoError) return 12;
        if (strcmp(vrResultCodeName(6013), kTag) != 0) return 13;

        std::shared_ptr<comm::http::IHttpSessionProvider> sessions;
        std::shared_ptr<comm::httpclient::IHttpClientSessionProvider> clients;
        // Written by the other thread and read here after the join. The codes start at 0 so that a
        // lookup that never ran is not taken for success.
        std::atomic<VrResultCode> sessionsCode{0}, clientsCode{0};
        // The lookup is made on a second thread because the providers must be found through the
        // shared services manager, not through something tied to the thread that set them up.
        std::thread other([&]() {
            sessionsCode = ServicesManagerProvider<comm::http::IHttpSessionProvider>::getService(sessions).getCode();
            clientsCode = ServicesManagerProvider<comm::httpclient::IHttpClientSessionProvider>::getService(clients).getCode();
        });
        other.join();
        if (sessionsCode != VrError::eNoError || !sessions) return 14;
        if (clientsCode != VrError::eNoError || !clients) return 15;
        comm::http::IHttpIoProviderFactoryPtr factory;
        if (sessions->getIoProviderFactory("https", factory).getCode() != VrError::eNoError) return 16;
        // The lookup gives interfaces only; the casts here and below check that the secure factory
        // and the real client provider stand behind them.
        if (!dynamic_cast<comm::http::HttpsIoProviderFactory*>(factory.get())) return 17;
        if (!dynamic_cast<comm::httpclient::HttpClientSessionProvider*>(clients.get())) return 18;

        std::shared_ptr<IPlugin> plugin;
        if (getPluginByName("ServicesManager", plugin).getCode() != VrError::eNoError) return 26;
        std::weak_ptr<IPlugin> weakPlugin = plugin;
        std::weak_ptr<comm::http::IHttpSessionProvider> weakSessions = sessions;
        std::weak_ptr<comm::httpclient::IHttpClientSessionProvider> weakClients = clients;
        // The test's own references have to go before clean-up. While one of them remained, the
        // object would stay alive and its weak pointer could not expire, whatever clean-up did.
        plugin.reset();
        sessions.reset();
        clients.reset();
        if (zeluploader::cleanUp(*app).getCode() != VrError::eNoError) return 25;
        if (!weakPlugin.expired() || !weakSessions.expired() || !weakClients.expired()) return 21;
        // Asking by name after clean-up must still work and give a new manager. The next query
        // shows that it is empty: the session provider published earlier is not in it.
        if (getPluginByName("ServicesManager", plugin).getCode() != VrError::eNoError || !plugin) return 22;
        std::shared_ptr<IServicesManager> fresh;
        if (getInterface<IServicesManager>(plugin, fresh).isError()) return 23;
        std::shared_ptr<void> any;
        if (fresh->queryService(serviceids::kHttpSessionProvider, any).getCode() != VrError::eNotFound) return 24;
        // The new manager is released before the application is, so that it does not outlive its
        // host.
        fresh.reset();
        plugin.reset();
        app.reset();
        return 0;
    });
    EXPECT_EQ(0, status);
}

// Set-up that fails half-way is not cleaned up: it holds nothing, so the services manager ends
// with the application rather than at exit, after its host has gone.
TEST_F(ZelUploadRunTest, FailedProviderSetUpHoldsNothing) {
    int status = runInChild([&]() {
        useFolders();
        std::unique_ptr<CPluginApplication> app(new CPluginApplication());
        if (zeluploader::setUpPlugins(*app).getCode() != VrError::eNoError) return 10;
        std::shared_ptr<IPlugin> plugin;
        if (getPluginByName("ServicesManager", plugin).getCode() != VrError::eNoError) return 11;
        // Weak pointers watch the manager and the first provider without keeping them alive, so
        // what is seen later depends only on who else holds them.
        std::weak_ptr<IPlugin> weakPlugin = plugin;
        plugin.reset();
        std::shared_ptr<comm::http::IHttpSessionProvider> first;
        if (ServicesManagerProvider<comm::http::IHttpSessionProvider>::getService(first).isError()) return 12;
        std::weak_ptr<comm::http::IHttpSessionProvider> weakFirst = first;
        first.reset();
        // The ids are taken: the second publication fails with 2009 and releases what it held.
        if (zeluploader::registerHttpProviders().getCode() != VrError::eExists) return 13;
        // The failed second attempt must not pull down the first: the manager and the provider
        // published by set-up are still there.
        if (!weakPlugin.expired() || !weakFirst.expired()) return 14;
        // Only the application's own shut-down is called here, not cleanUp, as after a set-up that
        // failed. It must succeed, and then the application can be destroyed.
        if (app->shutdown().getCode() != VrError::eNoError) return 15;
        app.reset();
        return 0;
    });
    EXPECT_EQ(0, status);
}

}  // namespace

// Proxy scripts are asked about the product's address, else the base address of the run's
// environment: its "Env", else a "File" run's development one and the queues' production one.
TEST_F(ZelUploadRunTest, ProductUrlFollowsTheRunsEnvironment) {
    auto options = [](const char* query) {
        VrQueryString o;
        o.update(query, false);
        return o;
    };
    // Nothing is stored yet, so the built-in addresses show: production for the queues and
    // development for a "File" run.
    EXPECT_STREQ("https://fileupload.quorvane.example", zeluploader::productUrl(options("")).c_str());
    EXPECT_STREQ("https://fileupload.dev1.quorvane.example", zeluploader::productUrl(options("File=/x.zip")).c_str());
    // The digit in the value's name is the environment's number from environmentFromOption: 3 for
    // live and 1 for rc. None is stored for stage (2), so that one keeps its built-in address
    // below.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                    .setString("BaseAddress3", "https://uploads.test:8443")
                    .isSuccess());
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                    .setString("BaseAddress1", "https://rc.test")
                    .isSuccess());
    // "Env" outranks the kind of run: "Env=rc&File=/x.zip" gives the rc address, not the
    // development one. An unknown name does not fall back to production: "Env=other" gives the
    // development address even without a file.
    const struct {
        const char* query;
        const char* expected;
    } cases[] = {
        {"", "https://uploads.test:8443"},
        {"Env=live", "https://uploads.test:8443"},
        {"Env=RC", "https://rc.test"},
        {"Env=rc&File=/x.zip", "https://rc.test"},
        {"Env=stage", "https://fileupload.staging.quorvane.example"},
        {"File=/x.zip", "https://fileupload.dev1.quorvane.example"},
        {"Env=other", "https://fileupload.dev1.quorvane.example"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.expected, zeluploader::productUrl(options(c.query)).c_str()) << c.query;
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/Service", 1)
                    .setString("ProductWebAddress", "https://product.test")
                    .isSuccess());
    // Once the product's own address is stored it replaces the base address in each of the cases,
    // whatever the environment.
    for (const auto& c : cases) EXPECT_STREQ("https://product.test", zeluploader::productUrl(options(c.query)).c_str());
}
