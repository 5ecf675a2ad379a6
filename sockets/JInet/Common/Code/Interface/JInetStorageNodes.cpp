/*
 * Builds key paths from the product configuration and opens the matching nodes through the
 * persistent storage. The clear nodes go through _openClear, which picks the current or the old
 * product path, appends a suffix and passes on the product's scope. The auth info node repeats
 * these steps itself because it opens an encrypted node of another type. Nothing is cached here,
 * so each call asks the storage again.
 */
#include "JInetStorageNodes.h"

#include "VrClearEntry.h"
#include "VrRegEntry.h"

namespace sockets {
namespace jinet {

namespace {
const char kAuthInfo[] = "/AuthInfo";
const char kConnectionInfo[] = "/ConnectionInfo";
const char kManual[] = "/ConnectionInfo/Manual";
const char kLastGood[] = "/ConnectionInfo/LastGood";
const char kLinkMonitor[] = "/LinkMonitor";
}  // namespace

std::shared_ptr<VrClearEntry> JInetStorageNodes::_openClear(bool oldPath, const char* suffix) {
    // Both services are needed: the configuration gives path and scope, the storage does the
    // opening.
    if (!_storage || !_productConfig) return std::shared_ptr<VrClearEntry>();
    VrString path = oldPath ? _productConfig->getOldProductPath() : _productConfig->getProductPath();
    if (suffix != NULL) path += suffix;
    return _storage->openClearNode(path, _productConfig->getScope());
}

std::shared_ptr<VrClearEntry> JInetStorageNodes::openProductNode() { return _openClear(false, NULL); }

std::shared_ptr<VrRegEntry> JInetStorageNodes::openAuthInfoNode() {
    if (!_storage || !_productConfig) return std::shared_ptr<VrRegEntry>();
    VrString path = _productConfig->getProductPath();
    path += kAuthInfo;
    return _storage->openEncryptedNode(path, VrString(), _productConfig->getScope());
}

std::shared_ptr<VrClearEntry> JInetStorageNodes::openConnectionInfoNode() {
    return _openClear(false, kConnectionInfo);
}

std::shared_ptr<VrClearEntry> JInetStorageNodes::openOldConnectionInfoNode() {
    return _openClear(true, kConnectionInfo);
}

std::shared_ptr<VrClearEntry> JInetStorageNodes::openManualNode() { return _openClear(false, kManual); }

std::shared_ptr<VrClearEntry> JInetStorageNodes::openLastGoodNode() { return _openClear(false, kLastGood); }

std::shared_ptr<VrClearEntry> JInetStorageNodes::openLastGoodProtoNode(vruint32 protocol) {
    VrString suffix;
    // Protocol 2 gives the suffix "/ConnectionInfo/LastGood/Proto2", which _openClear appends to
    // the product path.
    suffix.format("%s/Proto%u", kLastGood, protocol);
    return _openClear(false, suffix.c_str());
}

std::shared_ptr<VrClearEntry> JInetStorageNodes::openLinkMonitorNode() { return _openClear(false, kLinkMonitor); }

}  // namespace jinet
}  // namespace sockets
