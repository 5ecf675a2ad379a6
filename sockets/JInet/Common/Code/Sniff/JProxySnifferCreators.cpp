#include "JProxySnifferCreators.h"

namespace sockets {
namespace jinet {

bool isPlatformPacAvailable() { return true; }

// Proxy discovery supplies the sniffer and processor classes and their targets; until it is
// linked in there is nothing to make or to aim.
std::shared_ptr<JProxySnifferBase> JDirectProxySnifferCreator::createSniffer(IProxyResolver*, IScriptCollector*) {
    return create();
}

std::shared_ptr<JProxySnifferBase> JScriptProxySnifferCreator::createSniffer(IProxyResolver*, IScriptCollector*) {
    return create();
}

std::shared_ptr<JProxySnifferBase> JDirectSnifferSafariCreator::create() { return std::shared_ptr<JProxySnifferBase>(); }
std::shared_ptr<JProxySnifferBase> JScriptSnifferSafariCreator::create() { return std::shared_ptr<JProxySnifferBase>(); }
std::shared_ptr<JProxySnifferBase> JDirectSnifferFirefoxCreator::create() { return std::shared_ptr<JProxySnifferBase>(); }
std::shared_ptr<JProxySnifferBase> JScriptSnifferFirefoxCreator::create() { return std::shared_ptr<JProxySnifferBase>(); }
std::shared_ptr<JProxySnifferBase> JRegistrySnifferCreator::create() { return std::shared_ptr<JProxySnifferBase>(); }
std::shared_ptr<JScriptProcessorBase> JScriptParserCreator::createProcessor() { return std::shared_ptr<JScriptProcessorBase>(); }
std::shared_ptr<JScriptProcessorBase> JPacProcessorCreator::createProcessor() { return std::shared_ptr<JScriptProcessorBase>(); }

}  // namespace jinet
}  // namespace sockets
