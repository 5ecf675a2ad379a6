// Folder compression: which entries become members, what is queued under which name, and when
// a folder and its queue value go or stay (never a folder outside the deletion folders).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "VrClearEntry.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"
#include "VrCertMintTestUtil.h"
#include "VrFileSizeLimitTestUtil.h"
#include "VrTestSupport.h"
#include "ZelFolderCompression.h"
#include "ZelPendingWork.h"

namespace {

using vrtest::ScopedEnv;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The names a folder holds.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == NULL) return out;
    while (struct dirent* e = readdir(d)) {
        std::string name(e->d_name);
        if (name != "." && name != "..") out.insert(name);
    }
    closedir(d);
    return out;
}

// The line that says why an entry was left in its folder.
std::string keptLine(const std::string& entry) { return "'" + entry + "' was not archived and stays in the folder"; }

// The member names python's zipfile finds after checking every CRC.
std::string members(const std::string& archive) {
    std::string out = archive + ".names";
    std::string cmd = "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                      "assert z.testzip() is None; print(' '.join(i.filename for i in z.infolist()))\" " +
                      quote(archive) + " > " + quote(out);
    if (system(cmd.c_str()) != 0) return "<unreadable>";
    std::string names = vrtest::readFile(out);
    unlink(out.c_str());
    if (!names.empty() && names.back() == '\n') names.pop_back();
    return names;
}

class ZelFolderCompressionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vrplatform::Preferences::shared().setRoots(dir.file("prefs-user"), dir.file("prefs-system"));
        for (const std::string& d : {home, rec, outside}) mkdir(d.c_str(), 0700);
        ASSERT_EQ(VrError::eNoError,
                  VrClearEntry(configurationRoot(), 1).setString("RecordingPath", rec.c_str()).getCode());
    }
    std::string folderWith(const std::string& parent, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) {
        std::string f = parent + "/" + name;
        mkdir(f.c_str(), 0700);
        for (const auto& file : files) writeFile(f + "/" + file.first, file.second);
        return f;
    }
    void queueFolder(const std::string& name, const std::string& path) {
        ASSERT_EQ(VrError::eNoError, folderQueue().setString(name.c_str(), path.c_str()).getCode());
    }
    VrClearEntry folderQueue() { return VrClearEntry(configurationRoot() + "/Upload/YEM/Uncompressed", 1); }
    std::string value(const char* queue, const std::string& name) {
        VrString v;
        VrClearEntry(configurationRoot() + queue, 1).getString(name.c_str(), v, "<none>");
        return v.c_str();
    }
    std::string fileValue(const std::string& name) { return value("/Upload/YEM", name); }
    std::string folderValue(const std::string& name) { return value("/Upload/YEM/Uncompressed", name); }

    vrtest::TempDir dir;
    std::string home = dir.file("home");
    std::string rec = dir.file("rec");
    std::string outside = dir.file("outside");
    ScopedEnv homeEnv{"HOME", home.c_str()};
    ScopedEnv stateEnv{"XDG_STATE_HOME", dir.file("state").c_str()};
};

