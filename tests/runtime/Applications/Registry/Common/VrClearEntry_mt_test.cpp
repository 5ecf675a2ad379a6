// Threads of one process share the store: each adds and deletes its own values on its own entry
// object while the others do the same; nothing is lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VrClearEntry.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

namespace {

TEST(VrClearEntryThreads, ConcurrentWritersLoseNothing) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
    const int kThreads = 4;
    const int kEntries = 40;
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is never resized while they run, so no
    // lock is needed. The counts are read only after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            VrClearEntry queue("Software/BrandellInc/Quorvane/Upload/YEM", 1);
            for (int n = 0; n < kEntries; ++n) {
                VrString name;
                name.format("t%d_%d", t, n);
                if (queue.setInt32(name, n).getCode() != 2000) ++failures[t];
                // Each odd round deletes the value of the round before: n = 5 removes the one
                // written at n = 4. Deletes of one thread thus fall between writes of the others.
                if (n % 2 == 1) {
                    name.format("t%d_%d", t, n - 1);
                    if (queue.deleteValue(name).getCode() != 2000) ++failures[t];
                }
                vrint32 read = -1;
                // In an even round this is the value just written, which must read back as n
                // before the next round deletes it.
                name.format("t%d_%d", t, n - n % 2);
                VrResultCode code = queue.getInt32(name, read, -1).getCode();
                if (n % 2 == 0 && (code != 2000 || read != n)) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;

    // Reaches the same node through the other spelling of its path.
    VrClearEntry queue("com.brandell.Quorvane/Upload/YEM", 1);
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kEntries; ++n) {
            VrString name;
            name.format("t%d_%d", t, n);
            vrint32 read = -1;
            // Odd numbers survive with their value; even ones were deleted and answer 2008, the
            // code for a missing value.
            EXPECT_EQ(queue.getInt32(name, read, -1).getCode(), n % 2 == 1 ? 2000 : 2008) << name.c_str();
            if (n % 2 == 1) {
                EXPECT_EQ(read, n);
            }
        }
    }
}

}  // namespace
