// Removals below the deletion root while another thread keeps exchanging a folder of the path
// with a link to a folder outside the root: nothing outside is ever removed. Also the walk's
// refusals one by one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "VrCertMintTestUtil.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"
#include "ZelRootedRemoval.h"

namespace {

// Each of the names 0 to 15 gives one file "f<n>" and one folder "t<n>" holding a file "x", so the
// fixture puts 2 * 16 = 32 regular files outside the root.
const int kNames = 16;

// Asks about the name itself through lstat: a link counts as existing even when its target is
// gone, and any failure reads as absent.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates relative to an open folder, so an exchange of that folder's name cannot redirect it. An
// existing file is left as it is, and a failure stays silent.
void touchAt(int dirfd, const std::string& name) {
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// Regular files below folder, at any depth.
int countFiles(const std::string& folder) {
    int count = 0;
    DIR* d = opendir(folder.c_str());
    if (d == NULL) return 0;
    while (struct dirent* e = readdir(d)) {
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        // An entry that vanished since readdir is skipped. Because lstat does not follow links, a
        // link is neither counted nor descended into.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) count += countFiles(path);
        else if (S_ISREG(st.st_mode)) ++count;
    }
    closedir(d);
    return count;
}

// Gives the path with every link resolved, or an empty string when that fails. realpath needs room
// for PATH_MAX bytes, which is 4096 on Linux.
std::string realOf(const std::string& path) {
    char buffer[4096];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

class ZelRootedRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: mkdir makes no missing parents, so "outside" must exist before
        // "outside/p".
        for (const std::string& d : {root, outside, outside + "/p"}) ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, mkdir((root + "/p").c_str(), 0700));
        // The same names outside as inside: a walk led outside would find them.
        for (int i = 0; i < kNames; ++i) {
            std::string n = std::to_string(i);
            ASSERT_TRUE(vrtest::writeFile(outside + "/p/f" + n, "outside"));
            ASSERT_EQ(0, mkdir((outside + "/p/t" + n).c_str(), 0700));
            ASSERT_TRUE(vrtest::writeFile(outside + "/p/t" + n + "/x", "outside"));
        }
        // The target is absolute, so the link still leads to outside/p after an exchange has given
        // it the name root/p.
        ASSERT_EQ(0, symlink((outside + "/p").c_str(), (root + "/swap").c_str()));
    }

    vrtest::TempDir dir;
    std::string root = dir.file("state");
    std::string outside = dir.file("outside");
    // deleteUploadedFile is handed no root, unlike removeFolderBelow, so the state home names the
    // same folder for it. As members initialise in declaration order, dir and root must stay above
    // this.
    vrtest::ScopedEnv stateEnv{"XDG_STATE_HOME", root};
    vrtest::ScopedEnv homeEnv{"HOME", dir.file("home")};
};

// One thread exchanges root/p and root/swap while this one refills the real folder through a
// descriptor and removes by path. A removal may succeed or be refused, depending on what "p" names
// at that moment; the count outside must not change either way.
TEST_F(ZelRootedRemovalTest, ExchangedParentNeverLeadsOutsideTheRoot) {
    const int outsideBefore = countFiles(outside);
    ASSERT_EQ(2 * kNames, outsideBefore);
    // The real folder, wherever the exchanges move its name.
    int inside = open((root + "/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(inside, 0);
    const std::string realRoot = realOf(root);
    const std::string p = root + "/p", swap = root + "/swap";

    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // RENAME_EXCHANGE swaps both names in one atomic step, so "p" is never missing: it is
            // either the real folder or the link to outside/p.
            if (renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) exchanges.fetch_add(1);
        }
    });

    // A bounded run: some thousand removals, a few seconds at most.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int removedFiles = 0, removedFolders = 0, rounds = 0;
    for (; rounds < 3000 && std::chrono::steady_clock::now() < end; ++rounds) {
        // The names repeat after 16 rounds: round 17 gives "1", hence f1 and t1. Both also exist
        // outside, so a walk led astray would find something to remove.
        std::string n = std::to_string(rounds % kNames);
        // Refilling goes through the descriptor, not through p. By path, a new file could land
        // outside whenever "p" is the link, and spoil the final count.
        touchAt(inside, "f" + n);
        // The result is ignored because t<n> may remain from a round whose removal was refused;
        // the openat below then takes the folder already there.
        mkdirat(inside, ("t" + n).c_str(), 0700);
        int t = openat(inside, ("t" + n).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (t >= 0) {
            touchAt(t, "x");
            close(t);
        }
        // Refusals are expected here, so only successes are counted and no single round is
        // asserted.
        if (zeluploader::ZelUpload::deleteUploadedFile((p + "/f" + n).c_str()).isSuccess()) ++removedFiles;
        if (zelremoval::removeFolderBelow(realRoot, p + "/t" + n).isSuccess()) ++removedFolders;
    }
    // The swapper has to be stopped and joined before the function ends, as destroying a joinable
    // std::thread terminates the process. For the same reason no ASSERT, which returns early,
    // stands between its start and the join.
    stop = true;
    swapper.join();
    close(inside);

    EXPECT_EQ(outsideBefore, countFiles(outside)) << rounds << " rounds, " << exchanges.load() << " exchanges";
    // Shows that the removals really raced with exchanges; with few of them the unchanged count
    // above would prove little.
    EXPECT_GT(exchanges.load(), 100);
    // Not vacuous: removals inside did happen meanwhile.
    EXPECT_GT(removedFiles + removedFolders, 0);
}