TEST_F(ZelFolderCompressionTest, PassOverTheQueue) {
    std::string a = folderWith(rec, "a", {{"a.json", "{\"a\":1}"}, {"b.txt", ""}});
    std::string st = folderWith(rec, "st", {{"m.json", "{}"}, {"z", "zz"}, {"y", "yy"}});
    std::string emptyJson = folderWith(rec, "emptyjson", {{"only.json", ""}});
    std::string noJson = folderWith(rec, "nojson", {{"x.txt", "x"}});
    std::string slash = folderWith(rec, "slash", {{"s.json", "s"}});
    queueFolder("plain", a);
    queueFolder("_dev_st__st", st);
    queueFolder("empty", emptyJson);
    queueFolder("nojson", noJson);
    queueFolder("missing", rec + "/missing");
    queueFolder("_dev_ed__x", "$HOME/../rec/slash//");

    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());

    // a.json alone: an empty file is no member.
    EXPECT_EQ("a.json", members(a + ".zip"));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(a + ".zip", fileValue("a.zip"));
    EXPECT_EQ("<none>", folderValue("plain"));
    EXPECT_TRUE(log.has(0, "Compressing file '" + a + "/b.txt' with size 0"));
    EXPECT_TRUE(log.has(0, "Folder '" + a + "' successfully compressed"));

    // Bytewise name order; the environment prefix is kept.
    EXPECT_EQ("m.json y z", members(st + ".zip"));
    EXPECT_EQ(st + ".zip", fileValue("_dev_st__st.zip"));
    EXPECT_FALSE(exists(st));

    // Only an empty JSON file: no member, 2021, folder and value stay.
    EXPECT_TRUE(exists(emptyJson));
    EXPECT_FALSE(exists(emptyJson + ".zip"));
    EXPECT_FALSE(exists(emptyJson + ".zip.part"));
    EXPECT_EQ(emptyJson, folderValue("empty"));

    // No JSON: removed, the value stays for one more pass.
    EXPECT_FALSE(exists(noJson));
    EXPECT_EQ(noJson, folderValue("nojson"));
    EXPECT_TRUE(log.has(0, "Json file not found in folder '" + noJson + "'. Deleting the folder."));

    // Missing: its value goes.
    EXPECT_EQ("<none>", folderValue("missing"));
    EXPECT_TRUE(log.has(0, "Registry entry 'missing' contains invalid path '" + rec + "/missing'"));

    // "$HOME" expanded, trailing "/" dropped: the archive sits beside the folder.
    std::string slashZip = home + "/../rec/slash.zip";
    EXPECT_EQ("s.json", members(slashZip));
    EXPECT_EQ(slashZip, fileValue("_dev_ed__slash.zip"));
    EXPECT_FALSE(exists(slash));

    // The next pass drops the value of the removed folder and keeps trying the empty-JSON one.
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ("<none>", folderValue("nojson"));
    EXPECT_EQ(emptyJson, folderValue("empty"));
}

TEST_F(ZelFolderCompressionTest, ResultsOfOneFolder) {
    std::string emptyJson = folderWith(rec, "e", {{"e.json", ""}});
    EXPECT_EQ(VrError::ePreconditionFailed, compressFolder(emptyJson.c_str(), "").getCode());
    EXPECT_TRUE(exists(emptyJson));
    std::string noJson = folderWith(rec, "n", {{"n.txt", "n"}});
    EXPECT_EQ(VrError::eIncomplete, compressFolder(noJson.c_str(), "").getCode());
    EXPECT_FALSE(exists(noJson));
}

TEST_F(ZelFolderCompressionTest, LinksFifosOddNamesAndSubfoldersAreSkipped) {
    std::string secret = dir.file("secret.key");
    writeFile(secret, "PRIVATE");
    std::string f = folderWith(rec, "odd", {{"a.json", "{}"}, {"back\\slash", "b"}, {"tab\tname", "t"}});
    ASSERT_EQ(0, symlink(secret.c_str(), (f + "/key.pem").c_str()));
    ASSERT_EQ(0, mkfifo((f + "/pipe").c_str(), 0600));
    mkdir((f + "/sub").c_str(), 0700);
    writeFile(f + "/sub/deep.json", "{}");
    ASSERT_EQ(VrError::eNoError, compressFolder(f.c_str(), "").getCode());
    EXPECT_EQ("a.json", members(f + ".zip"));
    EXPECT_EQ("PRIVATE", vrtest::readFile(secret));
}

TEST_F(ZelFolderCompressionTest, FoldersOutsideTheDeletionFoldersAreNeverRemoved) {
    writeFile(home + "/notes.txt", "mine");
    std::string out = folderWith(outside, "o", {{"o.json", "{}"}});
    std::string outNoJson = folderWith(outside, "p", {{"p.txt", "p"}});
    std::string linked = dir.file("rec/link");
    ASSERT_EQ(0, symlink(outNoJson.c_str(), linked.c_str()));
    queueFolder("home", "$HOME");
    queueFolder("homeslash", "$HOME/");
    queueFolder("root", "/");
    queueFolder("out", out);
    queueFolder("outnojson", outNoJson);
    queueFolder("linked", linked);
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());

    EXPECT_EQ("mine", vrtest::readFile(home + "/notes.txt"));
    EXPECT_TRUE(exists(outNoJson + "/p.txt"));
    // Archived and queued, but kept; every value goes so that nothing comes back each run.
    EXPECT_TRUE(exists(out + "/o.json"));
    EXPECT_EQ("o.json", members(out + ".zip"));
    EXPECT_EQ(out + ".zip", fileValue("o.zip"));
    for (const char* name : {"home", "homeslash", "root", "out", "outnojson", "linked"})
        EXPECT_EQ("<none>", folderValue(name)) << name;
}

