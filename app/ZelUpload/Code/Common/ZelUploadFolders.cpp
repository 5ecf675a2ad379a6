/*
 * Finds the folders the uploader works with and picks the one below which files may be deleted.
 * deletionRoot tries candidates in a fixed order, and usableDeletionRoot filters each by resolving
 * it and refusing any that contains the home folder. Configured paths come through
 * readValueInScopes, which looks in one or two scopes.
 */
#include "ZelUploadFolders.h"

#include <limits.h>
#include <stdlib.h>

#include <string>

#include "VrClearEntry.h"
#include "VrDirectory.h"
#include "VrLog.h"
#include "VrRegEntry.h"
#include "ZelPendingWork.h"

namespace {

bool realPath(const VrString& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == NULL) return false;
    out = buffer;
    return true;
}

}  // namespace

// This works on the text alone, so the path need not exist and ".." stays as it is. "/a//./b/"
// becomes "/a/b", "a/./b" becomes "a/b", "///" becomes "/" and "." becomes an empty string.
VrString standardizePath(const VrString& path) {
    std::string in(path.c_str());
    std::string out;
    bool rooted = !in.empty() && in[0] == '/';
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t end = in.find('/', pos);
        if (end == std::string::npos) end = in.size();
        std::string element = in.substr(pos, end - pos);
        if (!element.empty() && element != ".") {
            if (!out.empty() || rooted) out += "/";
            out += element;
        }
        pos = end + 1;
    }
    if (out.empty() && rooted) out = "/";
    return VrString(out.c_str());
}

VrResult logFolder(VrString& folder) {
    VrString logs;
    VrResult r = userLogsFolder(logs);
    if (r.isError()) return VR_RESULT_WRAP(r);
    VrString path = standardizePath(logs);
    if (VrDirectory::exists(path) != VrStatus::eYes) {
        r = VrDirectory::create(path);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    // The output is set only here, so a caller's value is unchanged on failure.
    folder = path;
    return VrResult(VrError::eNoError);
}

// Appending "/" to real makes the comparison end at a whole element: "/home" holds "/home/u", but
// "/hom" does not. When the home folder is empty or relative, nothing but "/" is reported as
// holding it.
bool holdsHomeFolder(const std::string& real) {
    if (real == "/") return true;
    std::string home(standardizePath(getHomeDirectory()).c_str());
    if (home.empty() || home[0] != '/') return false;
    std::string realHome;
    // The home folder is compared both as written and resolved, since it may itself be a link
    // while real is already resolved. If it cannot be resolved, the written form simply appears
    // twice.
    for (const std::string& h : {home, realPath(VrString(home.c_str()), realHome) ? realHome : home}) {
        if (real == h || h.compare(0, real.size() + 1, real + "/") == 0) return true;
    }
    return false;
}

bool usableDeletionRoot(const VrString& candidate, VrString& root) {
    // This test sees only the text; a candidate such as "/tmp/.." passes it and is refused below,
    // once it has been resolved to "/".
    if (candidate.charAt(0) != '/' || candidate == "/") return false;
    std::string real;
    // A root holding the home folder would let a queue value name the home folder itself.
    if (!realPath(candidate, real) || holdsHomeFolder(real)) return false;
    root = VrString(real.c_str());
    return true;
}

bool usableRecordingPath(VrString& root, bool logRefusal) {
    VrString recording;
    if (recordingPath(recording).isError() || recording.length() == 0) return false;
    if (usableDeletionRoot(recording, root)) return true;
    std::string real;
    // The path is resolved again to tell the reason for the refusal: a missing folder stays
    // silent, one holding the home folder is logged.
    if (logRefusal && realPath(recording, real) && holdsHomeFolder(real))
        vrLog(1, NULL, NULL, "Recording path '%s' holds the home folder; nothing is removed below it.",
              abbreviateHome(recording).c_str());
    return false;
}

VrResult deletionRoot(VrString& root) {
    VrString candidate;
    if (logFolder(candidate).isSuccess() && usableDeletionRoot(candidate, root)) return VrResult(VrError::eNoError);
    if (usableRecordingPath(root)) return VrResult(VrError::eNoError);
    VrString home = getHomeDirectory();
    if (home.length() > 0 && usableDeletionRoot(home + "/Documents/Recordings", root))
        return VrResult(VrError::eNoError);
    // When even this folder cannot be resolved, the plain text is used, so root is set on every
    // way out.
    if (!usableDeletionRoot("/tmp", root)) root = "/tmp";
    return VrResult(VrError::eNoError);
}

VrResult recordingPath(VrString& path) { return readValueInScopes(configurationRoot(), "RecordingPath", path, 0); }

VrResult readValueInScopes(const VrString& keyPath, const VrString& valueName, VrString& value, vruint32 mode) {
    // Each row is a mode, holding the first and the second scope. Modes 0 and 1 repeat their
    // scope, and the second column is not read for them.
    static const vruint32 kOrder[4][2] = {
        {VrRegScope::eCurrentUser, VrRegScope::eCurrentUser},
        {VrRegScope::eAllUsersThisHost, VrRegScope::eAllUsersThisHost},
        {VrRegScope::eCurrentUser, VrRegScope::eAllUsersThisHost},
        {VrRegScope::eAllUsersThisHost, VrRegScope::eCurrentUser},
    };
    if (mode > 3) return VrResult(VrError::eBadParameter, "Scope order mode %u", mode);
    VrResult result(VrError::eNotFound);
    {
        VrClearEntry entry(keyPath, kOrder[mode][0]);
        result = entry.getString(valueName, value, "");
    }
    // Only modes 2 and 3 have another scope to try, and only after the first lookup failed. The
    // second lookup's result then replaces the first one's.
    if (mode < 2 || result.isSuccess()) return result;
    VrClearEntry entry(keyPath, kOrder[mode][1]);
    return entry.getString(valueName, value, "");
}
