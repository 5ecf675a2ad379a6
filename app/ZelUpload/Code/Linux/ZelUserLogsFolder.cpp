// The Linux "Logs" folder is the XDG state folder.
#include <cstdlib>
#include <string>

#include "VrPlatformPaths.h"
#include "ZelUploadFolders.h"

VrResult userLogsFolder(VrString& folder) {
    const char* state = getenv("XDG_STATE_HOME");
    std::string path;
    // A relative value is ignored, as the XDG specification asks, and the default under the home
    // folder is used.
    if (state != NULL && state[0] == '/') {
        path = state;
    } else {
        std::string home = vrplatform::homeDirectory();
        if (!home.empty()) path = home + "/.local/state";
    }
    // Refuses an empty path and a bare "/", leaving folder untouched.
    if (path.size() <= 1) return VR_RESULT_NEW(VrError::eSomeError);
    folder = VrString(path.c_str());
    return VrResult(VrError::eNoError);
}
