#pragma once
// The ids under which the application publishes the HTTP library's two providers in the
// services manager, and under which the REST layer finds them again.
#include "IHttpClientSession.h"
#include "IHttpSessionProvider.h"
#include "ServiceId.h"

template <>
struct ServiceIdOf<comm::http::IHttpSessionProvider> {
    static const ServiceId& get() { return serviceids::kHttpSessionProvider; }
};

template <>
struct ServiceIdOf<comm::httpclient::IHttpClientSessionProvider> {
    static const ServiceId& get() { return serviceids::kHttpClientSessionProvider; }
};
