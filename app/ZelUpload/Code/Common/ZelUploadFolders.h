#pragma once
// The two folders of the user's account that the uploader uses: the log folder, and the deletion
// root under which an uploaded or expired file (or an archived folder) may be removed.
#include <string>

#include "VrResult.h"
#include "VrString.h"

// The user's "Logs" folder; 2001 when the platform gives none.
VrResult userLogsFolder(VrString& folder);
// The log folder, created when missing. The process has no bundle identifier, so it is the
// "Logs" folder itself.
VrResult logFolder(VrString& folder);
// The first usable of: the log folder, the recording path, the home folder's
// "Documents/Recordings", "/tmp". Always 2000.
VrResult deletionRoot(VrString& root);
// The value "RecordingPath" under the configuration root, current user only.
VrResult recordingPath(VrString& path);
// Reads a string value in the scopes of the mode: 0 current user, 1 all users, 2 current user then
// all users, 3 all users then current user. 2008 when nothing is found.
VrResult readValueInScopes(const VrString& keyPath, const VrString& valueName, VrString& value, vruint32 mode);

// A candidate can bound deletions only when it is absolute, exists, and is neither "/" nor the
// home folder nor a folder that holds it; root is then its real path (links and ".." resolved).
bool usableDeletionRoot(const VrString& candidate, VrString& root);
// True for "/", the home folder and every folder that holds it (real is a real path).
bool holdsHomeFolder(const std::string& real);
// The recording path as a deletion root: false when it is unset or unusable; with logRefusal,
// one that holds the home folder is logged at level 1.
bool usableRecordingPath(VrString& root, bool logRefusal = false);
// "//" collapsed, "." elements and a trailing "/" dropped.
VrString standardizePath(const VrString& path);
