/*
 * Resolves an environment number to a service address and path from a fixed table, letting a
 * setting replace the address before it is checked.
 */
#include "FileUploadEnvironments.h"

#include "RestUrl.h"
#include "ZelPendingWork.h"
#include "ZelUploadFolders.h"

namespace {

struct Environment {
    const char* baseAddress;
    const char* endpointPath;
};

// The service's own host names are deployment settings; these defaults name no real host.
const Environment kEnvironments[] = {
    {"https://fileupload.dev1.quorvane.example", "/fileupload/tenants/yemdev/public/path/endpoint-legacy"},
    {"https://fileupload.dev2.quorvane.example", "/fileupload/tenants/yemdev/public/path/endpoint-legacy"},
    {"https://fileupload.staging.quorvane.example", "/fileupload/tenants/yem/public/path/endpoint-legacy"},
    {"https://fileupload.quorvane.example", "/fileupload/tenants/yem/public/path/endpoint-legacy"},
};

}  // namespace

VrResult fileUploadEnvironment(vruint32 environment, VrString& baseAddress, VrString& endpointPath) {
    // Cleared first, so that each error return below leaves both texts empty.
    baseAddress.clear();
    endpointPath.clear();
    // The bound follows the table: four rows allow 0 to 3, and an added row widens the range.
    if (environment >= sizeof(kEnvironments) / sizeof(kEnvironments[0]))
        return VrResult(VrError::eBadIndex, "No upload service for environment %u", environment);
    VrString base(kEnvironments[environment].baseAddress);
    VrString name;
    // Environment 2 looks up "BaseAddress2".
    name.format("BaseAddress%u", environment);
    VrString setting;
    // A failed read is no error; the built-in address stays.
    if (readValueInScopes(configurationRoot() + "/Upload/Service", name, setting, 2).isSuccess()) base = setting;
    // Checked after the replacement, so a setting must pass too.
    VrResult r = checkServiceBaseAddress(base);
    if (r.isError()) return VR_RESULT_WRAP(r);
    baseAddress = base;
    endpointPath = kEnvironments[environment].endpointPath;
    return VrResult(VrError::eNoError);
}
