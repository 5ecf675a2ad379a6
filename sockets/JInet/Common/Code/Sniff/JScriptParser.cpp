/*
 * Fetches a proxy script and picks proxies out of its text by keyword, without running it. start
 * reads a local file at once or starts a download, whose answer arrives in onDataResponse; both
 * hand the text to _processText, which chooses the INS or the PAC rules. Findings go through
 * onProxy to the listener while the scan is still running. An INS file may name another script,
 * which is fetched from a posted task and goes the same way. _finish and cancel end the
 * processing, and _finished lets only the first of them tell the listener.
 */
#include "JScriptParser.h"

#include <cctype>
#include <cstring>
#include <new>

#include "JHttp11Policy.h"
#include "JHttpUrl.h"
#include "JInetConfig.h"
#include "JScriptSource.h"
#include "JSocketCreator.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

// Line breaks are left out on purpose: skipping blanks after a key must not run on into the next
// line and take its text as the value.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsValue(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct InsProxyKey {
    const char* name;
    vruint32 type;
    vrint32 correction;
};

// The names are completed to keys such as "http_proxy_server". A SOCKS entry is reported with
// correction -5, so it ranks below the other two from the same file.
const InsProxyKey kInsKeys[] = {{"http", 1, 0}, {"secure", 1, 0}, {"socks", 2, -5}};

}  // namespace

// ---- text rules ----

bool JScriptTextScanner::isInsText(const std::string& lower) {
    return lower.find("[url]") != std::string::npos || lower.find("[proxy]") != std::string::npos;
}

bool JScriptTextScanner::readInsValue(const std::string& text, const std::string& lower, const char* key,
                                      std::string& out) {
    out.clear();
    size_t found = lower.find(key);
    if (found == std::string::npos) return false;
    size_t pos = found + strlen(key);
    if (pos >= text.size()) return false;
    if (!isBlank(text[pos]) && text[pos] != '=') return false;
    while (pos < text.size() && (isBlank(text[pos]) || text[pos] == '=')) ++pos;
    if (pos >= text.size()) return false;
    size_t end = pos;
    while (end < text.size() && !endsValue(text[end])) ++end;
    out = text.substr(pos, end - pos);
    return !out.empty();
}

void JScriptTextScanner::scanIns(const std::string& text, const std::string& lower, std::string& redirectUrl) {
    for (const InsProxyKey& entry : kInsKeys) {
        char key[33];
        snprintf(key, sizeof(key), "%s_proxy_server", entry.name);
        std::string value;
        if (!readInsValue(text, lower, key, value)) continue;
        jhttp::JProxyUrlParser parsed(VrString(value.c_str()));
        if (!parsed.isValid()) continue;
        onProxy(true, entry.name, ProxyEndpoint(entry.type, parsed.getHost(), parsed.getPort()), entry.correction);
    }
    // readInsValue clears its output first, so redirectUrl ends up empty when both keys fail.
    if (!readInsValue(text, lower, "autoconfigjsurl", redirectUrl)) readInsValue(text, lower, "autoconfigurl", redirectUrl);
}

// Two passes over the whole text: the "proxy" findings are all reported before the first "socks"
// one, whatever their order in the script.
void JScriptTextScanner::scanPac(const std::string& text, const std::string& lower) {
    scanWord(text, lower, "proxy", 1, -20);
    scanWord(text, lower, "socks", 2, -25);
}

// In "PROXY a:8080; DIRECT" the word is found at 0, the blank is skipped to 6 and the ";" at 12
// ends the value, so "a:8080" is parsed and the search resumes at 12. A value the parser rejects
// is passed over and the scan goes on.
void JScriptTextScanner::scanWord(const std::string& text, const std::string& lower, const char* word, vruint32 type,
                                  vrint32 correction) {
    const size_t wordLength = strlen(word);
    size_t pos = 0;
    for (;;) {
        size_t found = lower.find(word, pos);
        if (found == std::string::npos) return;
        // Moved past the word before any test, so that a rejected match is not found again and the
        // loop always advances.
        pos = found + wordLength;
        // "FindProxyForURL": a word that runs on is no keyword.
        if (pos >= text.size() || !isspace(static_cast<unsigned char>(text[pos]))) continue;
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        if (pos >= text.size()) return;
        size_t end = pos;
        // A quote ends it too: "PROXY host:port" as a script's whole answer is the commonest form,
        // and no host or port holds one.
        while (end < text.size() && text[end] != ';' && text[end] != '"' && text[end] != '\'' &&
               !endsValue(text[end]))
            ++end;
        jhttp::JProxyUrlParser parsed(VrString(text.substr(pos, end - pos).c_str()));
        if (parsed.isValid()) onProxy(false, word, ProxyEndpoint(type, parsed.getHost(), parsed.getPort()), correction);
        if (end >= text.size()) return;
        pos = end;
    }
}

// ---- the parser ----

