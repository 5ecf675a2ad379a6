#pragma once
// Proxy sniffers: one source of proxy settings each, run once as a task of the discovery
// director. A direct sniffer hands the proxies it reads to the proxy resolver, a script sniffer
// the proxy-script URL it reads to the script collector. All sniffing happens inside start, and
// every sniffer then ends without success so that it never cancels the others.
#include <memory>
#include <vector>

#include "JConnectionSpec.h"
#include "JParallelDirector.h"
#include "JProxyResolver.h"
#include "VrSystemProxySettings.h"

namespace sockets {
namespace jinet {

class IScriptCollector;
class JInetConfig;

namespace JProxySource {
enum : vruint32 { eStored = 4, eFirefox = 1024, eFirefoxScript = 2048, eSystem = 4096, eSystemScript = 8192 };
}

class JProxySnifferBase : public jscheduler::JParallelTaskBase {
public:
    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override {}
    virtual void handleSniff(jscheduler::IScheduler* scheduler) = 0;
};

class JDirectProxySniffer : public JProxySnifferBase {
public:
    JDirectProxySniffer() : _resolver(NULL) {}
    void setResolver(IProxyResolver* resolver) { _resolver = resolver; }

protected:
    IProxyResolver* _resolver;
};

class JScriptProxySniffer : public JProxySnifferBase {
public:
    JScriptProxySniffer() : _collector(NULL) {}
    void setScriptCollector(IScriptCollector* collector) { _collector = collector; }

protected:
    IScriptCollector* _collector;
};

// Where the system settings come from; tests put their own record in.
typedef bool (*SystemProxySettingsReader)(vrplatform::SystemProxySettings& out,
                                          std::vector<vrplatform::ProxyCredentials>* credentials);
void setSystemProxySettingsReader(SystemProxySettingsReader reader);

// One proxy of the system settings: host, port and switch read by the rules of the record.
bool readSystemProxyEntry(const vrplatform::SystemProxySettings& settings, const char* hostKey, const char* portKey,
                          const char* enableKey, VrString& host, vruint16& port, bool& enabled);

// Trims blanks, line feeds, carriage returns and tabs at both ends, "[" in front and "]" behind.
VrString trimProxyHost(const std::string& text);

class JDirectSnifferSafari : public JDirectProxySniffer {
public:
    void handleSniff(jscheduler::IScheduler* scheduler) override;
};

class JScriptSnifferSafari : public JScriptProxySniffer {
public:
    void handleSniff(jscheduler::IScheduler* scheduler) override;
};

// The proxies an earlier discovery stored.
class JRegistrySniffer : public JDirectProxySniffer {
public:
    explicit JRegistrySniffer(JInetConfig* config) : _config(config) {}
    void handleSniff(jscheduler::IScheduler* scheduler) override;

private:
    void _parse(const VrString& text, vruint32 type);

    JInetConfig* _config;
};

}  // namespace jinet
}  // namespace sockets
