#pragma once
// What the sniffers of these tests report: every resolver call and every script registration as
// one line ("type host:port value/count word0/word1" and "url value/count bit").
#include <string>
#include <vector>

#include "JProxyResolver.h"
#include "JScriptCollector.h"

namespace vrtest {

class ResolverRecorder : public sockets::jinet::IProxyResolver {
public:
    void resolveProxy(const sockets::jinet::ProxyEndpoint& e, const sockets::jinet::ProxyPriority& p,
                      const sockets::jinet::ProxySourceFlags& f) override {
        lines.push_back(std::to_string(e.type) + " " + e.toString().c_str() + " " + std::to_string(p.value) + "/" +
                        std::to_string(p.count) + " " + std::to_string(f.word0()) + "/" + std::to_string(f.word1()));
    }
    std::vector<std::string> lines;
};

class ScriptRegistrations : public sockets::jinet::IScriptCollector {
public:
    void registerScript(const VrString& url, const sockets::jinet::ProxyPriority& p, vruint32 bit) override {
        lines.push_back(std::string(url.c_str()) + " " + std::to_string(p.value) + "/" + std::to_string(p.count) + " " +
                        std::to_string(bit));
    }
    std::vector<std::string> lines;
};

}  // namespace vrtest
