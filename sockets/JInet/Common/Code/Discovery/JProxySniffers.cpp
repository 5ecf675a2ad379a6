/*
 * Reads proxy settings from the system and from the store of an earlier run, and passes them on as
 * candidates with a priority and source flags. Each sniffer does its whole work inside start:
 * direct ones send endpoints to the resolver, the script one sends a URL to the script collector.
 * The system sniffers share one replaceable reader function. Settings that are switched off are
 * still reported, with a lower priority, while incomplete ones are skipped.
 */
#include "JProxySniffers.h"

#include "JInetConfig.h"
#include "JProxyCredentials.h"
#include "JScriptCollector.h"
#include "JStoredProxies.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

SystemProxySettingsReader g_settingsReader = &vrplatform::copySystemProxySettings;

bool readSystemSettings(vrplatform::SystemProxySettings& out, std::vector<vrplatform::ProxyCredentials>* credentials) {
    SystemProxySettingsReader reader = g_settingsReader;
    return reader != NULL && reader(out, credentials);
}

}  // namespace

void setSystemProxySettingsReader(SystemProxySettingsReader reader) {
    // Null restores the platform reader, so the pointer is not left empty.
    g_settingsReader = reader != NULL ? reader : &vrplatform::copySystemProxySettings;
}

void JProxySnifferBase::start(jscheduler::IScheduler* scheduler) {
    handleSniff(scheduler);
    // Reported after sniffing, so lookups and scripts handed over by handleSniff are passed on
    // before this task ends.
    reportFailure();
}

// For example, " [2001:db8::1] " becomes "2001:db8::1". Blank text gives an empty host.
VrString trimProxyHost(const std::string& text) {
    size_t start = text.find_first_not_of(" \n\r\t[");
    if (start == std::string::npos) return VrString("");
    std::string rest = text.substr(start);
    size_t end = rest.find_last_not_of(" \n\r\t]");
    // Reached when only closing brackets and blanks are left, as for "]".
    if (end == std::string::npos) return VrString("");
    return VrString(rest.substr(0, end + 1).c_str());
}

// True only when host, port and switch are all present and valid. The outputs may be partly
// written when it returns false, so callers use them only after true.
bool readSystemProxyEntry(const vrplatform::SystemProxySettings& settings, const char* hostKey, const char* portKey,
                          const char* enableKey, VrString& host, vruint16& port, bool& enabled) {
    std::string text;
    if (!settings.getText(hostKey, text) || text.empty()) return false;
    host = trimProxyHost(text);
    if (host.length() == 0) return false;
    int32_t number = 0;
    // The range check comes before the cast to 16 bits, which would turn 65536 into 0.
    if (!settings.getNumber(portKey, number) || number < 1 || number > 65535) return false;
    port = static_cast<vruint16>(number);
    int32_t enable = 0;
    // A missing switch rejects the entry, whereas a switch of 0 is a valid answer that yields
    // enabled = false.
    if (!settings.getNumber(enableKey, enable)) return false;
    enabled = enable != 0;
    return true;
}

void JDirectSnifferSafari::handleSniff(jscheduler::IScheduler*) {
    vrLog(0, NULL, NULL, "JDirectSnifferSafari: enter");
    vrLog(1, NULL, NULL, "%s-IOSPROXY;Sniffing for proxies...", __PRETTY_FUNCTION__);
    vrplatform::SystemProxySettings settings;
    std::vector<vrplatform::ProxyCredentials> credentials;
    if (!readSystemSettings(settings, &credentials)) {
        vrLog(0, NULL, NULL, "JDirectSnifferSafari: Safari settings are not available");
        return;
    }
    // A user and password from the environment answer that proxy alone, for this run.
    for (const vrplatform::ProxyCredentials& entry : credentials) JEnvironmentProxyCredentials::instance().add(entry);

    struct Entry {
        const char* host;
        const char* port;
        const char* enable;
        vruint32 type;
        const char* name;
    };
    // The HTTP and HTTPS settings both give type eHttp, so when they name the same host and port
    // they are one endpoint to the resolver and share one lookup.
    const Entry entries[] = {
        {vrplatform::kProxyHttpHost, vrplatform::kProxyHttpPort, vrplatform::kProxyHttpEnable, JProxyType::eHttp, "http"},
        {vrplatform::kProxyHttpsHost, vrplatform::kProxyHttpsPort, vrplatform::kProxyHttpsEnable, JProxyType::eHttp,
         "https"},
        {vrplatform::kProxySocksHost, vrplatform::kProxySocksPort, vrplatform::kProxySocksEnable, JProxyType::eSocks,
         "socks"},
    };
    for (const Entry& entry : entries) {
        VrString host;
        vruint16 port = 0;
        bool enabled = false;
        if (!readSystemProxyEntry(settings, entry.host, entry.port, entry.enable, host, port, enabled)) continue;
        ProxyEndpoint endpoint(entry.type, host, port);
        vrLog(0, NULL, NULL, "JDirectSnifferSafari: PROXY(%s): %s", entry.name, endpoint.toString().c_str());
        ProxyPriority priority(100, 1);
        // A proxy that is switched off remains a candidate. The adjustments add up: a disabled
        // SOCKS proxy gets -20 and -5, so -25 in all.
        if (!enabled) priority.adjust(-20);
        if (entry.type == JProxyType::eSocks) priority.adjust(-5);
        if (_resolver != NULL) _resolver->resolveProxy(endpoint, priority, ProxySourceFlags(JProxySource::eSystem, 0));
        if (entry.type == JProxyType::eSocks)
            DetectionStatistics::instance().recordSocksProxy(JProxySource::eSystem);
        else
            DetectionStatistics::instance().recordProxy(JProxySource::eSystem);
    }
}

