#pragma once
// Where the meeting application queues work for the uploader in the configuration store, how a
// queue value's name picks the service environment, the limits of one run, and the "$HOME" form
// of the paths it queues and the uploader logs.
#include <vector>

#include "VrResult.h"
#include "VrString.h"

// Entries of the file queue examined per run.
const vrint32 kMaxFilesPerRun = 5;
// Largest file uploaded, in bytes.
const vrint64 kMaxUploadFileSize = 1000000000;
// Oldest file uploaded: 30 days, in seconds.
const vrint64 kMaxUploadFileAge = 2592000;
// Total wait for the meeting application to end, in ms.
const vrint64 kMeetingWaitMs = 30000;

// The queues below the configuration root: folders to compress, files to upload.
extern const char* const kFolderQueuePath;  // "/Upload/YEM/Uncompressed"
extern const char* const kFileQueuePath;    // "/Upload/YEM"

// Environments: the two development environments, staging, production.
enum : vruint32 { eEnvDevelopment = 0, eEnvDevelopment2 = 1, eEnvStaging = 2, eEnvProduction = 3 };

// "Software/BrandellInc/Quorvane" and the former "Software/Vantrel/Quorvane" (a product suffix
// would follow after one blank; it is empty here).
VrString configurationRoot();
VrString formerConfigurationRoot();

// "_dev_" followed by "ed__" 0, "rc__" 1, "st__" 2; anything else 3.
vruint32 environmentFromPrefix(const VrString& text);
// environmentFromPrefix of the name's first 9 characters.
vruint32 environmentFromValueName(const VrString& valueName);

// A leading home folder (a whole path component) replaced by "$HOME", and back; expandHome leaves
// the path as it is when the home folder is unknown.
VrString abbreviateHome(const VrString& path);
VrString expandHome(const VrString& path);

// True when the file was last modified more than maxAgeSeconds ago (a time in the future is not
// too old); times that cannot be read are logged and not too old.
bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds);
// The same against a wall-clock time in seconds since 1970.
bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds, vrint64 nowSeconds);

namespace zeluploader {

class ZelUpload {
public:
    // The value names of a queue (keyPath: the configuration root and the queue's path): what
    // follows the queue's path and "/" in a key of the product's domain (current user, this host)
    // with no further "/", in the order the store lists them. 1001 when there are some, 1000 when
    // there are none (names emptied; left as they were when the domain holds no key at all); a
    // store that cannot be read is a failure, names as they were.
    static VrResult enumRegistryValuesFromPath(const VrString& keyPath, std::vector<VrString>& names);
};

}  // namespace zeluploader
