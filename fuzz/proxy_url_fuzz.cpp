// Reads arbitrary text as a proxy variable's value. A URL read has a host without "@" or "/";
// the record the environment gives never holds the URL's user or password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VrSystemProxySettings.h"

using namespace vrplatform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    ProxyUrl url;
    if (parseProxyUrl(input, url)) {
        if (url.host.empty() || url.host.find_first_of("@/?#") != std::string::npos) abort();
        if (url.hasPort && url.port < 0) abort();
    }
    SystemProxySettings settings;
    std::vector<ProxyCredentials> credentials;
    readEnvironmentProxySettings(
        [&](const char* name) -> const char* { return std::string(name) == "http_proxy" ? input.c_str() : NULL; },
        settings, &credentials);
    for (const ProxyCredentials& c : credentials) {
        if (c.port == 0 || c.user.empty()) abort();
        // The password must not be found in the record (unless it is a part of the host text).
        for (const auto& text : settings.texts)
            if (c.password.size() > 3 && text.second.find(c.password) != std::string::npos &&
                c.host.find(c.password) == std::string::npos)
                abort();
    }
    return 0;
}
