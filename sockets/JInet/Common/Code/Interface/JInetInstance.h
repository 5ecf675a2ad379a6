#pragma once
// One session's connection library: a service host that installs every part of the library by
// its number into its own place, wires it to the services it needs and hands it out again.
// Installation runs on the start-up thread before other threads use the instance; afterwards
// its fields are only read. Sessions live in one process-wide container, keyed by session id.
#include <map>
#include <memory>
#include "IJInetService.h"
#include "IJInetSocketProvider.h"
#include "JSpecProviderBroker.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class IJInetParam;
class JConnectionSpecStore;
class JConnSpecMonitorHost;

// Service 300: the proxy-credentials dialog an embedding application may install.
class IJInetCredentialsDialog : public IJInetService {
public:
    vrint32 getServiceId() override { return JInetServiceId::eCredentialsUI; }
    // Blocks until the user answers: 2000 accepted (the strings and remember filled in), 2028
    // cancelled. The answer is also written to out.
    virtual VrResult acquireCredentials(VrResult& out, const char* scheme, const char* scope, VrString* userName,
                                        VrString* password, VrString* domain, bool* remember) = 0;
    virtual void cancelAcquisition() = 0;
};

class JInetInstance : public IJInetServiceHost, private VrNoncopyable {
public:
    JInetInstance();
    // Stops the broker's providers and the credentials store before anything is released.
    ~JInetInstance() override;

    // 2002 empty pointer; 2008 a service that needs the configuration (302: the monitor host)
    // before it; 2009 number taken; 2018 a number nobody keeps; 2005 a service whose class does
    // not fit its number; an installer's own answer for number 0.
    VrResultCode installService(const IJInetServicePtr& service) override;
    IJInetServicePtr getService(vrint32 number) override;

    // The configuration's parameter face; NULL without a configuration.
    IJInetParam* getParamInterface();
    // 2018 without an HTTPS socket-provider creator (114), else the creator's answer.
    VrResultCode createHttpsSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                           const jscheduler::TAddressList& hostNames,
                                           const jscheduler::TPortList& ports, IHttpsSocketProviderPtr& out);

private:
    VrResultCode _installConfigService(vrint32 number, const IJInetServicePtr& service);
    void _connectCredentialsDialog();

    JSpecProviderBroker _broker;
    std::shared_ptr<JInetConfig> _config;
    JAuthProviderPtr _authProvider;
    std::shared_ptr<JConnectionSpecStore> _specStore;
    IJInetServicePtr _credentialsDialog;
    IJInetServicePtr _service400;
    IJInetServicePtr _service403;
    IJInetServicePtr _specMonitor;
    std::shared_ptr<JConnSpecMonitorHost> _specMonitorHost;
    std::map<vrint32, IJInetServicePtr> _creators;
};

typedef std::shared_ptr<JInetInstance> JInetInstancePtr;

class JInetSessionContainer : private VrNoncopyable {
public:
    JInetSessionContainer();
    ~JInetSessionContainer();

    // true when the instance was made now; false with out empty for a negative id or without
    // memory.
    bool getOrCreateInstance(vrint32 sessionId, JInetInstancePtr& out);
    bool findInstance(vrint32 sessionId, JInetInstancePtr& out);
    // Takes every instance out, newest session id first (tests and shut-down).
    void takeInstances(std::map<vrint32, JInetInstancePtr>& out);

private:
    VrThreadMutex _mutex;
    std::map<vrint32, JInetInstancePtr> _instances;
};

}  // namespace jinet
}  // namespace sockets
