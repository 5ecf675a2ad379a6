#pragma once
// Hears every proxy that proxy discovery registers, a new one or one merged into an entry the
// collector already holds. Called on the detection run's scheduler thread.
#include "JConnectionSpec.h"

namespace sockets {
namespace jinet {

class IProxyListener {
public:
    virtual ~IProxyListener() {}
    virtual void proxyRegistered(const ProxyAddress& proxy, const ProxyPriority& priority,
                                 const ProxySourceFlags& sources) = 0;
};

}  // namespace jinet
}  // namespace sockets
