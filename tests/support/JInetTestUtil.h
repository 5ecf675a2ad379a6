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
#include "ISocketConnectManager.h"
#include "JSocket.h"

namespace vrtest {

// One resolver record for an address text of the family, in front of next.
inline addrinfo* seamAddrInfo(int family, const char* text, addrinfo* next) {
    addrinfo* ai = new addrinfo();
    ai->ai_family = family;
    ai->ai_socktype = SOCK_STREAM;
    if (family == AF_INET6) {
        sockaddr_in6* in6 = new sockaddr_in6();
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        ai->ai_addrlen = sizeof(sockaddr_in6);
        ai->ai_addr = reinterpret_cast<sockaddr*>(in6);
    } else {
        sockaddr_in* in = new sockaddr_in();
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
        ai->ai_addrlen = sizeof(sockaddr_in);
        ai->ai_addr = reinterpret_cast<sockaddr*>(in);
    }
    ai->ai_next = next;
    return ai;
}

// The seam's release function for lists made by seamAddrInfo.
inline void seamFreeAddrInfo(addrinfo* list) {
    while (list) {
        addrinfo* next = list->ai_next;
        if (list->ai_family == AF_INET6)
            delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
        else
            delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
    }
}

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
