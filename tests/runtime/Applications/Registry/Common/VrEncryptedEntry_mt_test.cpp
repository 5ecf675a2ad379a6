// Encrypted entries made at the same time on several threads share one key text and read each
// other's values.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VrEncryptedEntry.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

namespace {

TEST(VrEncryptedEntryThreads, OneKeyForEveryThread) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
    // Must come before the threads start, so that several of them can ask for the key while it is
    // not built yet.
    VrEncryptedEntry::setKeySettings("", "");  // the next use builds the key afresh
    const int kThreads = 4;
    std::vector<VrString> keys(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is captured by value because the loop changes it; keys and failures are
        // shared, but each thread touches only its own element.
        threads.emplace_back([t, &keys, &failures] {
            keys[t] = VrEncryptedEntry::systemBoundKey();
            VrEncryptedEntry entry("Software/BrandellInc/Quorvane/AuthInfo", "", 1);
            VrString name;
            name.format("v%d", t);
            for (int n = 0; n < 5; ++n) {
                if (entry.setInt32(name, n).getCode() != 2000) ++failures[t];
                vrint32 back = -1;
                if (entry.getInt32(name, back, -1).getCode() != 2000 || back != n) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    VrEncryptedEntry reader("Software/BrandellInc/Quorvane/AuthInfo", "", 1);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        // If two threads had each built a key of their own, the texts could differ and values of
        // one would be unreadable to the other.
        EXPECT_STREQ(keys[t].c_str(), keys[0].c_str());
        VrString name;
        name.format("v%d", t);
        vrint32 back = -1;
        // A new entry on the main thread decrypts what the others wrote; 4 is the last n of each
        // thread's five rounds.
        EXPECT_EQ(reader.getInt32(name, back, -1).getCode(), 2000);
        EXPECT_EQ(back, 4);
    }
}

}  // namespace
