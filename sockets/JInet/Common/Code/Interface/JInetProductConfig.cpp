/*
 * Stores the product's scopes, paths, address and flags as given, without checking them; the
 * members are const, so a different value needs a new object.
 */
#include "JInetProductConfig.h"

namespace sockets {
namespace jinet {

JInetProductConfig::JInetProductConfig(vruint32 scope, vruint32 oldScope, const VrString& productPath,
                                       const VrString& oldProductPath, const VrString& productUrl,
                                       bool allUsers, bool useSslOnOtherPorts)
    : _scope(scope),
      _oldScope(oldScope),
      _productPath(productPath),
      _oldProductPath(oldProductPath),
      _productUrl(productUrl),
      _allUsers(allUsers),
      _useSslOnOtherPorts(useSslOnOtherPorts) {}

}  // namespace jinet
}  // namespace sockets
