#pragma once
// Installers of the connection library's services: the list installer that delivers the
// default services in one go, and the protocol installers that add what each protocol needs,
// skipping numbers the host already holds. All run on the start-up thread.
#include <memory>
#include <vector>
#include "IJInetService.h"

namespace sockets {
namespace jinet {

class IJInetSimpleServiceInstaller : public IJInetInstallableService {
public:
    // Replaces the entry with the same number in place (number 0 is always appended).
    virtual VrResultCode setService(const IJInetServicePtr& service) = 0;
};

typedef std::shared_ptr<IJInetSimpleServiceInstaller> IJInetSimpleServiceInstallerPtr;

class JSimpleServiceInstaller : public IJInetSimpleServiceInstaller {
public:
    vrint32 getServiceId() override { return JInetServiceId::eInstaller; }
    // In list order; the first failing code ends the run (services before it stay installed).
    // An entry that could not be allocated is 2004.
    VrResultCode install(IJInetServiceHost* host) override;
    VrResultCode setService(const IJInetServicePtr& service) override;
    // Appends as it comes, an empty entry included (a failed allocation).
    void addService(const IJInetServicePtr& service) { _services.push_back(service); }
    const std::vector<IJInetServicePtr>& getServices() const { return _services; }

private:
    std::vector<IJInetServicePtr> _services;
};

typedef std::shared_ptr<JSimpleServiceInstaller> JSimpleServiceInstallerPtr;

// 122: the TLS connector factory over a new client connection manager with the CA set the
// certificate policy names.
class JSslInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

// 106, 107, 114, 115: the HTTPS spec-provider and socket-provider creators.
class JHttpsInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

// 100, 101, 102 (their protocols prefer the fake TLS connector when asked), 108, 110, 111.
class JJediInstaller : public JInetInstallableServiceBase {
public:
    explicit JJediInstaller(bool preferFakeSsl) : _preferFakeSsl(preferFakeSsl) {}
    VrResultCode install(IJInetServiceHost* host) override;

private:
    bool _preferFakeSsl;
};

// 103, 109.
class JUdpInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
