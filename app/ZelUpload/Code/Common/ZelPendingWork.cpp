#include "ZelPendingWork.h"

#include "VrClearEntry.h"
#include "VrDirectory.h"
#include "VrFile.h"
#include "VrLog.h"
#include "VrTime.h"

const char* const kFolderQueuePath = "/Upload/YEM/Uncompressed";
const char* const kFileQueuePath = "/Upload/YEM";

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

vruint32 environmentFromPrefix(const VrString& text) {
    if (text.startsWith("_dev_") != VrStatus::eYes) return eEnvProduction;
    VrString kind = text.substr(5, 4);
    if (kind == "ed__") return eEnvDevelopment;
    if (kind == "rc__") return eEnvDevelopment2;
    if (kind == "st__") return eEnvStaging;
    return eEnvProduction;
}

vruint32 environmentFromValueName(const VrString& valueName) { return environmentFromPrefix(valueName.substr(0, 9)); }

// Whole components only: with the home folder /home/a, "/home/ab" is no home path.
VrString abbreviateHome(const VrString& path) { return VrDirectory::abbreviateHomePath(path); }

VrString expandHome(const VrString& path) {
    static const size_t kLength = 5;  // "$HOME"
    if (path.startsWith("$HOME") != VrStatus::eYes) return path;
    if (path.length() > kLength && path[kLength] != '/') return path;
    // An unknown home folder must not turn "$HOME/x" into "/x".
    VrString home = getHomeDirectory();
    if (home.length() == 0) return path;
    VrString rest = path.substr(kLength);
    if (home == "/" && rest.length() > 0) return rest;
    return home + rest;
}

bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds) {
    return isFileTooOld(path, maxAgeSeconds, static_cast<vrint64>(VrTime::getEpochSeconds()));
}

bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds, vrint64 nowSeconds) {
    VrTimeValue modified;
    VrResult r = VrFile::getFileTimes(path, NULL, NULL, &modified);
    if (r.isError()) {
        vrLogResult(3, r, __FILE__, __LINE__, NULL);
        return false;
    }
    vruint32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    (void)modified.getLocalTime(year, month, day, hour, minute, second);
    vrLog(0, NULL, NULL, "File '%s' was last modified on %02d/%02d/%d %02d:%02d:%02d", abbreviateHome(path).c_str(),
          (int)month, (int)day, (int)year, (int)hour, (int)minute, (int)second);
    return nowSeconds - modified.getSeconds() > maxAgeSeconds;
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

    // A store that cannot be read is no empty queue.
    std::vector<VrString> keys;
    VrClearEntry domain(configurationRoot(), VrRegScope::eCurrentUser);
    VrResult r = domain.copyDomainKeys(keys);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (keys.empty()) return VrResult(VrStatus::eNo);

    VrString prefix = relative + "/";
    std::vector<VrString> found;
    for (const VrString& key : keys) {
        if (key.startsWith(prefix) != VrStatus::eYes) continue;
        VrString name = key.substr(prefix.length());
        if (name.find("/") != VrString::npos) continue;
        found.push_back(name);
    }
    names.swap(found);
    return VrResult(names.empty() ? VrStatus::eNo : VrStatus::eYes);
}

}  // namespace zeluploader
