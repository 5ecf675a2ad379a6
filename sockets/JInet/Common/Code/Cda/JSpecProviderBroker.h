#pragma once
// Chooses the connection-spec provider of a socket provider: one shared provider per protocol
// for JEDI and HTTPS, reused by every request for the same port set; a direct provider for
// another port set; a new provider for each request while "ForceVerify" or the parameter
// customParam_ForceMultProv is set; a "ForceRescan" drops the shared providers once. Keeps the
// spec-provider creators (services 100 to 107).
#include <map>
#include <memory>
#include "IConnectionSpecProvider.h"
#include "JAuthProvider.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JConnectionSpecStore;
class JInetConfig;

class JSpecProviderBroker : private VrNoncopyable {
public:
    JSpecProviderBroker();
    ~JSpecProviderBroker();

    void setConfig(JInetConfig* config) { _config = config; }
    void setSpecStore(JConnectionSpecStore* store) { _specStore = store; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }

    // 2018 for a number outside 100 to 107, 2009 when the number is held (the held one stays).
    VrResultCode addCreator(vrint32 number, const IConnectionSpecProviderCreatorPtr& creator);
    IConnectionSpecProviderCreatorPtr getCreator(vrint32 number);

    // 2018 without creator 100 (106); 2000 with the shared, a new or a direct provider; 2008 when
    // a creator makes none.
    VrResultCode getJediProvider(const JAddressList& addresses, const PortList& ports,
                                 IConnectionSpecProviderPtr& provider, bool& shared);
    VrResultCode getHttpsProvider(const JAddressList& addresses, const PortList& ports,
                                  IConnectionSpecProviderPtr& provider, bool& shared);
    VrResultCode getUdpProvider(const JAddressList& addresses, const PortList& ports,
                                IConnectionSpecProviderPtr& provider, bool& shared);
    VrResultCode getCachedProvider(const JAddressPtr& address, const PortList& ports,
                                   IConnectionSpecProviderPtr& provider);

    // Stops and drops the shared providers and forgets configuration and store.
    void reset();

private:
    VrResultCode _getDetectingProvider(vrint32 sharedNumber, vrint32 directNumber, IConnectionSpecProviderPtr& slot,
                                       const char* signature, const JAddressList& addresses, const PortList& ports,
                                       IConnectionSpecProviderPtr& provider, bool& shared);
    IConnectionSpecProviderPtr _sharedProvider(const IConnectionSpecProviderCreatorPtr& creator,
                                               IConnectionSpecProviderPtr& slot, const char* signature,
                                               const JAddressList& addresses, const PortList& ports, bool& shared);
    VrResultCode _directProvider(vrint32 number, const JAddressList& addresses, const PortList& ports,
                                 IConnectionSpecProviderPtr& provider);
    IConnectionSpecProviderPtr _create(const IConnectionSpecProviderCreatorPtr& creator, const JAddressList& addresses,
                                       const PortList& ports);
    void _checkForCleanup();
    void _dropShared();

    VrThreadMutex _mutex;
    JAuthProviderPtr _authProvider;
    JInetConfig* _config;
    JConnectionSpecStore* _specStore;
    IConnectionSpecProviderPtr _jediProvider;
    IConnectionSpecProviderPtr _httpsProvider;
    std::map<vrint32, IConnectionSpecProviderCreatorPtr> _creators;
};

}  // namespace jinet
}  // namespace sockets
