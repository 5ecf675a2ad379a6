#pragma once
// What the two proxy-script processors share about where a script comes from: its URL as it may
// be logged, scripts named by "file://" URLs (read directly, no server involved), and the bound
// on a script's size, and how a processor that downloads its script is made.
#include <memory>
#include <new>
#include <string>

#include "JHttpRedirectCoordinator.h"
#include "JSocketConnectManager.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

// A script larger than this is refused, whether declared, chunked or read from a file.
const size_t kMaxProxyScriptSize = 1024 * 1024;

// The URL without its user and password ("http://u:p@h/x" logs as "http://h/x"): a password is
// a secret.
VrString scriptUrlForLog(const VrString& url);

// True for a "file://" URL (scheme without regard to case), with its absolute path; a URL with
// a host other than "localhost" or with a relative path gives true and an empty path.
bool isFileScriptUrl(const VrString& url, std::string& path);

// The regular file's bytes: 2008 when it cannot be opened, 2005 when it is no regular file, 2011
// when it holds more than kMaxProxyScriptSize bytes, 2010 on a read error.
VrResult readLocalScript(const std::string& path, std::string& out);

// A processor over its own connect manager and a download, bounded to kMaxProxyScriptSize, whose
// data and redirects it hears; failures wrapped with "Error returned", 2004 without memory.
template <class Processor>
VrResult createDownloadingProcessor(std::shared_ptr<Processor>& out) {
    std::shared_ptr<jscheduler::JSocketConnectManager> manager;
    VrResult r = jscheduler::JSocketConnectManager::create(manager);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JHttpDataRedirectCoordinator> coordinator;
    r = JHttpDataRedirectCoordinator::create(coordinator);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<Processor> processor(new (std::nothrow) Processor(manager, coordinator));
    if (!processor) return VR_RESULT_NEW(VrError::eNoMemory);
    coordinator->setListener(processor.get());
    coordinator->setRedirectListener(processor.get());
    coordinator->setSocketManager(manager);
    coordinator->setMaxDeclaredLength(kMaxProxyScriptSize);
    out = processor;
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