void JScriptSnifferSafari::handleSniff(jscheduler::IScheduler*) {
    vrLog(0, NULL, NULL, "JScriptSnifferSafari: enter");
    vrplatform::SystemProxySettings settings;
    // Credentials are not asked for, as only the script URL and its switch are read here.
    if (!readSystemSettings(settings, NULL)) {
        vrLog(0, NULL, NULL, "JScriptSnifferSafari: Safari settings are not available");
        return;
    }
    std::string url;
    int32_t enable = 0;
    // Both the URL and the switch must be present; a switch of 0 does not stop the script from
    // being registered, it only lowers its priority below.
    if (!settings.getText(vrplatform::kProxyAutoConfigUrl, url) || url.empty() ||
        !settings.getNumber(vrplatform::kProxyAutoConfigEnable, enable)) {
        vrLog(0, NULL, NULL, "JScriptSnifferSafari: Safari settings have no PAC file URL");
        return;
    }
    ProxyPriority priority(100, 1);
    if (enable == 0) priority.adjust(-20);
    if (_collector != NULL) _collector->registerScript(VrString(url.c_str()), priority, JProxySource::eSystemScript);
}

// Each missing piece, from configuration to node, ends the sniff quietly with nothing reported.
void JRegistrySniffer::handleSniff(jscheduler::IScheduler*) {
    vrLog(0, __PRETTY_FUNCTION__, NULL, "enter");
    if (_config == NULL) return;
    JInetStorageNodes& nodes = _config->getStorageNodes();
    std::shared_ptr<VrClearEntry> product = nodes.openProductNode();
    if (!product) return;
    // The product node is asked first whether the current entry exists; the old location is read
    // only when it does not.
    std::shared_ptr<VrClearEntry> node = product->subEntryExists("ConnectionInfo").getCode() == VrStatus::eYes
                                             ? nodes.openConnectionInfoNode()
                                             : nodes.openOldConnectionInfoNode();
    if (!node) return;
    VrString proxy;
    if (node->getString("Proxy", proxy, "").getCode() == VrError::eNoError && proxy.length() != 0) {
        VrString notes;
        node->getString("ProxyNotes", notes, "");
        // The notes are preferred because they carry source flags with each proxy; the plain list
        // serves when no notes were stored. Notes without a "Proxy" value are not read.
        _parse(notes.length() != 0 ? notes : proxy, JProxyType::eHttp);
    }
    VrString socks;
    if (node->getString("SOCKS", socks, "").getCode() == VrError::eNoError && socks.length() != 0)
        _parse(socks, JProxyType::eSocks);
}

// Stored proxies start at 80, below the 100 of system settings. The flags saved with a proxy are
// passed on beside eStored, so its earlier sources stay known.
void JRegistrySniffer::_parse(const VrString& text, vruint32 type) {
    parseStoredProxies(text.c_str(), type, [this](const StoredProxy& proxy) {
        if (_resolver != NULL)
            _resolver->resolveProxy(proxy.endpoint, ProxyPriority(80, 1),
                                    ProxySourceFlags(JProxySource::eStored, proxy.flags));
    });
}

}  // namespace jinet
}  // namespace sockets