TEST_F(ZelFolderCompressionTest, AlikeNamedFoldersGetNumberedQueueNames) {
    mkdir((rec + "/one").c_str(), 0700);
    mkdir((rec + "/two").c_str(), 0700);
    std::string a = folderWith(rec + "/one", "same", {{"a.json", "1"}});
    std::string b = folderWith(rec + "/two", "same", {{"b.json", "2"}});
    ASSERT_EQ(VrError::eNoError, compressFolder(a.c_str(), "").getCode());
    ASSERT_EQ(VrError::eNoError, compressFolder(b.c_str(), "").getCode());
    EXPECT_EQ(a + ".zip", fileValue("same.zip"));
    EXPECT_EQ(b + ".zip", fileValue("same.zip (2)"));
    // The folder queued again while its archive waits to be sent: that archive is kept whole
    // (it may hold files the folder has lost since) and the new one is written beside it.
    std::string again = folderWith(rec + "/one", "same", {{"c.json", "3"}});
    ASSERT_EQ(VrError::eNoError, compressFolder(again.c_str(), "").getCode());
    EXPECT_EQ(a + ".zip", fileValue("same.zip"));
    EXPECT_EQ("a.json", members(a + ".zip"));
    EXPECT_EQ(a + " (2).zip", fileValue("same (2).zip"));
    EXPECT_EQ("c.json", members(a + " (2).zip"));
    // Once sent (its value gone), the archive's name is free again.
    ASSERT_TRUE(VrClearEntry(configurationRoot() + "/Upload/YEM", 1).deleteValue("same.zip").isSuccess());
    std::string third = folderWith(rec + "/one", "same", {{"d.json", "4"}});
    ASSERT_EQ(VrError::eNoError, compressFolder(third.c_str(), "").getCode());
    EXPECT_EQ("d.json", members(a + ".zip"));
    EXPECT_EQ(a + ".zip", fileValue("same.zip"));
}

TEST_F(ZelFolderCompressionTest, StaleArchiveIsReplacedWhole) {
    std::string f = folderWith(rec, "stale", {{"a.json", "{}"}});
    writeFile(f + ".zip", std::string(1 << 20, 'x'));
    ASSERT_EQ(VrError::eNoError, compressFolder(f.c_str(), "").getCode());
    EXPECT_LT(vrtest::readFile(f + ".zip").size(), 1000u);
    EXPECT_EQ("a.json", members(f + ".zip"));
}

TEST_F(ZelFolderCompressionTest, SparseFileOver4GiBIsTooBig) {
    std::string f = folderWith(rec, "big", {{"a.json", "{}"}});
    int fd = open((f + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 4294967296LL));
    close(fd);
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressFolder(f.c_str(), "").getCode());
    EXPECT_TRUE(log.has(3, "File '" + f + "/huge.bin' is too big to add to the archive"));
    EXPECT_EQ("a.json", members(f + ".zip"));
}

TEST_F(ZelFolderCompressionTest, MemberThatCannotBeWrittenKeepsFolderAndValue) {
    std::string big;
    for (int i = 0; big.size() < 400000; ++i) big += std::to_string(i * 7919u % 100003u);
    std::string f = folderWith(rec, "fsize", {{"a.json", "{}"}, {"b.bin", big}});
    queueFolder("fsize", f);
    VrResult r;
    ASSERT_TRUE(vrtest::withFileSizeLimit(4096, [&] { r = compressPendingFolders(); }));
    EXPECT_EQ(VrError::eNoError, r.getCode());
    EXPECT_EQ(big, vrtest::readFile(f + "/b.bin"));
    EXPECT_EQ(f, folderValue("fsize"));
    EXPECT_FALSE(exists(f + ".zip"));
    EXPECT_FALSE(exists(f + ".zip.part"));
}

TEST_F(ZelFolderCompressionTest, QueueFailureKeepsTheFolder) {
    // Below the log folder (the deletion root), which needs no store to be found.
    mkdir(dir.file("state").c_str(), 0700);
    std::string f = folderWith(dir.file("state"), "q", {{"a.json", "{}"}});
    writeFile(dir.file("blocker"), "x");
    vrplatform::Preferences::shared().setRoots(dir.file("blocker") + "/user", dir.file("blocker") + "/system");
    VrResult r = compressFolder(f.c_str(), "");
    EXPECT_TRUE(r.isError());
    EXPECT_TRUE(exists(f + ".zip")) << "written, then not queued";
    EXPECT_TRUE(exists(f + "/a.json"));
}

