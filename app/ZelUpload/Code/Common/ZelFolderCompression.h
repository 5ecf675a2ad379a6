#pragma once
// Turns every folder queued for compression into a zip archive beside it, queues the archive for
// upload, and removes what the archive holds (only below the deletion root or the recording
// path); whatever was not archived stays where it was, and the log says why.
#include "VrResult.h"
#include "VrString.h"

// One pass over the folder queue; always 2000.
VrResult compressPendingFolders();
// Archives the regular files directly in folder (in bytewise name order, each for the size it had
// when opened) into "<folder>.zip" and queues it under prefix + its file name. Then each archived
// file that is still the file that was read, and each empty file, is removed, and the folder when
// nothing else is left in it; subfolders, links, FIFOs, unreadable files, files of 4 GiB or more,
// names a zip cannot hold (a "\" or control character, not UTF-8) and files that changed
// stay. The archive's name has "_" for each "\" or control character of the folder's. 2013
// when the folder holds no JSON file (it is removed whole). removalRefused (may be NULL) is set
// when the folder lies outside the folders removals are allowed in: it stays, and its queue
// value may go.
// folderValue (may be NULL): the folder queue's value for it, removed in the store write that
// queues the archive, before any member is removed. "/", the home folder, a folder that holds
// it, and the deletion folders themselves are refused (2005, removalRefused set).
VrResult compressFolder(const VrString& folder, const VrString& prefix, bool* removalRefused = NULL,
                        const VrString* folderValue = NULL);
bool hasJsonFile(const VrString& folder);

// Where tests stop a pass, as a kill would: once the archive is queued (the folder's value gone)
// and before its first member is removed, then after the last.
enum FolderCompressionStep { eArchiveQueued, eMembersRemoved };
typedef void (*FolderCompressionHook)(FolderCompressionStep step, const VrString& folder);
void setFolderCompressionHookForTesting(FolderCompressionHook hook);
// The first 9 characters of a value name beginning with "_dev_", else empty.
VrString environmentPrefix(const VrString& valueName);
