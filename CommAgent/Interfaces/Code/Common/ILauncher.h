#pragma once
// The interface of the sibling plugin "ZelLauncher": makes a URL from a token.
#include "IPlugin.h"

class ILauncher {
public:
    virtual ~ILauncher() {}
    virtual VrResult createUrlWithToken(const VrString& token, VrString& url) = 0;
};

template <>
struct ServiceIdOf<ILauncher> {
    static const ServiceId& get() { return serviceids::kLauncher; }
};
