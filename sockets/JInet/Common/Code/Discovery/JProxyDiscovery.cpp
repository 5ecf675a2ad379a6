/*
 * Collects the proxies that a discovery run finds and drives that run. The coordinator wires one
 * director into the resolver and the script collector, then turns each sniffer creator into a
 * director task. What the tasks find reaches the proxy collector through the resolver, and the
 * collector merges it by address, tells its listener and can write the result to the store. The
 * end of the run, by completion or timeout, reaches the coordinator's listener at most once,
 * because the finished flag is never cleared.
 */
#include "JProxyDiscovery.h"

#include <new>

#include "JProxySniffers.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

// ---- collector ----

void JProxyCollector::_notify(const ProxyAddress& address, const std::pair<ProxyPriority, ProxySourceFlags>& entry) {
    if (_listener != NULL) _listener->proxyRegistered(address, entry.first, entry.second);
}

// An equal address is looked up first, then one that merely matches. The listener is told in both
// cases, with the merged priority and flags rather than those just reported.
void JProxyCollector::registerProxy(const ProxyAddress& address, const ProxyPriority& priority,
                                    const ProxySourceFlags& flags) {
    auto exact = _proxies.find(address);
    if (exact != _proxies.end()) {
        exact->second.first.merge(priority);
        exact->second.second |= flags;
        std::pair<ProxyPriority, ProxySourceFlags> merged = exact->second;
        _notify(address, merged);
        return;
    }
    // A match is looser than key equality, so the map's lookup cannot find it and the entries are
    // walked; the first match takes the report.
    for (auto it = _proxies.begin(); it != _proxies.end(); ++it) {
        if (!it->first.matches(address)) continue;
        // Map keys cannot change in place. The merged key and values are therefore copied out
        // before erase destroys the entry, then inserted anew.
        ProxyAddress key(it->first);
        key.merge(address);
        std::pair<ProxyPriority, ProxySourceFlags> merged(it->second.first.merged(priority), it->second.second | flags);
        _proxies.erase(it);
        try {
            _proxies[key] = merged;
        } catch (const std::bad_alloc&) {
        }
        _notify(key, merged);
        return;
    }
    std::pair<ProxyPriority, ProxySourceFlags> added(priority, flags);
    try {
        _proxies[address] = added;
    } catch (const std::bad_alloc&) {
        // Without memory a new proxy is dropped and the listener hears nothing of it.
        return;
    }
    _notify(address, added);
}

// Lists follow the map's order. An HTTP entry with text T and flags 4 adds "T" to proxy and "T,4"
// to notes; an entry of another type adds its text to socks alone, without flags.
void JProxyCollector::formatProxies(VrString& proxy, VrString& notes, VrString& socks) const {
    std::string httpList, notesList, socksList;
    for (const auto& entry : _proxies) {
        std::string text(entry.first.toString().c_str());
        if (entry.first.type == JProxyType::eHttp) {
            if (!httpList.empty()) httpList += ";";
            if (!notesList.empty()) notesList += ";";
            httpList += text;
            notesList += text + "," + std::to_string(entry.second.second.toUInt32());
        } else {
            if (!socksList.empty()) socksList += ";";
            socksList += text;
        }
    }
    proxy = httpList.c_str();
    notes = notesList.c_str();
    socks = socksList.c_str();
}

// JRegistrySniffer reads these values back in a later run.
void JProxyCollector::storeProxies() {
    VrString proxy, notes, socks;
    formatProxies(proxy, notes, socks);
    if (_config == NULL) return;
    std::shared_ptr<VrClearEntry> node = _config->getStorageNodes().openConnectionInfoNode();
    if (!node) return;
    // A kind with nothing found keeps what an earlier run stored.
    if (proxy.length() != 0) node->setString("Proxy", proxy.c_str());
    if (notes.length() != 0) node->setString("ProxyNotes", notes.c_str());
    if (socks.length() != 0) node->setString("SOCKS", socks.c_str());
}

// ---- coordinator ----

VrResult JProxyDiscoveryCoordinator::create(std::shared_ptr<JProxyDiscoveryCoordinator>& out) {
    // Cleared first, so a caller sees null after any failure.
    out.reset();
    std::shared_ptr<jscheduler::JParallelDirector> director;
    VrResult result = jscheduler::JParallelDirector::create(director);
    if (result.isError()) return VR_RESULT_WRAP(result);
    std::shared_ptr<JProxyDiscoveryCoordinator> coordinator(new (std::nothrow) JProxyDiscoveryCoordinator());
    if (!coordinator) return VR_RESULT_NEW(VrError::eNoMemory);
    coordinator->_director = director;
    coordinator->_scriptCollector.setDirector(director);
    coordinator->_scriptCollector.setProxyResolver(&coordinator->_resolver);
    coordinator->_resolver.setDirector(director);
    // The coordinator owns the director, so the director gets only a weak reference back; a strong
    // one would keep both alive forever.
    director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>(coordinator));
    out = coordinator;
    return VrResult(VrError::eNoError);
}

JProxyDiscoveryCoordinator::~JProxyDiscoveryCoordinator() {
    // Tasks still running point into this coordinator's resolver and script collector.
    if (_director) {
        _director->cancel();
        _director->clearTasks();
    }
}

VrString JProxyDiscoveryCoordinator::getSnifferSummary() const {
    std::string summary;
    if (_creators != NULL) {
        for (const IProxySnifferCreatorPtr& creator : *_creators) {
            if (!creator) continue;
            if (!summary.empty()) summary += ";";
            summary += creator->getName();
        }
    }
    return VrString(summary.empty() ? "(none)" : summary.c_str());
}

void JProxyDiscoveryCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    // Keeps the coordinator alive to the end of this call, even if the listener drops its
    // reference from within discoveryFinished.
    std::shared_ptr<JProxyDiscoveryCoordinator> self = shared_from_this();
    _director->clearTasks();
    if (_creators != NULL) {
        for (const IProxySnifferCreatorPtr& creator : *_creators) {
            if (!creator) continue;
            std::shared_ptr<JProxySnifferBase> sniffer = creator->createSniffer(&_resolver, &_scriptCollector);
            // One sniffer that cannot be created does not stop the others.
            if (!sniffer) {
                vrLog(2, NULL, NULL, "Proxy sniffer %s not created", creator->getName());
                continue;
            }
            _director->addTask(sniffer);
        }
    }
    _director->start(scheduler, timeoutMs);
}

void JProxyDiscoveryCoordinator::cancel() {
    // Set before the director is cancelled, so a callback raised by the cancelling finds the run
    // finished and stays silent.
    _finished = true;
    _director->cancel();
}

void JProxyDiscoveryCoordinator::_finish() {
    if (_finished) return;
    // Set before the call, so a listener that re-enters cannot be told twice.
    _finished = true;
    if (_listener != NULL) _listener->discoveryFinished();
}

// The success flag is ignored because sniffers and resolve tasks end without success even when
// they found something.
void JProxyDiscoveryCoordinator::onParallelDone(bool) { _finish(); }

void JProxyDiscoveryCoordinator::onParallelTimedOut() { _finish(); }

}  // namespace jinet
}  // namespace sockets
