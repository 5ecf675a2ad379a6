// Reads and writes the uploader's values in the current user's configuration store, for hand runs
// and scripts (the store follows VR_PREFERENCES_USER_DIR, else the user's own):
//   zelupload_store set KEY NAME VALUE    e.g. set /Upload/YEM _dev_rc__a /path/a.zip
//   zelupload_store list KEY              one "NAME=VALUE" line per value of the key
// KEY is a path below the configuration root ("/Upload/YEM", "/Upload/YEM/Uncompressed",
// "/Upload/Service").
#include <cstdio>
#include <cstring>
#include <vector>

#include "VrClearEntry.h"
#include "ZelPendingWork.h"

namespace {

int usage() {
    fprintf(stderr, "usage: zelupload_store set KEY NAME VALUE | list KEY\n");
    return 2;
}

int fail(const VrResult& r, const char* what) {
    fprintf(stderr, "zelupload_store: %s: %d %s\n", what, static_cast<int>(r.getCode()), r.getMessage());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argv[2][0] != '/') return usage();
    const VrString keyPath = configurationRoot() + argv[2];
    VrClearEntry entry(keyPath, 1);
    if (strcmp(argv[1], "set") == 0 && argc == 5) {
        VrResult r = entry.setString(argv[3], argv[4]);
        return r.isError() ? fail(r, "set") : 0;
    }
    if (strcmp(argv[1], "list") == 0 && argc == 3) {
        std::vector<VrString> names;
        VrResult r = zeluploader::ZelUpload::enumRegistryValuesFromPath(keyPath, names);
        if (r.isError()) return fail(r, "list");
        for (const VrString& name : names) {
            VrString value;
            if (entry.getString(name, value, "").isError()) continue;
            printf("%s=%s\n", name.c_str(), value.c_str());
        }
        return 0;
    }
    return usage();
}
