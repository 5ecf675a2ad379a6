#pragma once
// Helpers of the connection library's tests: answers for the resolver seam
// (JDnsUtil::setResolver), a service host that keeps services by number, and a connect
// manager listener that records the outcome.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <map>
#include <memory>

#include "IJInetService.h"
#include "JDnsSeamTestUtil.h"
#include "ISocketConnectManager.h"
#include "JSocket.h"

namespace vrtest {

// The resolver seam's record and release, under the names these tests use.
inline addrinfo* seamAddrInfo(int family, const char* text, addrinfo* next) { return seamEntry(family, text, next); }
inline void seamFreeAddrInfo(addrinfo* list) { seamRelease(list); }

// Keeps one service per number; a taken number answers 2009, or every install answers
// `answer` when it is set to something other than 2000.
class ServiceMapHost : public sockets::jinet::IJInetServiceHost {
public:
    VrResultCode installService(const sockets::jinet::IJInetServicePtr& service) override {
        ++installCalls;
        if (answer != VrError::eNoError) return answer;
        if (services.count(service->getServiceId())) return VrError::eExists;
        services[service->getServiceId()] = service;
        return VrError::eNoError;
    }
    sockets::jinet::IJInetServicePtr getService(vrint32 number) override {
        auto it = services.find(number);
        return it == services.end() ? sockets::jinet::IJInetServicePtr() : it->second;
    }
    std::map<vrint32, sockets::jinet::IJInetServicePtr> services;
    VrResultCode answer = VrError::eNoError;
    int installCalls = 0;
};

class ConnectOutcome : public sockets::jscheduler::ISocketConnectManagerListener {
public:
    void onSocketConnected(const std::shared_ptr<sockets::jscheduler::JSocket>& s) override { socket = s; }
    void onSocketConnectFailed(const VrResult& r) override { failure = r.getCode(); }
    bool done() const { return socket || failure != 0; }
    std::shared_ptr<sockets::jscheduler::JSocket> socket;
    VrResultCode failure = 0;
};

}  // namespace vrtest