class JScriptParser::JInsRedirectTask : public jscheduler::ISchedulerTask {
public:
    explicit JInsRedirectTask(const std::weak_ptr<JScriptParser>& parser) : _parser(parser) {}
    void executeTask(jscheduler::IScheduler*) override {
        std::shared_ptr<JScriptParser> parser = _parser.lock();
        if (parser) parser->_startDownload();
    }

private:
    // Weak, so a queued task does not keep the parser alive and does nothing once it is gone.
    std::weak_ptr<JScriptParser> _parser;
};

JScriptParser::JScriptParser(const std::shared_ptr<jscheduler::JSocketConnectManager>& manager,
                             const std::shared_ptr<JHttpDataRedirectCoordinator>& coordinator)
    : _connectManager(manager), _dataCoordinator(coordinator), _insRedirectCount(0), _scheduler(NULL),
      _pacScanEnabled(true), _result(VrError::eNoError), _finished(false) {}

JScriptParser::~JScriptParser() {
    // Both listeners are cleared before anything is cancelled, so the coordinator cannot call back
    // into a parser that is being destroyed.
    _dataCoordinator->setListener(NULL);
    _dataCoordinator->setRedirectListener(NULL);
    // An ended processing left nothing on the scheduler, which may be gone by now.
    if (_scheduler != NULL && !_finished) {
        if (_redirectTask) _scheduler->cancelTask(_redirectTask);
        _dataCoordinator->cancel();
        _connectManager->cancel();
    }
}

VrResult JScriptParser::create(std::shared_ptr<JScriptParser>& out) { return createDownloadingProcessor(out); }

void JScriptParser::setConfig(JInetConfig* config) {
    _dataCoordinator->setConfig(config);
    // Without a configuration the connect manager keeps the socket creator it has.
    if (config != NULL) _connectManager->setSocketCreator(config->createTcpSocketCreator(false));
}

void JScriptParser::start(jscheduler::IScheduler* scheduler) {
    // Listener callbacks may drop the last outside reference; this one keeps the members valid
    // until the method returns. The parser must therefore be owned by a shared pointer.
    std::shared_ptr<JScriptParser> keep = shared_from_this();
    vrLog(1, NULL, NULL, "JScriptParser: enter, scriptUrl=%s", scriptUrlForLog(_scriptUrl).c_str());
    _scheduler = scheduler;
    _insRedirectCount = 0;
    _finished = false;
    _notifyStarted();

    std::string path;
    if (isFileScriptUrl(_scriptUrl, path)) {
        if (path.empty()) {
            vrLog(1, NULL, NULL, "Invalid URL for proxy script: %s", scriptUrlForLog(_scriptUrl).c_str());
            _result = VrResult(VrError::eBadParameter, "Invalid URL");
            _finish();
            return;
        }
        std::string text;
        _result = readLocalScript(path, text);
        if (_result.isError()) {
            vrLogResultText(0, NULL, _result, "JScriptParser: download failed");
            _finish();
            return;
        }
        // A local script is handled within this call: its proxies, and the finish unless an INS
        // redirect follows, reach the listener before start returns.
        if (!_processText(text)) _finish();
        return;
    }
    if (!_prepareRequest(_scriptUrl)) {
        _result = VrResult(VrError::eBadParameter, "Invalid URL");
        _finish();
        return;
    }
    _startDownload();
}

// Sets up the coordinator for one URL, and must succeed before _startDownload. The policy is made
// anew because it carries the host and port of this URL. _currentUrl changes only on success and
// is the base for a relative INS redirect.
bool JScriptParser::_prepareRequest(const VrString& url) {
    jhttp::JHttpUrlParser parsed(url);
    if (!parsed.isValid()) {
        vrLog(1, NULL, NULL, "Invalid URL for proxy script: %s", scriptUrlForLog(url).c_str());
        return false;
    }
    std::shared_ptr<jhttp::IHttpPolicy> policy(new (std::nothrow)
                                                   jhttp::JHttp11BasicPolicy(parsed.getHostAndPort().c_str()));
    if (!policy) return false;
    _currentUrl = url;
    _dataCoordinator->setPolicy(policy);
    _dataCoordinator->setUrl(url.c_str());
    return true;
}

void JScriptParser::_startDownload() {
    // The listener may cancel during the scan, after which an INS redirect can still post its
    // task; that task ends here.
    if (_finished) return;
    // Sockets of the previous download are let go before the next one starts, as a redirect may
    // lead to another host. The remaining time is asked for again at each start.
    _dataCoordinator->releaseSocket();
    _connectManager->releaseSocket();
    _dataCoordinator->start(_scheduler, getRemainingTime());
}

// Unlike _finish, this does not call reportFailure. After an ended processing it still cancels the
// download and the connection but does not notify the listener again.
void JScriptParser::cancel() {
    std::shared_ptr<JScriptParser> keep = shared_from_this();
    if (_scheduler != NULL) {
        if (_redirectTask) _scheduler->cancelTask(_redirectTask);
        _dataCoordinator->cancel();
        _connectManager->cancel();
    }
    if (_finished) return;
    _finished = true;
    _notifyFinished();
}