TEST_F(ZelFolderCompressionTest, TooManyMembersKeepsTheFolder) {
    std::string f = folderWith(rec, "many", {{"a.json", "{}"}});
    for (int i = 0; i < 65535; ++i) writeFile(f + "/" + std::to_string(i), "x");
    VrResult r = compressFolder(f.c_str(), "");
    EXPECT_EQ(VrError::eTooMany, r.getCode());
    EXPECT_TRUE(exists(f + "/a.json"));
    EXPECT_FALSE(exists(f + ".zip"));
    EXPECT_EQ("<none>", fileValue("many.zip"));
}

// Only what went into the archive leaves the folder (and the empty files, which hold nothing);
// every entry left out stays where it was and the log names it.
TEST_F(ZelFolderCompressionTest, FolderKeepsExactlyWhatTheArchiveDoesNotHold) {
    std::string secret = dir.file("secret.key");
    writeFile(secret, "PRIVATE");
    std::string f = folderWith(rec, "table", {{"a.json", "{\"a\":1}"}, {"b.txt", "bee"}, {"back\\slash", "b"},
                                              {"tab\tname", "t"}, {"empty.txt", ""}});
    mkdir((f + "/sub").c_str(), 0700);
    writeFile(f + "/sub/deep.json", "{}");
    ASSERT_EQ(0, mkfifo((f + "/pipe").c_str(), 0600));
    ASSERT_EQ(0, symlink(secret.c_str(), (f + "/key.pem").c_str()));
    int fd = open((f + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 4294967297LL));
    close(fd);
    std::set<std::string> skipped = {"sub", "back\\slash", "tab\tname", "pipe", "key.pem", "huge.bin"};
    std::string plain = folderWith(rec, "plain", {{"p.json", "{}"}, {"q.bin", "q"}, {"nothing", ""}});
    queueFolder("table", f);
    queueFolder("plain", plain);

    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ("a.json b.txt", members(f + ".zip"));
    EXPECT_EQ(skipped, entries(f));
    for (const std::string& name : skipped) EXPECT_TRUE(log.contains(2, keptLine(f + "/" + name))) << name;
    EXPECT_TRUE(log.has(2, "Folder '" + f + "' stays: it holds what was not archived."));
    EXPECT_EQ("{}", vrtest::readFile(f + "/sub/deep.json"));
    EXPECT_EQ("PRIVATE", vrtest::readFile(secret));
    EXPECT_EQ(f + ".zip", fileValue("table.zip"));
    EXPECT_EQ("<none>", folderValue("table"));
    // Nothing left out: the folder goes.
    EXPECT_EQ("p.json q.bin", members(plain + ".zip"));
    EXPECT_FALSE(exists(plain));
    EXPECT_EQ("<none>", folderValue("plain"));
}

// A file nobody but its owner may read, as a user who is not its owner: root reads anything, so
// as root the test runs itself again as "nobody".
TEST_F(ZelFolderCompressionTest, UnreadableFileStays) {
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root, and no setpriv to become nobody";
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        std::string cmd = std::string("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ") + quote(self) +
                          " --gtest_filter=ZelFolderCompressionTest.UnreadableFileStays > " +
                          quote(dir.file("child.log")) + " 2>&1";
        int status = system(cmd.c_str());
        std::string out = vrtest::readFile(dir.file("child.log"));
        if (out.find("[  SKIPPED ]") != std::string::npos || out.find("[  PASSED  ] 1 test") == std::string::npos) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        }
        if (out.find("[  PASSED  ] 1 test") == std::string::npos) GTEST_SKIP() << out;
        return;
    }
    std::string f = folderWith(rec, "locked", {{"a.json", "{}"}, {"locked.bin", "mine"}});
    ASSERT_EQ(0, chmod((f + "/locked.bin").c_str(), 0));
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressFolder(f.c_str(), "").getCode());
    EXPECT_EQ("a.json", members(f + ".zip"));
    EXPECT_EQ((std::set<std::string>{"locked.bin"}), entries(f));
    EXPECT_TRUE(log.has(2, keptLine(f + "/locked.bin") + ": it cannot be read"));
}

