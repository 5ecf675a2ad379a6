#pragma once
// Printable names of the multicast result codes, for the runtime's code-name look-up
// (vrRegisterResultCodeNameResolver).
#include "VrResult.h"

// "VrMulticastError::e..." for 6000 to 6018, NULL for any other code.
const char* vrMulticastErrorName(VrResultCode code);
