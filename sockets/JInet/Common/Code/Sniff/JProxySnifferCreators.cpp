#include "JProxySnifferCreators.h"

#include "JInetConfig.h"
#include "JPacProcessor.h"
#include "JScriptParser.h"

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

std::shared_ptr<JScriptProcessorBase> JScriptParserCreator::createProcessor() {
    std::shared_ptr<JScriptParser> parser;
    if (JScriptParser::create(parser).isError()) return std::shared_ptr<JScriptProcessorBase>();
    vrint64 disable = _config != NULL ? _config->getParameter(IJInetParam::eDisablePacParsing) : 0;
    parser->setConfig(_config);
    parser->setPacScanEnabled(disable == 0);
    return parser;
}

std::shared_ptr<JScriptProcessorBase> JPacProcessorCreator::createProcessor() {
    std::shared_ptr<JPacProcessor> processor;
    if (JPacProcessor::create(processor).isError()) return std::shared_ptr<JScriptProcessorBase>();
    processor->setConfig(_config);
    return processor;
}

}  // namespace jinet
}  // namespace sockets
