#pragma once
// Creators of the proxy sniffers that detection starts, one per source of proxy settings, and
// of the proxy-script processors.
#include <memory>
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JInetConfig;
class JProxySnifferBase;
class JScriptProcessorBase;
class IProxyResolver;
class IScriptCollector;

class IProxySnifferCreator {
public:
    virtual ~IProxySnifferCreator() {}
    // A text that lives as long as the program.
    virtual const char* getName() = 0;
    // A new sniffer reporting to the resolver (direct sniffers) or the script collector.
    virtual std::shared_ptr<JProxySnifferBase> createSniffer(IProxyResolver* resolver, IScriptCollector* collector) = 0;
    // A new sniffer without a target; empty when it cannot be made.
    virtual std::shared_ptr<JProxySnifferBase> create() = 0;
};

typedef std::shared_ptr<IProxySnifferCreator> IProxySnifferCreatorPtr;

class IScriptProcessorCreator {
public:
    virtual ~IScriptProcessorCreator() {}
    // A new processor; empty when it cannot be made.
    virtual std::shared_ptr<JScriptProcessorBase> createProcessor() = 0;
};

typedef std::shared_ptr<IScriptProcessorCreator> IScriptProcessorCreatorPtr;

// Whether the platform evaluates proxy scripts itself.
bool isPlatformPacAvailable();

}  // namespace jinet
}  // namespace sockets
