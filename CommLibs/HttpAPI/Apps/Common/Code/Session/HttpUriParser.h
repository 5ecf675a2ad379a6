#pragma once
// Absolute URLs taken apart for a request: the scheme, the host text of the request line, the
// one server to connect to and the request target. Parsed synchronously, or queued on a
// session's scheduler with the outcome delivered once on its "Notify" thread.
#include <list>
#include <memory>
#include "HttpServerAddressLists.h"
#include "IHttpUriParseListener.h"
#include "IScheduler.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrTask.h"

namespace comm {
namespace http {

// 2000, or 2017 "Failed to parse absolute URI" (no scheme, or not a URL), "Unknown protocol"
// (neither "http" nor "https") or "Missing hostname". servers holds one server: the host as
// IPv4 literal or as host name, and the port.
VrResult parseAbsoluteUri(const VrString& uri, VrString& scheme, VrString& hostAndPort,
                          HttpServerAddressLists& servers, VrString& pathAndFragment);

class HttpUriParseManager;

class HttpUriParser : public std::enable_shared_from_this<HttpUriParser> {
public:
    HttpUriParser(const VrString& uri, const IHttpUriParseListenerPtr& listener);

    // Scheduler thread: parses and queues the report on the scheduler's "Notify" pool.
    void run(sockets::jscheduler::IScheduler* scheduler);

private:
    friend class HttpUriParseManager;
    class ReportSuccessTask;
    class ReportErrorTask;

    void reportFailure(const VrResult& failure);
    void finish();

    VrString _uri;
    IHttpUriParseListenerPtr _listener;
    std::weak_ptr<HttpUriParseManager> _manager;
    sockets::jscheduler::IScheduler* _scheduler;
    VrString _scheme;
    VrString _hostAndPort;
    HttpServerAddressLists _servers;
    VrString _pathAndFragment;
    VrResult _result;
};

typedef std::shared_ptr<HttpUriParser> HttpUriParserPtr;

class HttpUriParseManager : public std::enable_shared_from_this<HttpUriParseManager> {
public:
    explicit HttpUriParseManager(vrint32 schedulerId);

    // Any thread. The manager keeps the parser until its report has been delivered; a parser
    // whose kick-off cannot be posted stays pending and its listener is never called.
    void parse(const HttpUriParserPtr& parser);
    // Any thread: drops the manager's reference.
    void remove(HttpUriParser* parser);

    size_t getPendingCount();
    size_t getActiveCount();

private:
    class KickoffParseTask;
    void kickoff(sockets::jscheduler::IScheduler* scheduler);

    vrint32 _schedulerId;
    VrMutex _mutex;
    std::list<HttpUriParserPtr> _pending;
    std::list<HttpUriParserPtr> _active;
};

typedef std::shared_ptr<HttpUriParseManager> HttpUriParseManagerPtr;

}  // namespace http
}  // namespace comm
