/*
 * Runs the configured script processors on a proxy-script URL and passes the proxies they find to
 * the resolver. registerScript() looks the URL up in _urls: a known one just takes the report,
 * while a new one gets a JScriptUrlResolver and goes to _process(). That builds a
 * JCombinedScriptProcessor whose listener is the URL's resolver and queues it on the discovery's
 * director. Proxies pass from a processor through the combined one into the resolver's map and
 * wait there until the finish is reported. The map is kept afterwards, so a late report can be
 * answered without running the scripts again.
 */
#include "JScriptCollector.h"

#include <new>

#include "JScriptSource.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

// ---- combined processor ----

VrResult JCombinedScriptProcessor::create(std::shared_ptr<JCombinedScriptProcessor>& out) {
    // Cleared first, so a failed create leaves the caller with a null pointer.
    out.reset();
    std::shared_ptr<jscheduler::JParallelDirector> director;
    VrResult result = jscheduler::JParallelDirector::create(director);
    if (result.isError()) return VR_RESULT_WRAP(result);
    std::shared_ptr<JCombinedScriptProcessor> processor(new (std::nothrow) JCombinedScriptProcessor());
    if (!processor) return VR_RESULT_NEW(VrError::eNoMemory);
    processor->_director = director;
    // The processor owns the director, so the way back is a weak reference; a shared one would
    // keep both alive forever.
    director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>(processor));
    out = processor;
    return VrResult(VrError::eNoError);
}

JCombinedScriptProcessor::~JCombinedScriptProcessor() {
    // The member is emptied before the cancel, so nothing called from it can reach the director
    // through this half-destroyed object.
    std::shared_ptr<jscheduler::JParallelDirector> director;
    director.swap(_director);
    if (director) director->cancel();
}

void JCombinedScriptProcessor::addProcessor(const std::shared_ptr<JScriptProcessorBase>& processor) {
    if (!processor) return;
    // The listener is set before the task is queued, so no early result is lost. The weak
    // reference requires that this object is already held by a shared_ptr.
    processor->setListener(this, weak_from_this());
    _director->addTask(processor);
}

void JCombinedScriptProcessor::start(jscheduler::IScheduler* scheduler) {
    std::shared_ptr<JCombinedScriptProcessor> self = shared_from_this();
    _scheduler = scheduler;
    _notifyStarted();
    // Ends a little before the discovery does, so that what the scripts found so far still
    // reaches the resolver (the discovery's own time-out would cancel this processor first).
    vruint32 remaining = getRemainingTime();
    // A tenth of the time left, at most 1000 ms: with 5000 left the scripts get 4500, with 60000
    // they get 59000.
    vruint32 margin = remaining / 10 < 1000 ? remaining / 10 : 1000;
    _director->start(scheduler, remaining - margin);
}

void JCombinedScriptProcessor::cancel() {
    std::shared_ptr<JCombinedScriptProcessor> self = shared_from_this();
    _director->cancel();
}

void JCombinedScriptProcessor::onScriptProxy(const ProxyEndpoint& endpoint, vrint32 correction) {
    _notifyProxy(endpoint, correction);
}

void JCombinedScriptProcessor::onParallelDone(bool) {
    // Holds the object while the listener runs, as the listener may drop the last other reference.
    std::shared_ptr<JCombinedScriptProcessor> self = shared_from_this();
    _notifyFinished();
    reportFailure();
}

void JCombinedScriptProcessor::onParallelTimedOut() {
    std::shared_ptr<JCombinedScriptProcessor> self = shared_from_this();
    _notifyFinished();
}

// ---- URL resolver ----

void JScriptUrlResolver::onScriptProxy(const ProxyEndpoint& endpoint, vrint32 correction) {
    // Keeps the highest correction per endpoint: 5, then 3, then 8 leaves 8. Without memory the
    // proxy is dropped and the scripts go on.
    auto found = _proxies.find(endpoint);
    if (found == _proxies.end()) {
        try {
            _proxies[endpoint] = correction;
        } catch (const std::bad_alloc&) {
        }
    } else if (correction > found->second) {
        found->second = correction;
    }
}

