/*
 * Gives installers one common way to put a service under its number: the arguments are checked
 * first, then the number is looked up, and only a free number leads on to installService.
 */
#include "IJInetService.h"

#include "VrLog.h"

namespace sockets {
namespace jinet {

VrResultCode JInetInstallableServiceBase::installNamedService(IJInetServiceHost* host,
                                                              const IJInetServicePtr& service,
                                                              const char* name) {
    // Replaced before the first log call, because every message below passes name to a %s.
    if (name == NULL) name = "";
    if (host == NULL || !service) {
        vrLog(2, NULL, NULL, "Failed to install service %s", name);
        return VrError::eBadParameter;
    }
    if (host->getService(service->getServiceId())) {
        vrLog(1, NULL, NULL, "Service %s already installed", name);
        return VrError::eExists;
    }
    vrLog(1, NULL, NULL, "Installing service %s", name);
    VrResultCode code = host->installService(service);
    if (code != VrError::eNoError) vrLog(2, NULL, NULL, "Failed to install service %s", name);
    return code;
}

}  // namespace jinet
}  // namespace sockets
