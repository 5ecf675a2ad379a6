#pragma once
// The door through which an application starts the network stack: one start-up per process with
// the settings and the command line's parameters, the two monitors, the TLS library switch, and
// an ordered shut-down that stops what the start-up started before the logger and the runtime go.
// Called from the application's main thread before other threads use the stack.
#include "VrQueryString.h"
#include "VrResult.h"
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

// The scheduler container, session 0 with every service, the eight parameters from parameters,
// the protocol installers and the fast fail-over transport: 2005 "Missing registry path" for an
// empty regPath (also after a start-up); 2000 and nothing done once started.
VrResult initializeWithConfig(const InetConfig& config, const VrQueryString& parameters);
// Install the connection-spec monitor (302) and the socket error monitor (301) into session 0:
// 2000 (a second install changes nothing); 2007 and nothing installed before a start-up.
VrResult initializeConnectionSpecMonitor();
VrResult initializeSocketMonitor();
// Sets each of the configuration's eight parameters named in parameters with a value.
void applyJInetParameters(const VrQueryString& parameters);

// Stops the fast fail-over transport (its two threads joined), destroys session 0 (link monitor,
// pools and providers stopped and joined), the session container and the scheduler container, and clears the started flag: a new start-up works.
void shutdown();
bool isStarted();

}  // namespace InetAPI
