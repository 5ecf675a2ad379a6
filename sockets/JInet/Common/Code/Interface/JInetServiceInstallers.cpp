/*
 * Installs sets of connection services into a host, either from a prepared list or from static
 * tables of number, maker and name. The list installer hands over the entries it was given, while
 * the table installers ask the host about each row first and construct a service just when its
 * number is free. The protocol installers share one loop, installRows, and differ in their table
 * and in the fake TLS preference they pass. The TLS installer instead loads certificates, builds a
 * connection manager from them and wraps that in a factory. A run stops at its first error without
 * taking back what it installed before.
 */
#include "JInetServiceInstallers.h"

#include <new>
#include "CBareConnMgr.h"
#include "CertificateLoader.h"
#include "JCommProviderCreator.h"
#include "JConnSpecProviders.h"
#include "JSslConnectorFactory.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

VrResultCode JSimpleServiceInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    for (const IJInetServicePtr& service : _services) {
        // Failed allocations are stored as empty entries and reported here, so the code that fills
        // the list need not check each one.
        if (!service) return VrError::eNoMemory;
        VrResultCode code = host->installService(service);
        if (_isVrResultError(code)) return code;
    }
    return VrError::eNoError;
}

VrResultCode JSimpleServiceInstaller::setService(const IJInetServicePtr& service) {
    // An empty pointer skips the search and lands at the end of the list, where install() turns it
    // into eNoMemory.
    if (service) {
        vrint32 number = service->getServiceId();
        // Several installers can carry the number eInstaller; matching on it would let the second
        // overwrite the first.
        if (number != JInetServiceId::eInstaller) {
            for (IJInetServicePtr& entry : _services) {
                // The first match is overwritten where it stands, so the install order does not
                // shift. Entries can be empty, hence the test before the call.
                if (entry && entry->getServiceId() == number) {
                    entry = service;
                    return VrError::eNoError;
                }
            }
        }
    }
    _services.push_back(service);
    return VrError::eNoError;
}

namespace {

// One row of a protocol installer: the number, how to make its service, and its name.
struct InstallRow {
    vrint32 number;
    IJInetServicePtr (*make)(bool preferFakeSsl);
    const char* name;
};

template <class T>
IJInetServicePtr makePlain(bool) {
    // The unnamed flag only makes the signature fit InstallRow::make. A failed allocation gives an
    // empty pointer, which installRows reports.
    return IJInetServicePtr(new (std::nothrow) T());
}

template <class T>
IJInetServicePtr makeWithFlag(bool preferFakeSsl) {
    return IJInetServicePtr(new (std::nothrow) T(preferFakeSsl));
}

// Numbers the host holds are skipped; a service that cannot be made is 2004.
template <size_t N>
VrResultCode installRows(IJInetServiceHost* host, const InstallRow (&rows)[N], bool preferFakeSsl) {
    if (host == NULL) return VrError::eBadParameter;
    for (const InstallRow& row : rows) {
        // Asked before make(), so nothing is built for a number already taken. A service installed
        // earlier under that number wins, and a second run adds just the missing rows.
        if (host->getService(row.number)) continue;
        IJInetServicePtr service = row.make(preferFakeSsl);
        if (!service) return VrError::eNoMemory;
        VrResultCode code = JInetInstallableServiceBase::installNamedService(host, service, row.name);
        if (_isVrResultError(code)) return code;
    }
    return VrError::eNoError;
}

const InstallRow kHttpsRows[] = {
    {JInetServiceId::eSpecProviderHttps, makePlain<JConnSpecProviderHttpsCreator>, "HTTPS spec provider"},
    {JInetServiceId::eSpecProviderHttpsDirect, makePlain<JConnSpecProviderHttpsDirectCreator>,
     "HTTPS direct spec provider"},
    {JInetServiceId::eSocketProviderHttps, makePlain<JHttpsSocketProviderCreator>, "HTTPS socket provider"},
    {JInetServiceId::eSocketProviderWebSocket, makePlain<JWebSocketSocketProviderCreator>,
     "WebSocket socket provider"},
};

const InstallRow kJediRows[] = {
    {JInetServiceId::eSpecProviderJedi, makeWithFlag<JConnSpecProviderJediCreator>, "JEDI spec provider"},
    {JInetServiceId::eSpecProviderJediCached, makeWithFlag<JConnSpecProviderJediCachedCreator>,
     "JEDI cached spec provider"},
    {JInetServiceId::eSpecProviderJediDirect, makeWithFlag<JConnSpecProviderJediDirectCreator>,
     "JEDI direct spec provider"},
    {JInetServiceId::eSocketProviderJedi, makePlain<JJediSocketProviderCreator>, "JEDI socket provider"},
    {JInetServiceId::eSocketProviderProbe, makePlain<JProbeSocketProviderCreator>, "Probe socket provider"},
    {JInetServiceId::eSocketProviderFfo, makePlain<JFfoSocketProviderCreator>, "FFO socket provider"},
};

const InstallRow kUdpRows[] = {
    {JInetServiceId::eSpecProviderUdp, makePlain<JConnSpecProviderUdpFakeCreator>, "UDP spec provider"},
    {JInetServiceId::eSocketProviderUdp, makePlain<JUdpSocketProviderCreator>, "UDP socket provider"},
};

}  // namespace

VrResultCode JHttpsInstaller::install(IJInetServiceHost* host) { return installRows(host, kHttpsRows, false); }

VrResultCode JJediInstaller::install(IJInetServiceHost* host) { return installRows(host, kJediRows, _preferFakeSsl); }

VrResultCode JUdpInstaller::install(IJInetServiceHost* host) { return installRows(host, kUdpRows, false); }

VrResultCode JSslInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    // Checked first, because loading certificates and creating a manager would be wasted if a
    // factory is already there.
    if (host->getService(JInetServiceId::eSslConnectorFactory)) return VrError::eNoError;
    comm::crypto::EmbeddedCertificateLoader loader;
    VrResult loaded = loader.load();
    if (loaded.isError()) {
        // The caller gets a bare code, so the wrapped result with its details is logged before it
        // is dropped.
        VrResult wrapped = VR_RESULT_WRAP(loaded);
        vrLogResult(2, wrapped, __FILE__, __LINE__, NULL);
        return wrapped.getCode();
    }
    std::shared_ptr<linksec::stream::IBareConnMgr> manager;
    VrResult created = linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), loader.getTrustedCerts(),
                                                                       loader.isTest(), true, manager);
    if (created.isError()) {
        VrResult wrapped = VR_RESULT_WRAP(created);
        vrLogResult(2, wrapped, __FILE__, __LINE__, NULL);
        return wrapped.getCode();
    }
    std::shared_ptr<JSslConnectorFactory> factory(new (std::nothrow) JSslConnectorFactory(manager));
    if (!factory) return VrError::eNoMemory;
    return installNamedService(host, factory, "SSL factory");
}

}  // namespace jinet
}  // namespace sockets
