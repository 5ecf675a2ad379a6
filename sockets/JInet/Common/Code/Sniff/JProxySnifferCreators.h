#pragma once
// The sniffer creators in the order detection starts their sniffers: system settings ("Safari",
// "Safari script"), Firefox ("Firefox", "Firefox script") and the stored proxies ("Registry"),
// and the two proxy-script processor creators. create() answers empty without memory.
#include "IProxySnifferCreator.h"

namespace sockets {
namespace jinet {

class JDirectProxySnifferCreator : public IProxySnifferCreator, private VrNoncopyable {
public:
    std::shared_ptr<JProxySnifferBase> createSniffer(IProxyResolver* resolver, IScriptCollector* collector) override;
};

class JScriptProxySnifferCreator : public IProxySnifferCreator, private VrNoncopyable {
public:
    std::shared_ptr<JProxySnifferBase> createSniffer(IProxyResolver* resolver, IScriptCollector* collector) override;
};

class JDirectSnifferSafariCreator : public JDirectProxySnifferCreator {
public:
    const char* getName() override { return "Safari"; }
    std::shared_ptr<JProxySnifferBase> create() override;
};

class JScriptSnifferSafariCreator : public JScriptProxySnifferCreator {
public:
    const char* getName() override { return "Safari script"; }
    std::shared_ptr<JProxySnifferBase> create() override;
};

class JDirectSnifferFirefoxCreator : public JDirectProxySnifferCreator {
public:
    const char* getName() override { return "Firefox"; }
    std::shared_ptr<JProxySnifferBase> create() override;
};

class JScriptSnifferFirefoxCreator : public JScriptProxySnifferCreator {
public:
    const char* getName() override { return "Firefox script"; }
    std::shared_ptr<JProxySnifferBase> create() override;
};

class JRegistrySnifferCreator : public JDirectProxySnifferCreator {
public:
    explicit JRegistrySnifferCreator(JInetConfig* config) : _config(config) {}
    const char* getName() override { return "Registry"; }
    std::shared_ptr<JProxySnifferBase> create() override;
    JInetConfig* getConfig() const { return _config; }

private:
    JInetConfig* _config;
};

// The PAC and INS text parser; it reads customParam_DisablePacParsing when it makes one.
class JScriptParserCreator : public IScriptProcessorCreator, private VrNoncopyable {
public:
    explicit JScriptParserCreator(JInetConfig* config) : _config(config) {}
    std::shared_ptr<JScriptProcessorBase> createProcessor() override;
    JInetConfig* getConfig() const { return _config; }

private:
    JInetConfig* _config;
};

// Proxy scripts run by our evaluator.
class JPacProcessorCreator : public IScriptProcessorCreator, private VrNoncopyable {
public:
    explicit JPacProcessorCreator(JInetConfig* config = NULL) : _config(config) {}
    std::shared_ptr<JScriptProcessorBase> createProcessor() override;

private:
    JInetConfig* _config;
};

}  // namespace jinet
}  // namespace sockets
