#pragma once
// Ground for the uploader's tests: the queues' values read and written in the current user's
// store. (The suite-wide upload service is RestServiceTestUtil.h's UploadServiceSuite.)
#include <sys/stat.h>

#include <string>
#include <vector>

#include "VrCertMintTestUtil.h"
#include "VrClearEntry.h"
#include "VrTestSupport.h"
#include "ZelPendingWork.h"

namespace vrtest {

// A temporary home and log folder for this process (HOME, XDG_STATE_HOME): the log folder "root"
// is the deletion root; "outside" lies outside it.
struct UploaderFolders {
    UploaderFolders() {
        for (const std::string& d : {home, root, outside}) mkdir(d.c_str(), 0700);
    }
    TempDir dir;
    std::string home = dir.file("home");
    std::string root = dir.file("state");
    std::string outside = dir.file("outside");
    ScopedEnv homeEnv{"HOME", home};
    ScopedEnv stateEnv{"XDG_STATE_HOME", root};
};

// Anything at path, a dangling link too.
inline bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A value of a queue (key: kFileQueuePath or kFolderQueuePath) of the current user's store.
inline bool queueValue(const char* key, const std::string& name, const std::string& value) {
    return VrClearEntry(configurationRoot() + key, 1).setString(name.c_str(), value.c_str()).isSuccess();
}

// The queue's value names in the order the pass takes them.
inline std::vector<std::string> queuedNames(const char* key) {
    std::vector<VrString> names;
    (void)zeluploader::ZelUpload::enumRegistryValuesFromPath(configurationRoot() + key, names);
    std::vector<std::string> out;
    for (const VrString& n : names) out.push_back(n.c_str());
    return out;
}

// True when the queue holds a non-empty value of that name.
inline bool isQueued(const char* key, const std::string& name) {
    VrString value;
    return VrClearEntry(configurationRoot() + key, 1).getString(name.c_str(), value, "").isSuccess() &&
           value.length() > 0;
}

}  // namespace vrtest
