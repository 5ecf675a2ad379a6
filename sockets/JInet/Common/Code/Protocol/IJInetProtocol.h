#pragma once
// The faces of a protocol object (HTTPS, JEDI, UDP): it ranks candidate specs, turns a spec into
// a connection plan and makes the detectors that look for a way to the server.
#include <memory>
#include "JConnectionSpec.h"
#include "VrResult.h"

namespace sockets {
namespace jinet {

class JPlanBuilder;
class JConnectDetectorBase;
typedef std::shared_ptr<JConnectDetectorBase> JConnectDetectorBasePtr;

class IJInetProtocolAttributes {
public:
    virtual ~IJInetProtocolAttributes() {}
    // 1 JEDI, 2 UDP, 3 HTTPS.
    virtual vruint32 getProtocolId() = 0;
    virtual const char* getProtocolName() = 0;
};

class ISpecRanker : public IJInetProtocolAttributes {
public:
    virtual vruint32 rankSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) = 0;
};

class ISpecCompiler : public IJInetProtocolAttributes {
public:
    // Adds the plan's named stages through the builder.
    virtual VrResult buildPlan(JPlanBuilder& builder) = 0;
};

class ICandidateGenerator : public IJInetProtocolAttributes {
public:
    // Empty when the protocol has no detector for that port.
    virtual JConnectDetectorBasePtr createDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                         vruint32 index) = 0;
    virtual JConnectDetectorBasePtr createProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                        const ProxyPriority& priority,
                                                        const ProxySourceFlags& sourceFlags, const PortList& ports) = 0;
};

class IJInetProtocol : public IJInetProtocolAttributes {
public:
    // The object's own faces.
    virtual ISpecRanker* getSpecRanker() = 0;
    virtual ISpecCompiler* getSpecCompiler() = 0;
    virtual ICandidateGenerator* getCandidateGenerator() = 0;
};

typedef std::shared_ptr<IJInetProtocol> IJInetProtocolPtr;

}  // namespace jinet
}  // namespace sockets