void JScriptParser::_finish() {
    if (_finished) return;
    // Set before the callbacks, so a listener that calls cancel from onScriptFinished does not
    // cause a second notification.
    _finished = true;
    if (_scheduler != NULL) _connectManager->cancel();
    _notifyFinished();
    // Called after a script that was read well, too; getResult tells the outcomes apart.
    reportFailure();
}

void JScriptParser::onDataResponse(const jhttp::JHttpResponse&, VrMemBlock& body) {
    std::shared_ptr<JScriptParser> keep = shared_from_this();
    if (_finished) return;
    vrLog(1, NULL, NULL, "JScriptParser: download success");
    // Set before the text is looked at: a script in which no proxy is found still counts as a
    // success.
    _result = VrResult(VrError::eNoError);
    std::string text(reinterpret_cast<const char*>(body.getData()), body.getSize());
    if (!_processText(text)) _finish();
}

bool JScriptParser::_processText(const std::string& text) {
    std::string lower(text);
    // Lowering byte by byte keeps the length, so offsets found in lower hold in text. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The INS test comes first: a text with a marker is not scanned as PAC, even when it yields
    // nothing. Switching the PAC scan off does not affect this branch.
    if (isInsText(lower)) {
        std::string redirect;
        scanIns(text, lower, redirect);
        if (redirect.empty()) return false;
        vrLog(1, NULL, NULL, "JScriptParser: INS redirect: %s", scriptUrlForLog(redirect.c_str()).c_str());
        return _startInsRedirect(redirect);
    }
    if (_pacScanEnabled) scanPac(text, lower);
    return false;
}

bool JScriptParser::_startInsRedirect(const std::string& url) {
    // start sets the count to 0, so redirects are accepted at counts 0 to 3 and the fifth is
    // refused. This also ends files that name each other in a circle. A refusal leaves _result as
    // the last read set it.
    if (_insRedirectCount >= kMaxInsRedirects) {
        vrLog(2, NULL, NULL, "JScriptParser: INS redirect limit reached");
        return false;
    }
    vrLog(1, NULL, NULL, "JScriptParser: INS redirect, url=%s", scriptUrlForLog(url.c_str()).c_str());
    ++_insRedirectCount;
    // A script's own text names the next one: HTTP only, a local file is never read for it.
    VrString next = _currentUrl.length() != 0 ? resolveRedirectLocation(_currentUrl, url.c_str()) : VrString();
    // After a local script there may be no base URL, and resolving may give nothing; the address
    // is then taken as written.
    if (next.length() == 0) next = url.c_str();
    std::string path;
    if (isFileScriptUrl(next, path)) {
        vrLog(1, NULL, NULL, "Invalid URL for proxy script: %s", scriptUrlForLog(next).c_str());
        return false;
    }
    if (!_prepareRequest(next)) return false;
    // One task object serves all the redirects of this parser; it holds no URL, since
    // _prepareRequest has already given that to the coordinator.
    if (!_redirectTask) {
        _redirectTask.reset(new (std::nothrow) JInsRedirectTask(shared_from_this()));
        if (!_redirectTask) return false;
    }
    // The download that just ended is still unwinding: the next one starts from a task.
    _scheduler->postTask(_redirectTask);
    return true;
}

void JScriptParser::onDataFailed(const VrResult& result, const jhttp::JHttpResponse&) {
    std::shared_ptr<JScriptParser> keep = shared_from_this();
    if (_finished) return;
    _result = result;
    vrLogResultText(0, NULL, result, "JScriptParser: download failed");
    _finish();
}

void JScriptParser::onDataTimedOut() {
    std::shared_ptr<JScriptParser> keep = shared_from_this();
    if (_finished) return;
    _result = VrResult(VrError::eTimeout, "Download timed out");
    vrLog(1, NULL, NULL, "JScriptParser: download timeout");
    _finish();
}

// Only logs: the coordinator follows HTTP redirects itself, and they do not count towards
// kMaxInsRedirects.
void JScriptParser::onRedirect(const VrString& location, vruint32 status) {
    vrLog(1, NULL, NULL, "JScriptParser: HTTP redirect, code=%d, url=%s", static_cast<int>(status),
          scriptUrlForLog(location).c_str());
}

void JScriptParser::onRedirectLimit() { vrLog(2, NULL, NULL, "JScriptParser: HTTP redirect limit reached"); }

// Called by the scanner from inside its loops, so the listener hears of each proxy before the rest
// of the text is read.
void JScriptParser::onProxy(bool ins, const char* word, const ProxyEndpoint& endpoint, vrint32 correction) {
    vrLog(1, NULL, NULL, ins ? "JScriptParser: INS PROXY(%s): %s" : "JScriptParser: PAC PROXY(%s): %s", word,
          endpoint.toString().c_str());
    _notifyProxy(endpoint, correction);
}

}  // namespace jinet
}  // namespace sockets
