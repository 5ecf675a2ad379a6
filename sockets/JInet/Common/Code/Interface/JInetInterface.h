#pragma once
// The connection library's outer face: the process-wide session container, the default services,
// sessions by id and the look-ups the HTTP client library uses. A session id without an instance
// answers 2007 (installs nothing) or an empty result.
#include "IJInetSocketProvider.h"
#include "JInetServiceInstallers.h"

namespace sockets {
namespace jinet {

class IJInetParam;

namespace JInetInterface {

// Creates the session container once; every call counts.
void initialize();
// Destroys every session (newest id first, each stopping its services and joining their threads)
// and then the container; a later initialize starts afresh.
void shutdown();
vrint32 getInitializeCount();

// The default services in their order: configuration, persistent storage, product configuration,
// spec store, authentication provider, spec monitor host, address resolver, link monitor.
void createDefaultServices(IJInetSimpleServiceInstallerPtr& out);
// Gets (creating when missing) the session's instance for an id of 0 or more, then installs
// service into it; the answer is dropped. A negative id only finds an existing instance.
void createSession(vrint32 sessionId, const IJInetServicePtr& service);
VrResultCode installService(vrint32 sessionId, const IJInetServicePtr& service);
IJInetServicePtr getService(vrint32 sessionId, vrint32 number);
IJInetParam* getParamInterface(vrint32 sessionId);
VrResultCode createHttpsSocketProvider(vrint32 sessionId, const jscheduler::TAddressList& ipv4Addresses,
                                       const jscheduler::TAddressList& hostNames, const jscheduler::TPortList& ports,
                                       IHttpsSocketProviderPtr& out);

// New installers; empty without memory.
IJInetServicePtr createHttpsInstaller();
IJInetServicePtr createJediInstaller(bool preferFakeSsl);
IJInetServicePtr createSslInstaller();
IJInetServicePtr createUdpInstaller();

}  // namespace JInetInterface
}  // namespace jinet
}  // namespace sockets
