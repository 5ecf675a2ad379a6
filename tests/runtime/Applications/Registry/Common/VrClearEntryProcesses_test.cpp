// Two processes share one queue node: each adds 1,000 values and deletes half of them while the
// other does the same; no value is lost and none comes back.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "VrClearEntry.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

namespace {

const char kQueue[] = "Software/BrandellInc/Quorvane/Upload/YEM";
const int kEntries = 1000;

VrString valueName(int process, int n) {
    VrString s;
    s.format("p%d_%04d", process, n);
    return s;
}

VrString valuePath(int process, int n) {
    VrString s;
    s.format("/home/u/process%d/file%04d.zip", process, n);
    return s;
}

// Adds every value and deletes each even one once the next is in; exit status 0 when every call
// answered 2000.
int worker(int process, int startFd) {
    char go;
    if (read(startFd, &go, 1) != 0) return 3;  // the parent closes the pipe to start both at once
    VrClearEntry queue(kQueue, 1);
    for (int n = 0; n < kEntries; ++n) {
        if (queue.setString(valueName(process, n), valuePath(process, n).c_str()).getCode() != 2000) return 1;
        if (n % 2 == 1 && queue.deleteValue(valueName(process, n - 1)).getCode() != 2000) return 2;
    }
    return 0;
}

TEST(VrClearEntryProcesses, ConcurrentAddsAndDeletesLoseNothing) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
    int startPipe[2];
    ASSERT_EQ(pipe(startPipe), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            close(startPipe[1]);
            _exit(worker(i, startPipe[0]));
        }
    }
    close(startPipe[0]);
    close(startPipe[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::vector<std::string> keys;
    ASSERT_TRUE(vrplatform::Preferences::shared()
                    .copyKeyList("com.brandell.Quorvane", vrplatform::PrefUser::eCurrentUser,
                                 vrplatform::PrefHost::eCurrentHost, keys)
                    .ok());
    EXPECT_EQ(keys.size(), static_cast<size_t>(kEntries));
    VrClearEntry queue(kQueue, 1);
    for (int process = 0; process < 2; ++process) {
        for (int n = 0; n < kEntries; ++n) {
            VrString value;
            VrResultCode code = queue.getString(valueName(process, n), value, "").getCode();
            if (n % 2 == 1) {
                EXPECT_EQ(code, 2000) << valueName(process, n).c_str();
                EXPECT_STREQ(value.c_str(), valuePath(process, n).c_str());
            } else {
                EXPECT_EQ(code, 2008) << valueName(process, n).c_str();
            }
        }
    }
}

}  // namespace
