#pragma once
// Where the meeting application queues work for the uploader in the configuration store, and
// the "$HOME" form of the paths it queues and the uploader logs.
#include <vector>

#include "VrResult.h"
#include "VrString.h"

// "Software/BrandellInc/Quorvane" and the former "Software/Vantrel/Quorvane" (a product suffix
// would follow after one blank; it is empty here).
VrString configurationRoot();
VrString formerConfigurationRoot();

// A leading home folder replaced by "$HOME", and back.
VrString abbreviateHome(const VrString& path);
VrString expandHome(const VrString& path);

namespace zeluploader {

class ZelUpload {
public:
    // The value names of a queue key in the order the store lists them: 1001 when there are
    // some, 1000 when there are none.
    static VrResult enumRegistryValuesFromPath(const VrString& keyPath, std::vector<VrString>& names);
};

}  // namespace zeluploader
