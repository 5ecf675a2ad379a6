#pragma once
// Reads a proxy script without running it: downloads it (HTTP only, redirects followed; a
// "file://" script is read directly) and finds proxies in its text. An INS file (markers "[url]"
// or "[proxy]") gives its "*_proxy_server" values and its auto-configuration URL is followed (at
// most 4 times); any other text is a PAC script, scanned for "proxy" and "socks" followed by a
// host and port. Scheduler thread only.
#include <memory>
#include <string>

#include "IProxySnifferCreator.h"
#include "JHttpRedirectCoordinator.h"
#include "JScriptProcessorBase.h"
#include "JScriptSource.h"
#include "JSocketConnectManager.h"

namespace sockets {
namespace jinet {

class JInetConfig;

// The text rules, apart from any download, for the parser and its fuzz target.
class JScriptTextScanner {
public:
    virtual ~JScriptTextScanner() {}
    // ins: found in an INS file, else by the PAC scan.
    virtual void onProxy(bool ins, const char* word, const ProxyEndpoint& endpoint, vrint32 correction) = 0;

    static bool isInsText(const std::string& lower);
    // The INS proxies; the redirect URL ("autoconfigjsurl", else "autoconfigurl"), empty if none.
    void scanIns(const std::string& text, const std::string& lower, std::string& redirectUrl);
    void scanPac(const std::string& text, const std::string& lower);

    // The value of an INS key; false when the key is missing or not followed by blank, tab or "=".
    static bool readInsValue(const std::string& text, const std::string& lower, const char* key, std::string& out);

private:
    void scanWord(const std::string& text, const std::string& lower, const char* word, vruint32 type,
                  vrint32 correction);
};

class JScriptParser : public JScriptProcessorBase,
                      public jhttp::IHttpDataListener,
                      public IHttpRedirectListener,
                      private JScriptTextScanner,
                      public std::enable_shared_from_this<JScriptParser> {
public:
    static const vrint32 kMaxInsRedirects = 4;

    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JScriptParser>& out);
    ~JScriptParser() override;

    // Gives the configuration to the download and its TCP socket creator to the connect manager.
    void setConfig(JInetConfig* config);
    void setPacScanEnabled(bool enabled) { _pacScanEnabled = enabled; }
    bool isPacScanEnabled() const { return _pacScanEnabled; }

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    // IHttpDataListener
    void onDataResponse(const jhttp::JHttpResponse& response, VrMemBlock& body) override;
    void onDataFailed(const VrResult& result, const jhttp::JHttpResponse& response) override;
    void onDataTimedOut() override;
    // IHttpRedirectListener
    void onRedirect(const VrString& location, vruint32 status) override;
    void onRedirectLimit() override;

    // The outcome of the download that ended the processing (2000 when a text was read).
    const VrResult& getResult() const { return _result; }

private:
    class JInsRedirectTask;

    template <class Processor>
    friend VrResult createDownloadingProcessor(std::shared_ptr<Processor>& out);
    JScriptParser(const std::shared_ptr<jscheduler::JSocketConnectManager>& manager,
                  const std::shared_ptr<JHttpDataRedirectCoordinator>& coordinator);

    void onProxy(bool ins, const char* word, const ProxyEndpoint& endpoint, vrint32 correction) override;
    // False when the URL cannot be fetched.
    bool _prepareRequest(const VrString& url);
    void _startDownload();
    // Reads the text; true when an INS redirect continues the download.
    bool _processText(const std::string& text);
    bool _startInsRedirect(const std::string& url);
    void _finish();

    std::shared_ptr<jscheduler::JSocketConnectManager> _connectManager;
    std::shared_ptr<JHttpDataRedirectCoordinator> _dataCoordinator;
    vrint32 _insRedirectCount;
    jscheduler::IScheduler* _scheduler;
    bool _pacScanEnabled;
    VrString _currentUrl;
    std::shared_ptr<JInsRedirectTask> _redirectTask;
    VrResult _result;
    bool _finished;
};

}  // namespace jinet
}  // namespace sockets