TEST_F(ZelRootedRemovalTest, WalkRefusesLinksClimbsAndTheRootItself) {
    const std::string realRoot = realOf(root);
    ASSERT_TRUE(vrtest::writeFile(root + "/p/a", "a"));
    // Unlike "swap", this link stays within the root. The walk is expected to refuse it just the
    // same, so being a link is enough, wherever it leads.
    ASSERT_EQ(0, symlink((root + "/p").c_str(), (root + "/plink").c_str()));
    zelremoval::RootedFolder folder;
    struct Case {
        const char* relative;
        VrResultCode code;
    } cases[] = {
        {"p", VrError::eNoError},         {"swap", VrError::eNoAccess},  {"plink", VrError::eNoAccess},
        {"p/a", VrError::eNoAccess},      {"missing", VrError::eNotFound}, {"../outside", VrError::eBadParameter},
        {"p/./", VrError::eBadParameter}, {"/p", VrError::eBadParameter}, {"", VrError::eNoError},
    };
    // One RootedFolder serves all cases, so a refused open must not keep a later one from
    // succeeding: the last case opens the root itself after several refusals.
    for (const Case& c : cases) EXPECT_EQ(c.code, folder.open(realRoot, c.relative).getCode()) << c.relative;
    // The root cannot remove itself.
    ASSERT_EQ(VrError::eNoError, folder.open(realRoot, "").getCode());
    EXPECT_EQ(VrError::eBadParameter, folder.removeSelfIfEmpty().getCode());
    EXPECT_EQ(VrError::eBadParameter, folder.removeSelfAndContents().getCode());
    EXPECT_TRUE(exists(root));

    // A folder below the root goes whole, a link in it removed and never followed.
    ASSERT_EQ(0, mkdir((root + "/p/deep").c_str(), 0700));
    // Following this link during the removal would empty outside/p, and the count of 32 below
    // would drop.
    ASSERT_EQ(0, symlink((outside + "/p").c_str(), (root + "/p/deep/out").c_str()));
    ASSERT_TRUE(vrtest::writeFile(root + "/p/deep/b", "b"));
    EXPECT_EQ(VrError::eNoError, zelremoval::removeFolderBelow(realRoot, root + "/p").getCode());
    EXPECT_FALSE(exists(root + "/p"));
    EXPECT_EQ(2 * kNames, countFiles(outside));
    // Outside, the root itself, and a folder reached through a link to outside: refused.
    EXPECT_EQ(VrError::eBadParameter, zelremoval::removeFolderBelow(realRoot, outside + "/p").getCode());
    EXPECT_EQ(VrError::eBadParameter, zelremoval::removeFolderBelow(realRoot, root).getCode());
    // The walk above answers eNoAccess for "swap" given as a relative name; these calls take whole
    // paths and answer eBadParameter for one that leads outside.
    EXPECT_EQ(VrError::eBadParameter, zelremoval::removeFolderBelow(realRoot, root + "/swap").getCode());
    EXPECT_EQ(VrError::eBadParameter, zelremoval::removeFileBelow(realRoot, root + "/swap/f0").getCode());
    EXPECT_EQ(2 * kNames, countFiles(outside));
}

TEST_F(ZelRootedRemovalTest, EntryGoesOnlyWhileItIsTheFileThatWasRead) {
    const std::string realRoot = realOf(root);
    ASSERT_TRUE(vrtest::writeFile(root + "/p/m", "member"));
    struct stat read;
    // This snapshot is what removeEntry compares with the file at the time of removal.
    ASSERT_EQ(0, stat((root + "/p/m").c_str(), &read));
    zelremoval::RootedFolder folder;
    ASSERT_EQ(VrError::eNoError, folder.open(realRoot, "p").getCode());
    // Grown since: stays.
    ASSERT_TRUE(vrtest::writeFile(root + "/p/m", "member and more"));
    // The file grew from 6 bytes ("member") to 15 ("member and more"), so it no longer matches the
    // snapshot and must survive.
    EXPECT_EQ(VrError::eBadState, folder.removeEntry("m", &read).getCode());
    EXPECT_TRUE(exists(root + "/p/m"));
    // A fresh snapshot matches again, so the next removal succeeds. Repeating it with the same
    // snapshot finds no name and gives eNotFound, not eBadState.
    ASSERT_EQ(0, stat((root + "/p/m").c_str(), &read));
    EXPECT_EQ(VrError::eNoError, folder.removeEntry("m", &read).getCode());
    EXPECT_EQ(VrError::eNotFound, folder.removeEntry("m", &read).getCode());
    // A folder is no entry to remove; the folder goes only when empty.
    ASSERT_EQ(0, mkdir((root + "/p/sub").c_str(), 0700));
    EXPECT_EQ(VrError::eBadParameter, folder.removeEntry("sub").getCode());
    // An entry is a single name in the open folder; a path that climbs out of it is refused.
    EXPECT_EQ(VrError::eBadParameter, folder.removeEntry("../swap").getCode());
    EXPECT_EQ(VrError::eBusy, folder.removeSelfIfEmpty().getCode());
    ASSERT_EQ(0, rmdir((root + "/p/sub").c_str()));
    // "m" and "sub" are both gone by now, so the folder is empty and may go.
    EXPECT_EQ(VrError::eNoError, folder.removeSelfIfEmpty().getCode());
    EXPECT_FALSE(exists(root + "/p"));
}

}  // namespace
