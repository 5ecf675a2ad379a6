#pragma once
// The services-manager ids of the HTTP session provider and the HTTP client-session provider.
#include "ServiceId.h"
#include "IHttpSessionProvider.h"
#include "IHttpClientSession.h"

template <>
struct ServiceIdOf<comm::http::IHttpSessionProvider> {
    static const ServiceId& get() { return serviceids::kHttpSessionProvider; }
};

template <>
struct ServiceIdOf<comm::httpclient::IHttpClientSessionProvider> {
    static const ServiceId& get() { return serviceids::kHttpClientSessionProvider; }
};
