#pragma once
// The service model of the connection library: every part of it is a service with a fixed
// number, installed into a session's host and handed out again by number. Installers are
// services with number 0 whose install creates and installs the services they stand for.
#include <memory>
#include "VrResult.h"
#include "VrTypes.h"

namespace sockets {
namespace jinet {

// The service numbers the host knows.
namespace JInetServiceId {
enum : vrint32 {
    eInstaller = 0,
    eSpecProviderJedi = 100,
    eSpecProviderJediCached = 101,
    eSpecProviderJediDirect = 102,
    eSpecProviderUdp = 103,
    eSpecProviderHttps = 106,
    eSpecProviderHttpsDirect = 107,
    eSocketProviderJedi = 108,
    eSocketProviderUdp = 109,
    eSocketProviderProbe = 110,
    eSocketProviderFfo = 111,
    eSocketProviderHttps = 114,
    eSocketProviderWebSocket = 115,
    eFakeSslConnectorFactory = 121,
    eSslConnectorFactory = 122,
    eProductConfig = 202,
    eCredentialsUI = 300,
    eSocketEventMonitor = 301,
    eConnSpecMonitor = 302,
    eConfig = 401,
    eAuthProvider = 402,
    eConnSpecStore = 404,
    eConnSpecMonitorHost = 405,
    ePersistentStorage = 406,
    eLinkMonitor = 407,
    eAddressResolver = 408
};
}

class IJInetService {
public:
    virtual ~IJInetService() {}
    virtual vrint32 getServiceId() = 0;
};

typedef std::shared_ptr<IJInetService> IJInetServicePtr;

class IJInetServiceHost {
public:
    virtual ~IJInetServiceHost() {}
    // 2000 when the service now sits under its number; 2009 when the number is taken.
    virtual VrResultCode installService(const IJInetServicePtr& service) = 0;
    // Empty when nothing is installed under the number.
    virtual IJInetServicePtr getService(vrint32 number) = 0;
};

typedef std::shared_ptr<IJInetServiceHost> IJInetServiceHostPtr;

class IJInetInstallableService : public IJInetService {
public:
    // Creates the services this installer stands for and installs them into the host.
    virtual VrResultCode install(IJInetServiceHost* host) = 0;
};

typedef std::shared_ptr<IJInetInstallableService> IJInetInstallableServicePtr;

// Base of the installers: number 0.
class JInetInstallableServiceBase : public IJInetInstallableService {
public:
    vrint32 getServiceId() override { return JInetServiceId::eInstaller; }

    // Installs service into host unless its number is taken there: 2009 "already installed"
    // without touching the host, else the host's answer (logged when it is not 2000). name only
    // appears in the log lines.
    static VrResultCode installNamedService(IJInetServiceHost* host, const IJInetServicePtr& service,
                                            const char* name);
};

}  // namespace jinet
}  // namespace sockets
