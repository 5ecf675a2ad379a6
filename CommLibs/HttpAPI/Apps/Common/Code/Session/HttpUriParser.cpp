/*
 * Splits absolute http and https URLs into scheme, host text, server and request target, either
 * directly or through a queue on a scheduler. The queued path starts in
 * HttpUriParseManager::parse, which stores the parser as pending and posts a kick-off task;
 * kickoff then moves it to the active list and runs it. The parser keeps the outcome in its own
 * fields and queues a report task, which calls the listener and then has the manager drop the
 * parser. The manager's lists keep a parser alive between these steps, since the report tasks hold
 * only weak references.
 */
#include "HttpUriParser.h"

#include <new>

#include "JDnsUtil.h"
#include "JHttpUrl.h"
#include "JSchedulerInterface.h"

namespace comm {
namespace http {

// Outputs are filled as the checks pass. A malformed text or unknown protocol leaves them all
// unchanged, but "Missing hostname" comes after scheme has been written, so callers should use the
// outputs only on success.
VrResult parseAbsoluteUri(const VrString& uri, VrString& scheme, VrString& hostAndPort,
                          HttpServerAddressLists& servers, VrString& pathAndFragment) {
    // The URL parser takes a text without a scheme as "http"; an absolute URI names its own.
    if (uri.find("://", 0) == VrString::npos) return VrResult(VrError::eBadFormat, "Failed to parse absolute URI");
    sockets::jhttp::JHttpUrlParser url(uri);
    if (!url.isValid()) return VrResult(VrError::eBadFormat, "Failed to parse absolute URI");
    if (url.getScheme() != "http" && url.getScheme() != "https")
        return VrResult(VrError::eBadFormat, "Unknown protocol");
    scheme = url.getScheme();
    if (url.getHost().isEmpty() == VrStatus::eYes) return VrResult(VrError::eBadFormat, "Missing hostname");
    hostAndPort = url.getHostAndPort();
    // The caller may pass an object filled by an earlier parse. Without clearing, the new server
    // and port would be appended behind the old ones instead of being the single entry.
    servers.thirdTexts.clear();
    servers.hostNames.clear();
    servers.ipv4Texts.clear();
    servers.ports.clear();
    if (sockets::jscheduler::JDnsUtil::isIpv4Address(url.getHost()).getCode() == VrStatus::eYes)
        servers.addServer(url.getHost(), VrString(), VrString());
    else
        servers.addServer(VrString(), url.getHost(), VrString());
    // addServer takes no port, so it is added separately; one server and one port keep the lists
    // in step.
    servers.ports.push_back(url.getPort());
    pathAndFragment = url.getPathAndFragment();
    return VrResult(VrError::eNoError);
}

// Delivers a successful parse. run fills the parser's fields before it queues this task, so they
// are read here without a lock. If the parser has already been let go, the task ends quietly and
// the listener hears nothing.
class HttpUriParser::ReportSuccessTask : public VrTask {
public:
    explicit ReportSuccessTask(const std::weak_ptr<HttpUriParser>& parser)
        : VrTask("UriParseSuccessTask", 0), _parser(parser) {}
    VrResult execute(VrThread*) override {
        HttpUriParserPtr parser = _parser.lock();
        if (!parser) return VrResult(VrError::eNoError);
        if (parser->_listener)
            parser->_listener->onUriParsed(parser->_scheme, parser->_hostAndPort, parser->_servers,
                                           parser->_pathAndFragment);
        // Comes after the callback, so the parser counts as active until the listener has
        // returned. The local pointer keeps it alive through the call.
        parser->finish();
        return VrResult(VrError::eNoError);
    }

private:
    std::weak_ptr<HttpUriParser> _parser;
};

class HttpUriParser::ReportErrorTask : public VrTask {
public:
    explicit ReportErrorTask(const std::weak_ptr<HttpUriParser>& parser)
        : VrTask("UriParseErrorTask", 0), _parser(parser) {}
    VrResult execute(VrThread*) override {
        HttpUriParserPtr parser = _parser.lock();
        if (!parser) return VrResult(VrError::eNoError);
        if (parser->_listener) parser->_listener->onUriParseFailed(parser->_result);
        parser->finish();
        return VrResult(VrError::eNoError);
    }

private:
    std::weak_ptr<HttpUriParser> _parser;
};

HttpUriParser::HttpUriParser(const VrString& uri, const IHttpUriParseListenerPtr& listener)
    : _uri(uri), _listener(listener), _scheduler(NULL) {}

// The parser must be owned by a shared_ptr, as shared_from_this is used for the report. _scheduler
// is set first because reportFailure needs it as well.
void HttpUriParser::run(sockets::jscheduler::IScheduler* scheduler) {
    _scheduler = scheduler;
    VrResult parsed = parseAbsoluteUri(_uri, _scheme, _hostAndPort, _servers, _pathAndFragment);
    if (parsed.isError()) {
        reportFailure(parsed);
        return;
    }
    std::shared_ptr<VrTask> task;
    try {
        task = std::make_shared<ReportSuccessTask>(shared_from_this());
    } catch (const std::bad_alloc&) {
        reportFailure(VrResult(VrError::eNoMemory, "Allocation failure", __FILE__, __LINE__, NULL));
        return;
    }
    _scheduler->runDetachedTask(task);
}

void HttpUriParser::reportFailure(const VrResult& failure) {
    _result = failure;
    std::shared_ptr<VrTask> task;
    try {
        task = std::make_shared<ReportErrorTask>(shared_from_this());
    } catch (const std::bad_alloc&) {
        // Nothing left to tell the listener with; the manager lets the parser go.
        finish();
        return;
    }
    _scheduler->runDetachedTask(task);
}

// The manager is held weakly because its lists own the parser; a strong pointer back would keep
// both alive for as long as the parser is listed.
void HttpUriParser::finish() {
    if (HttpUriParseManagerPtr manager = _manager.lock()) manager->remove(this);
}

// Holds the manager strongly, so it outlives the wait between posting and execution.
class HttpUriParseManager::KickoffParseTask : public sockets::jscheduler::ISchedulerTask {
public:
    explicit KickoffParseTask(const HttpUriParseManagerPtr& manager) : _manager(manager) {}
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override { _manager->kickoff(scheduler); }

private:
    HttpUriParseManagerPtr _manager;
};

HttpUriParseManager::HttpUriParseManager(vrint32 schedulerId) : _schedulerId(schedulerId), _mutex("Thread Mutex") {}

// Each call posts its own kick-off, but one kick-off drains the whole queue: if three parsers are
// added before the first task runs, that task handles all three and the other two find nothing.
void HttpUriParseManager::parse(const HttpUriParserPtr& parser) {
    if (!parser) return;
    VrScopedLock lock(_mutex);
    parser->_manager = shared_from_this();
    _pending.push_back(parser);
    sockets::jscheduler::ISchedulerTaskPtr task;
    try {
        task = std::make_shared<KickoffParseTask>(shared_from_this());
    } catch (const std::bad_alloc&) {
        // The parser stays in _pending without a task of its own; a kick-off posted by a later
        // parse would pick it up with the rest.
        return;
    }
    sockets::jscheduler::JSchedulerInterface::postTask(_schedulerId, task, false);
}

void HttpUriParseManager::remove(HttpUriParser* parser) {
    // The reference is dropped outside the lock: it may be the parser's last.
    HttpUriParserPtr dropped;
    // Declared after dropped, so it is destroyed first: the mutex is free again by the time the
    // parser reference goes. A parser found in neither list is ignored.
    VrScopedLock lock(_mutex);
    for (std::list<HttpUriParserPtr>::iterator it = _pending.begin(); it != _pending.end(); ++it) {
        if (it->get() == parser) {
            dropped = *it;
            _pending.erase(it);
            return;
        }
    }
    for (std::list<HttpUriParserPtr>::iterator it = _active.begin(); it != _active.end(); ++it) {
        if (it->get() == parser) {
            dropped = *it;
            _active.erase(it);
            return;
        }
    }
}

// Moves each parser to _active before unlocking, so it is in one of the lists throughout. The lock
// is released around run because a failed report allocation leads through finish to remove, which
// takes the same mutex.
void HttpUriParseManager::kickoff(sockets::jscheduler::IScheduler* scheduler) {
    VrScopedLock lock(_mutex);
    while (!_pending.empty()) {
        HttpUriParserPtr parser = _pending.front();
        _pending.pop_front();
        _active.push_back(parser);
        lock.unlock();
        parser->run(scheduler);
        // The report may already have been delivered on another thread, making this the last
        // reference; releasing it before relocking keeps the parser's destruction outside the
        // lock.
        parser.reset();
        lock.lock();
    }
}

size_t HttpUriParseManager::getPendingCount() {
    VrScopedLock lock(_mutex);
    return _pending.size();
}

size_t HttpUriParseManager::getActiveCount() {
    VrScopedLock lock(_mutex);
    return _active.size();
}

}  // namespace http
}  // namespace comm