// A file written to while it is archived: the member holds the size it had when opened, and the
// file stays.
TEST_F(ZelFolderCompressionTest, FileGrownWhileReadStaysAndItsSizeAtOpenIsArchived) {
    std::string f = folderWith(rec, "growing", {{"a.json", "{}"}});
    std::string grow = f + "/grow.bin";
    std::string chunk;
    for (int i = 0; chunk.size() < 64 * 1024; ++i) chunk += std::to_string(i * 2654435761u) + ",";
    {
        std::ofstream out(grow, std::ios::binary);
        for (int i = 0; i < 64; ++i) out << chunk;  // 4 MiB and more to start with
    }
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread writer([&] {
        // A throttled writer: one chunk a millisecond until the archive is done.
        while (!stop.load()) {
            std::ofstream(grow, std::ios::binary | std::ios::app) << chunk;
            appended.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (appended.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vrtest::LogCapture log;
    VrResult r = compressFolder(f.c_str(), "");
    stop = true;
    writer.join();
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ((std::set<std::string>{"grow.bin"}), entries(f));
    EXPECT_TRUE(log.has(2, keptLine(grow) + ": it changed while it was read") ||
                log.has(2, "File '" + grow + "' changed after it was read for the archive; it stays."))
        << log.text();
    // The member is the file's first bytes, exactly as many as the size logged at open.
    size_t atOpen = 0;
    for (const std::string& line : log.messages(0)) {
        std::string start = "Compressing file '" + grow + "' with size ";
        if (line.compare(0, start.size(), start) == 0) atOpen = std::stoul(line.substr(start.size()));
    }
    ASSERT_GT(atOpen, 0u);
    std::string script = "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(\"grow.bin\"))";
    std::string cmd = "python3 -c " + quote(script) + " " + quote(f + ".zip") + " > " + quote(dir.file("member"));
    ASSERT_EQ(0, system(cmd.c_str()));
    std::string member = vrtest::readFile(dir.file("member"));
    std::string now = vrtest::readFile(grow);
    EXPECT_EQ(atOpen, member.size());
    EXPECT_GT(now.size(), member.size());
    EXPECT_TRUE(now.compare(0, member.size(), member) == 0);
}

// Without "RecordingPath" the recordings folder is the home folder's "Documents/Recordings": a
// folder archived there is removed; the home folder itself and "/" never are.
TEST_F(ZelFolderCompressionTest, DefaultRecordingsFolderWhenRecordingPathIsUnset) {
    ASSERT_TRUE(VrClearEntry(configurationRoot(), 1).deleteValue("RecordingPath").isSuccess());
    std::string recordings = home + "/Documents/Recordings";
    mkdir((home + "/Documents").c_str(), 0700);
    mkdir(recordings.c_str(), 0700);
    std::string m = folderWith(recordings, "m", {{"m.json", "{}"}, {"audio", "aaa"}});
    std::string noJson = folderWith(recordings, "n", {{"n.txt", "n"}});
    writeFile(home + "/notes.json", "{\"mine\":1}");
    queueFolder("m", "$HOME/Documents/Recordings/m");
    queueFolder("n", noJson);
    queueFolder("home", "$HOME");
    queueFolder("root", "/");
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ("audio m.json", members(m + ".zip"));
    EXPECT_FALSE(exists(m));
    EXPECT_FALSE(exists(noJson));
    EXPECT_EQ("{\"mine\":1}", vrtest::readFile(home + "/notes.json"));
    EXPECT_TRUE(exists(recordings));
    for (const char* name : {"m", "home", "root"}) EXPECT_EQ("<none>", folderValue(name)) << name;
}

// A folder holding what compression keeps: a subfolder, a file too big for the archive, a link
// and names the archive cannot hold, beside two members.
class KeptEntriesTest : public ZelFolderCompressionTest {
protected:
    std::string meetingFolder(const std::string& name) {
        std::string f = folderWith(rec, name, {{"m.json", "{}"}, {"audio.bin", "aaa"}, {"back\\slash", "b"},
                                               {"caf\xe9.txt", "latin"}});
        mkdir((f + "/sub").c_str(), 0700);
        writeFile(f + "/sub/deep.json", "{\"deep\":1}");
        writeFile(dir.file("secret.key"), "PRIVATE");
        EXPECT_EQ(0, symlink(dir.file("secret.key").c_str(), (f + "/key.pem").c_str()));
        int fd = open((f + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, 4294967297LL));
        close(fd);
        return f;
    }
    void expectKept(const std::string& f) {
        std::set<std::string> now = entries(f);
        for (const char* name : {"sub", "huge.bin", "key.pem", "back\\slash", "caf\xe9.txt"})
            EXPECT_EQ(1u, now.count(name)) << name;
        EXPECT_EQ("{\"deep\":1}", vrtest::readFile(f + "/sub/deep.json"));
        EXPECT_EQ("latin", vrtest::readFile(f + "/caf\xe9.txt"));
        EXPECT_EQ("PRIVATE", vrtest::readFile(dir.file("secret.key")));
    }
};

FolderCompressionStep gKillAt;

void killAt(FolderCompressionStep step, const VrString&) {
    if (step == gKillAt) raise(SIGKILL);
}

// A run killed once the archive is queued, before or after the members go: the folder's value
// went with the queuing, so no later pass takes the folder (now without its JSON file) whole.
TEST_F(KeptEntriesTest, RunKilledAfterTheArchiveIsQueuedKeepsWhatItDidNotArchive) {
    for (FolderCompressionStep step : {eArchiveQueued, eMembersRemoved}) {
        SCOPED_TRACE(step == eArchiveQueued ? "killed before the members go" : "killed after the members went");
        std::string name = step == eArchiveQueued ? "k1" : "k2";
        std::string f = meetingFolder(name);
        queueFolder(name, f);
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            gKillAt = step;
            setFolderCompressionHookForTesting(killAt);
            (void)compressPendingFolders();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ("<none>", folderValue(name));
        EXPECT_EQ(f + ".zip", fileValue(name + ".zip"));
        EXPECT_EQ("audio.bin m.json", members(f + ".zip"));

        // The next run.
        ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
        expectKept(f);
        EXPECT_EQ(step == eArchiveQueued, exists(f + "/m.json"));
        EXPECT_EQ(f + ".zip", fileValue(name + ".zip"));
    }
}

// "m1" and "m1/" (or a link to it) are one folder: archived once, the repeats dropped.
TEST_F(KeptEntriesTest, FolderQueuedTwiceIsArchivedOnce) {
    std::string f = meetingFolder("m1");
    ASSERT_EQ(0, symlink(f.c_str(), (rec + "/via-link").c_str()));
    queueFolder("plain", f);
    queueFolder("slash", f + "/");
    queueFolder("link", rec + "/via-link");
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    expectKept(f);
    EXPECT_FALSE(exists(f + "/m.json"));
    EXPECT_EQ("audio.bin m.json", members(f + ".zip"));
    EXPECT_FALSE(exists(f + " (2).zip"));
    for (const char* name : {"plain", "slash", "link"}) EXPECT_EQ("<none>", folderValue(name)) << name;
    int repeats = 0;
    for (const std::string& line : log.messages(1))
        if (line.find("names folder '") != std::string::npos && line.find("again; the repeat is dropped.") != std::string::npos)
            ++repeats;
    EXPECT_EQ(2, repeats) << log.text();
    // A later pass finds nothing to do.
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    expectKept(f);
}

// A name that is not UTF-8 stays out of the archive (flagged UTF-8 it made strict readers refuse
// the whole archive); a UTF-8 name goes in with bit 11.
TEST_F(ZelFolderCompressionTest, NameThatIsNotUtf8StaysOnDisk) {
    std::string latin1 = "caf\xe9.txt", utf8 = "caf\xc3\xa9.txt";
    std::string f = folderWith(rec, "names", {{"n.json", "{}"}, {latin1, "latin"}, {utf8, "utf"}});
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressFolder(f.c_str(), "").getCode());
    EXPECT_EQ((std::set<std::string>{latin1}), entries(f));
    EXPECT_TRUE(log.has(2, keptLine(f + "/" + latin1) + ": its name is not valid UTF-8")) << log.text();
    std::string out = dir.file("flags");
    std::string cmd = "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                      "sys.stdout.buffer.write(b' '.join(i.filename.encode() + b'=%x' % (i.flag_bits & 0x800) "
                      "for i in z.infolist()))\" " + quote(f + ".zip") + " > " + quote(out);
    ASSERT_EQ(0, system(cmd.c_str()));
    EXPECT_EQ(utf8 + "=800 n.json=0", vrtest::readFile(out));
}

// "RecordingPath" the home folder's parent bounds no removal: the home folder queued (no JSON
// file at its top) stays whole, as do "/", that parent and the deletion root queued themselves.
TEST_F(ZelFolderCompressionTest, HomeFolderItsParentsAndTheDeletionRootAreNeverRemoved) {
    ASSERT_EQ(VrError::eNoError,
              VrClearEntry(configurationRoot(), 1).setString("RecordingPath", dir.path().c_str()).getCode());
    mkdir((home + "/.ssh").c_str(), 0700);
    writeFile(home + "/.ssh/id_ed25519", "KEY");
    writeFile(home + "/notes.txt", "mine");
    std::string state = dir.file("state");
    mkdir(state.c_str(), 0700);
    writeFile(state + "/top.json", "{}");
    writeFile(state + "/ZelUpload.log", "log");
    std::string meeting = folderWith(state, "meeting", {{"m.json", "{}"}});
    queueFolder("home", "$HOME");
    queueFolder("parent", dir.path());
    queueFolder("root", "/");
    queueFolder("deletionroot", state + "/");
    queueFolder("meeting", meeting);
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ("KEY", vrtest::readFile(home + "/.ssh/id_ed25519"));
    EXPECT_EQ("mine", vrtest::readFile(home + "/notes.txt"));
    EXPECT_EQ("{}", vrtest::readFile(state + "/top.json"));
    EXPECT_EQ("log", vrtest::readFile(state + "/ZelUpload.log"));
    EXPECT_FALSE(exists(home + ".zip"));
    EXPECT_FALSE(exists(state + ".zip"));
    struct Case {
        const char* name;
        std::string shown;
    } cases[] = {{"home", "$HOME"}, {"parent", dir.path()}, {"root", "/"}, {"deletionroot", state + "/"}};
    for (const Case& c : cases) {
        EXPECT_EQ("<none>", folderValue(c.name)) << c.name;
        EXPECT_TRUE(log.has(1, std::string("Registry entry '") + c.name + "' names folder '" + c.shown +
                                   "', which is never removed; the entry is dropped."))
            << c.name << "\n" << log.text();
    }
    EXPECT_TRUE(log.has(1, "Recording path '" + dir.path() + "' holds the home folder; nothing is removed below it."));
    // The deletion root still bounds removals below it.
    EXPECT_EQ("m.json", members(meeting + ".zip"));
    EXPECT_FALSE(exists(meeting));
    // Called directly, the same.
    bool refused = false;
    EXPECT_EQ(VrError::eBadParameter, compressFolder(home.c_str(), "", &refused).getCode());
    EXPECT_TRUE(refused);
    EXPECT_EQ("mine", vrtest::readFile(home + "/notes.txt"));
}

// The service refuses a "\" or a control character in a file name: the archive's name has "_".
TEST_F(ZelFolderCompressionTest, ArchiveNameHasNoBackslashOrControlCharacter) {
    std::string back = folderWith(rec, "a\\b", {{"a.json", "{}"}});
    std::string tab = folderWith(rec, "t\tx\x7f", {{"t.json", "{}"}});
    queueFolder("_dev_st__back", back);
    queueFolder("tab", tab);
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ("a.json", members(rec + "/a_b.zip"));
    EXPECT_EQ(rec + "/a_b.zip", fileValue("_dev_st__a_b.zip"));
    EXPECT_EQ("t.json", members(rec + "/t_x_.zip"));
    EXPECT_EQ(rec + "/t_x_.zip", fileValue("t_x_.zip"));
    EXPECT_FALSE(exists(back));
    EXPECT_FALSE(exists(tab));
}

// A path longer than the system allows is not known to be missing: its value stays.
TEST_F(ZelFolderCompressionTest, FolderPathTooLongStaysQueued) {
    std::string longPath = rec;
    while (longPath.size() <= PATH_MAX) longPath += "/" + std::string(200, 'd');
    queueFolder("long", longPath);
    vrtest::LogCapture log;
    ASSERT_EQ(VrError::eNoError, compressPendingFolders().getCode());
    EXPECT_EQ(longPath, folderValue("long"));
    EXPECT_TRUE(log.has(3, "Registry entry 'long' names a path longer than the system allows; it stays queued."));
}

TEST(ZelFolderCompressionPrefixTest, EnvironmentPrefix) {
    EXPECT_STREQ("_dev_st__", environmentPrefix("_dev_st__name").c_str());
    EXPECT_STREQ("_dev_rc", environmentPrefix("_dev_rc").c_str());
    EXPECT_STREQ("", environmentPrefix("name").c_str());
    EXPECT_STREQ("", environmentPrefix("x_dev_st__").c_str());
}

}  // namespace
