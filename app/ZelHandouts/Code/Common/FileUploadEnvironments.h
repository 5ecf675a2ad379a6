#pragma once
// Where each service environment takes its uploads: the service's base address and the tenant's
// endpoint path. The base addresses are settings: the string values "BaseAddress0" to
// "BaseAddress3" under the configuration root's "/Upload/Service" (current user, then all users)
// replace the built-in ones.
#include "VrResult.h"
#include "VrString.h"

// 2000 with both texts; an environment of 4 or more gives two empty texts and 2016; a base
// address setting that is not "https://" host [":" port] gives two empty texts and 2005.
VrResult fileUploadEnvironment(vruint32 environment, VrString& baseAddress, VrString& endpointPath);
