#pragma once
// Connection-spec providers: they hand out the route (direct or through which proxy) by which a
// server is reached, at once or when detection has found one. Every outcome of an acquisition
// arrives through the listener on the asking scheduler's thread.
#include <memory>
#include "IJInetProtocol.h"
#include "IJInetService.h"
#include "JAddress.h"
#include "JConnectionSpec.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {
class IScheduler;
}
namespace jinet {

class JAuthProvider;
class JConnectionSpecStore;
class JInetConfig;

typedef std::shared_ptr<JAuthProvider> JAuthProviderPtr;

class IConnectionSpecListener {
public:
    virtual ~IConnectionSpecListener() {}
    virtual void specAcquired(const JConnectionSpecPtr& spec) = 0;
    virtual void specFailed(const VrResult& result) = 0;
};

class IConnectionSpecProvider {
public:
    virtual ~IConnectionSpecProvider() {}
    virtual void setConfig(JInetConfig* config) = 0;
    virtual void setSpecStore(JConnectionSpecStore* store) = 0;
    virtual void setAuthProvider(const JAuthProviderPtr& provider) = 0;
    virtual void setPorts(const PortList& ports) = 0;
    virtual const PortList& getPorts() = 0;
    virtual ISpecCompiler* getSpecCompiler() = 0;
    virtual void addTargetAddresses(const JAddressList& addresses) = 0;
    virtual void removeTargetAddresses(const JAddressList& addresses) = 0;
    // The key of the registered list that holds an address with the same host text.
    virtual bool findAddressKey(const JAddressPtr& address, std::shared_ptr<VrMemBlock>& key) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void acquireSpec(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) = 0;
    virtual void cancelAcquisition(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) = 0;
    // The detection-based provider starts a new full detection.
    virtual void requestDetection() = 0;
    // A spec verified for that address.
    virtual void acquireVerifiedSpec(const JAddressPtr& address, bool verify, jscheduler::IScheduler* scheduler,
                                     IConnectionSpecListener* listener) = 0;
};

typedef std::shared_ptr<IConnectionSpecProvider> IConnectionSpecProviderPtr;

// Services 100 to 107: each makes providers of one kind.
class IConnectionSpecProviderCreator : public IJInetService {
public:
    virtual IConnectionSpecProviderPtr createProvider() = 0;
};

typedef std::shared_ptr<IConnectionSpecProviderCreator> IConnectionSpecProviderCreatorPtr;

}  // namespace jinet
}  // namespace sockets
