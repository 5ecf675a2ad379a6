#pragma once
// The product's identity inside the connection library (service 202): the configuration-store
// scope and key paths under which the library keeps its values, and the product's web address.
// Immutable after construction.
#include <memory>
#include "IJInetService.h"
#include "VrNoncopyable.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class IJInetProductConfig : public IJInetService {
public:
    // Configuration-store scope of every node the library opens (VrRegScope).
    virtual vruint32 getScope() = 0;
    virtual vruint32 getOldScope() = 0;
    virtual VrString getProductPath() = 0;
    virtual VrString getOldProductPath() = 0;
    virtual VrString getProductUrl() = 0;
    virtual bool getAllUsers() = 0;
    // TLS also for target ports other than 443.
    virtual bool getUseSslOnOtherPorts() = 0;
};

typedef std::shared_ptr<IJInetProductConfig> IJInetProductConfigPtr;

class JInetProductConfig : public IJInetProductConfig, private VrNoncopyable {
public:
    JInetProductConfig(vruint32 scope, vruint32 oldScope, const VrString& productPath,
                       const VrString& oldProductPath, const VrString& productUrl, bool allUsers,
                       bool useSslOnOtherPorts);

    vrint32 getServiceId() override { return JInetServiceId::eProductConfig; }
    vruint32 getScope() override { return _scope; }
    vruint32 getOldScope() override { return _oldScope; }
    VrString getProductPath() override { return _productPath; }
    VrString getOldProductPath() override { return _oldProductPath; }
    VrString getProductUrl() override { return _productUrl; }
    bool getAllUsers() override { return _allUsers; }
    bool getUseSslOnOtherPorts() override { return _useSslOnOtherPorts; }

private:
    const vruint32 _scope;
    const vruint32 _oldScope;
    const VrString _productPath;
    const VrString _oldProductPath;
    const VrString _productUrl;
    const bool _allUsers;
    const bool _useSslOnOtherPorts;
};

typedef std::shared_ptr<JInetProductConfig> JInetProductConfigPtr;

}  // namespace jinet
}  // namespace sockets
