#pragma once
// Turns every folder queued for compression into a zip archive beside it, queues the archive for
// upload, and removes the folder (only below the deletion root or the recording path).
#include "VrResult.h"
#include "VrString.h"

// One pass over the folder queue; always 2000.
VrResult compressPendingFolders();
// Archives the regular files directly in folder (in bytewise name order) into "<folder>.zip",
// queues it under prefix + its file name, then removes the folder. 2013 when the folder holds no
// JSON file (it is removed). removalRefused (may be NULL) is set when the folder had to be removed
// but lies outside the folders removals are allowed in: it stays, and its queue value may go.
VrResult compressFolder(const VrString& folder, const VrString& prefix, bool* removalRefused = NULL);
bool hasJsonFile(const VrString& folder);
// The first 9 characters of a value name beginning with "_dev_", else empty.
VrString environmentPrefix(const VrString& valueName);
