// The instance lock beside the log: one holder at a time, never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VrTestSupport.h"
#include "ZelInstanceLock.h"

using zeluploader::ZelInstanceLock;

namespace {

// Two lock objects in one process stand in for two runs: each acquire opens the path itself, so
// the second meets the first one's lock.
TEST(ZelInstanceLockTest, OneHolderAtATimeAndAHeldLockIsAnotherInstance) {
    vrtest::TempDir dir;
    VrString path(dir.file("ZelUpload.lock").c_str());
    ZelInstanceLock first;
    ASSERT_EQ(VrError::eNoError, first.acquire(path).getCode());
    EXPECT_TRUE(first.isHeld());
    // Repeating acquire on the object that already holds the lock reports success, not eInUse.
    EXPECT_EQ(VrError::eNoError, first.acquire(path).getCode());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Owner read and write only; the mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // A second open of the file is what another run's is.
    ZelInstanceLock second;
    EXPECT_EQ(VrError::eInUse, second.acquire(path).getCode());
    EXPECT_FALSE(second.isHeld());
    EXPECT_TRUE(zeluploader::isAnotherInstanceRunning(second, path));

    first.release();
    EXPECT_FALSE(first.isHeld());
    EXPECT_EQ(VrError::eNoError, second.acquire(path).getCode());
    // The roles are now swapped: the same object that held the lock before is refused, so release
    // really gave it up.
    EXPECT_EQ(VrError::eInUse, first.acquire(path).getCode());
}

TEST(ZelInstanceLockTest, LinkOrMissingFolderIsRefusedNotFollowed) {
    vrtest::TempDir dir;
    std::string target = dir.file("elsewhere");
    // The target is never created, so the link dangles. An open that followed it and created the
    // file would leave "elsewhere" behind, which the access check below would find.
    ASSERT_EQ(0, symlink(target.c_str(), dir.file("ZelUpload.lock").c_str()));
    ZelInstanceLock lock;
    VrResult r = lock.acquire(dir.file("ZelUpload.lock").c_str());
    EXPECT_TRUE(r.isError());
    EXPECT_FALSE(lock.isHeld());
    EXPECT_NE(0, access(target.c_str(), F_OK));
    EXPECT_TRUE(lock.acquire(dir.file("no/such/ZelUpload.lock").c_str()).isError());
    EXPECT_EQ(VrError::eBadParameter, lock.acquire("").getCode());
}

}  // namespace

#include "VrCertMintTestUtil.h"
#include "ZelUploadMain.h"

namespace {

TEST(ZelInstanceLockTest, LockLiesBesideTheLog) {
    vrtest::TempDir dir;
    vrtest::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
    std::string log(zeluploader::logFilePath().c_str());
    ASSERT_EQ(dir.file("state/com.brandell.Quorvane/ZelUpload.log"), log);
    EXPECT_EQ(dir.file("state/com.brandell.Quorvane/ZelUpload.lock"), zeluploader::instanceLockPath().c_str());
    ZelInstanceLock lock;
    // acquire refuses a path whose folder is missing, and this test creates none itself, so
    // success also needs the folder to be made before this call.
    EXPECT_EQ(VrError::eNoError, lock.acquire(zeluploader::instanceLockPath()).getCode());
}

}  // namespace
