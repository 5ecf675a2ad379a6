#include "ZelPendingWork.h"

#include <string>

#include "VrDirectory.h"
#include "VrLog.h"
#include "VrPreferences.h"

namespace {

const char kProductSuffix[] = "";

VrString rootWithSuffix(const char* base) {
    VrString root(base);
    if (kProductSuffix[0] != '\0') root = root + " " + kProductSuffix;
    return root;
}

}  // namespace

VrString configurationRoot() { return rootWithSuffix("Software/BrandellInc/Quorvane"); }

VrString formerConfigurationRoot() { return rootWithSuffix("Software/Vantrel/Quorvane"); }

VrString abbreviateHome(const VrString& path) {
    VrString home = getHomeDirectory();
    if (home.length() == 0 || path.startsWith(home) != VrStatus::eYes) return path;
    return VrString("$HOME") + path.substr(home.length());
}

VrString expandHome(const VrString& path) {
    if (path.startsWith("$HOME") != VrStatus::eYes) return path;
    return getHomeDirectory() + path.substr(5);
}

namespace zeluploader {

VrResult ZelUpload::enumRegistryValuesFromPath(const VrString& keyPath, std::vector<VrString>& names) {
    VrString rootSlash = configurationRoot() + "/";
    VrString relative = keyPath;
    if (keyPath.startsWith(rootSlash) == VrStatus::eYes) {
        relative = keyPath.substr(rootSlash.length());
    } else {
        vrLog(3,
              "static VrResult zeluploader::ZelUpload::enumRegistryValuesFromPath(const VrString &, "
              "std::vector<VrString> &)",
              NULL, "Expected app name in path %s", keyPath.c_str());
    }

    std::vector<std::string> keys;
    vrplatform::PrefStatus status = vrplatform::Preferences::shared().copyKeyList(
        "com.brandell.Quorvane", vrplatform::PrefUser::eCurrentUser, vrplatform::PrefHost::eCurrentHost, keys);
    if (!status.ok() || keys.empty()) return VrResult(VrStatus::eNo);

    std::string prefix = std::string(relative.c_str()) + "/";
    std::vector<VrString> found;
    for (const std::string& key : keys) {
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        std::string name = key.substr(prefix.size());
        if (name.find('/') != std::string::npos) continue;
        found.push_back(VrString(name.c_str()));
    }
    names.swap(found);
    return VrResult(names.empty() ? VrStatus::eNo : VrStatus::eYes);
}

}  // namespace zeluploader
