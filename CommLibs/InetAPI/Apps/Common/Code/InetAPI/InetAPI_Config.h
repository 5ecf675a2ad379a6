#pragma once
// The door through which an application starts the network stack.
#include "VrString.h"
#include "VrTypes.h"

namespace InetAPI {

// Start-up settings of the network stack.
struct InetConfig {
    // The product's configuration nodes are opened for all users (scope 0) instead of the
    // current user (scope 1).
    bool allUsers = false;
    // Configuration-store key path under which the connection library keeps its nodes; required.
    VrString regPath;
    bool oldAllUsers = false;
    // The product's former key path, from which stored connection information is also read.
    VrString oldRegPath;
    // The product's web address, handed to proxy detection.
    VrString productUrl;
    // TLS also on target ports other than 443.
    bool useSsl = false;
};

// Non-zero makes the TLS layer's runtime initialiser set the TLS library up itself.
void setSslLibraryInit(vrint32 value);

}  // namespace InetAPI
