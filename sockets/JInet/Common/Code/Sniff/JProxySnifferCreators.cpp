/*
 * Builds the sniffers and script processors that proxy detection runs. Each concrete creator
 * supplies an object through create() or createProcessor(), and the two createSniffer bases then
 * attach the resolver or the collector that sniffers of their kind need. Allocation goes through
 * nothrow new or a processor's own create, so a shortage of memory comes back as an empty pointer
 * that the caller has to test.
 */
#include "JProxySnifferCreators.h"

#include "JFirefoxSniffers.h"
#include "JInetConfig.h"
#include "JProxySniffers.h"
#include <new>
#include "JPacProcessor.h"
#include "JScriptParser.h"

namespace sockets {
namespace jinet {

bool isPlatformPacAvailable() { return true; }

// create() is virtual, so the derived creator picks the type. The cast is empty both for an empty
// sniffer and for one that is no JDirectProxySniffer; either is returned as it is, without a
// resolver.
std::shared_ptr<JProxySnifferBase> JDirectProxySnifferCreator::createSniffer(IProxyResolver* resolver, IScriptCollector*) {
    std::shared_ptr<JProxySnifferBase> sniffer = create();
    std::shared_ptr<JDirectProxySniffer> direct = std::dynamic_pointer_cast<JDirectProxySniffer>(sniffer);
    if (direct) direct->setResolver(resolver);
    return sniffer;
}

std::shared_ptr<JProxySnifferBase> JScriptProxySnifferCreator::createSniffer(IProxyResolver*, IScriptCollector* collector) {
    std::shared_ptr<JProxySnifferBase> sniffer = create();
    std::shared_ptr<JScriptProxySniffer> script = std::dynamic_pointer_cast<JScriptProxySniffer>(sniffer);
    if (script) script->setScriptCollector(collector);
    return sniffer;
}

namespace {

template <class T, class... Args>
std::shared_ptr<JProxySnifferBase> makeSniffer(Args... args) {
    // A failed nothrow new gives null, which makes the shared pointer empty.
    std::shared_ptr<JProxySnifferBase> out(new (std::nothrow) T(args...));
    return out;
}

}  // namespace

std::shared_ptr<JProxySnifferBase> JDirectSnifferSafariCreator::create() { return makeSniffer<JDirectSnifferSafari>(); }
std::shared_ptr<JProxySnifferBase> JScriptSnifferSafariCreator::create() { return makeSniffer<JScriptSnifferSafari>(); }
std::shared_ptr<JProxySnifferBase> JDirectSnifferFirefoxCreator::create() { return makeSniffer<JDirectSnifferFirefox>(); }
std::shared_ptr<JProxySnifferBase> JScriptSnifferFirefoxCreator::create() { return makeSniffer<JScriptSnifferFirefox>(); }
std::shared_ptr<JProxySnifferBase> JRegistrySnifferCreator::create() { return makeSniffer<JRegistrySniffer>(_config); }

std::shared_ptr<JScriptProcessorBase> JScriptParserCreator::createProcessor() {
    std::shared_ptr<JScriptParser> parser;
    if (JScriptParser::create(parser).isError()) return std::shared_ptr<JScriptProcessorBase>();
    // Without a configuration the parameter counts as 0, which leaves the PAC scan on; any other
    // value turns it off, and the parser still reads INS files.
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
