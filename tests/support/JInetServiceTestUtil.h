#pragma once
// A service host for tests: keeps services by number and answers installs with a chosen code.
#include <map>
#include "IJInetService.h"

namespace vrtest {

class MapServiceHost : public sockets::jinet::IJInetServiceHost {
public:
    VrResultCode installService(const sockets::jinet::IJInetServicePtr& service) override {
        ++installCalls;
        if (answer == VrError::eNoError) services[service->getServiceId()] = service;
        return answer;
    }
    sockets::jinet::IJInetServicePtr getService(vrint32 number) override {
        auto it = services.find(number);
        return it == services.end() ? sockets::jinet::IJInetServicePtr() : it->second;
    }
    std::map<vrint32, sockets::jinet::IJInetServicePtr> services;
    VrResultCode answer = VrError::eNoError;
    int installCalls = 0;
};

}  // namespace vrtest
