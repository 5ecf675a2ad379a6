#pragma once
// Static folder operations: create with parents, test, remove a tree without following links,
// the working folder, and the home folder for log lines.
#include "VrResult.h"
#include "VrString.h"

class VrDirectory {
public:
    // One folder, mode 0777 before the umask.
    static VrResult makeDirectory(const VrString& path);
    // The folder and every missing folder above it.
    static VrResult create(const VrString& path);
    static VrResultCode exists(const VrString& path);
    // The folder and everything below it. Links are removed as links, never followed; a failing
    // entry does not stop the walk, and every failure is one line of the result (code 2001).
    static VrResult remove(const VrString& path);
    static VrResult removeEmpty(const VrString& path);
    // The working folder with a trailing "/".
    static VrResult getCurrent(VrString& path);
    static VrResult setCurrent(const VrString& path);
    // The home folder's prefix replaced by "$HOME".
    static VrString abbreviateHomePath(const VrString& path);
};

// The user's home folder without a trailing "/" ("/" stays "/"); empty when unknown.
VrString getHomeDirectory();