void JScriptUrlResolver::onScriptFinished() {
    // A second finish would send every proxy to the resolver twice. The state changes before
    // _resolveAll(), so a report arriving from within it is resolved with its own values instead
    // of being merged too late.
    if (_state == eFinished) return;
    _state = eFinished;
    _resolveAll(_priority, _sourceBits);
}

void JScriptUrlResolver::addReport(const ProxyPriority& priority, vruint32 sourceBit) {
    if (_state != eFinished) {
        // With bits 1 stored, a report with bit 4 during processing makes the final resolve use 5;
        // after the finish the same report resolves with 4 alone.
        _sourceBits |= sourceBit;
        _priority.merge(priority);
        return;
    }
    _resolveAll(priority, sourceBit);
}

void JScriptUrlResolver::_resolveAll(const ProxyPriority& priority, vruint32 bits) {
    if (_resolver == NULL) return;
    // The resolver may report at once; the map is not touched meanwhile, but a copy keeps the
    // walk independent of whatever the reports lead to.
    std::map<ProxyEndpoint, vrint32> proxies(_proxies);
    for (const auto& entry : proxies) {
        // A fresh copy for each proxy, so that one proxy's correction does not add to the next
        // one's.
        ProxyPriority corrected(priority);
        corrected.adjust(entry.second);
        _resolver->resolveProxy(entry.first, corrected, ProxySourceFlags(bits, 0));
    }
}

// ---- collector ----

JScriptCollector::~JScriptCollector() {
    std::map<std::string, std::shared_ptr<JScriptUrlResolver>> urls;
    urls.swap(_urls);
}

std::shared_ptr<JScriptUrlResolver> JScriptCollector::findUrl(const VrString& url) const {
    // URLs are compared as plain text, so two spellings of the same address count as two scripts.
    auto found = _urls.find(url.c_str());
    return found == _urls.end() ? std::shared_ptr<JScriptUrlResolver>() : found->second;
}

void JScriptCollector::registerScript(const VrString& url, const ProxyPriority& priority, vruint32 sourceBit) {
    std::string key(url.c_str());
    auto found = _urls.find(key);
    if (found != _urls.end()) {
        std::shared_ptr<JScriptUrlResolver> known = found->second;
        known->addReport(priority, sourceBit);
        return;
    }
    std::shared_ptr<JScriptUrlResolver> urlResolver;
    try {
        urlResolver = std::make_shared<JScriptUrlResolver>(url, priority, sourceBit, _resolver);
        // Entered before processing starts, so a repeated report finds this entry and does not
        // start a second run.
        _urls[key] = urlResolver;
    } catch (const std::bad_alloc&) {
        vrLog(2, NULL, NULL, "No memory to resolve proxy script %s", scriptUrlForLog(url).c_str());
        return;
    }
    _process(urlResolver);
}

void JScriptCollector::_process(const std::shared_ptr<JScriptUrlResolver>& urlResolver) {
    std::shared_ptr<JCombinedScriptProcessor> combined;
    VrResult result = JCombinedScriptProcessor::create(combined);
    if (result.isError()) {
        vrLogResultText(2, NULL, result, "Failed to create combined script processor");
        return;
    }
    combined->setScriptUrl(urlResolver->getUrl());
    combined->setTargetUrl(_targetUrl);
    // The combined processor gets no ownership of the resolver; the entry in _urls keeps it alive.
    combined->setListener(urlResolver.get(), urlResolver);
    if (_creators != NULL) {
        for (const IScriptProcessorCreatorPtr& creator : *_creators) {
            if (!creator) continue;
            std::shared_ptr<JScriptProcessorBase> processor = creator->createProcessor();
            // A creator that gives nothing is skipped; the others still run.
            if (!processor) {
                vrLog(2, NULL, NULL, "Script processor not created for %s",
                      scriptUrlForLog(urlResolver->getUrl()).c_str());
                continue;
            }
            processor->setScriptUrl(urlResolver->getUrl());
            processor->setTargetUrl(_targetUrl);
            combined->addProcessor(processor);
        }
    }
    // Set before queueing: if the task finished inside the call, setting it afterwards would
    // overwrite eFinished.
    urlResolver->setState(JScriptUrlResolver::eProcessing);
    if (_director) _director->addTaskFront(combined);
}

}  // namespace jinet
}  // namespace sockets
