/*
 * Brings the connection library's session 0 up and down for the application. initializeWithConfig
 * starts the scheduler, the session container, the session and its protocol installers in that
 * order, and applyJInetParameters overrides settings from the query string once the session is
 * there. shutdown takes the same layers down in reverse. The two monitors go through
 * installMonitor, which needs a live session. g_started is the shared state that turns a second
 * start-up into a no-op until shutdown clears it.
 */
#include "InetAPI_Config.h"

#include <atomic>
#include <memory>
#include <new>
#include "CLibraryUtils.h"
#include "ConnSpecMonitorService.h"
#include "FFOInterface.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JInetProductConfig.h"
#include "JSchedulerInterface.h"
#include "SocketErrorMonitorService.h"
#include "VrAssert.h"
#include "VrLog.h"

namespace InetAPI {

namespace {

const char* const kStartSignature =
    "VrResult InetAPI::initializeWithConfig(const InetAPI::InetConfig &, const VrQueryString &)";
const vrint32 kSession = 0;

// Set once the session and its installers are in place, but before fast fail-over is tried, so a
// fail-over error still counts as started.
std::atomic<bool> g_started(false);

VrResult missingRegistryPath() {
    VrResult result = vrParameterCheckFailed(VrError::eBadParameter, "config.regPath.isEmpty() == VrStatus::eNo",
                                             __FILE__, __LINE__);
    result.appendFormat("%s", "Missing registry path");
    return result;
}

// Monitors need session 0.
VrResult installMonitor(const sockets::jinet::IJInetServicePtr& service) {
    // The config service is fetched only as a sign that session 0 exists. This test comes before
    // the memory test, so a missing start-up wins over an empty service pointer.
    if (!sockets::jinet::JInetInterface::getService(kSession, sockets::jinet::JInetServiceId::eConfig))
        return VrResult(VrError::eNotInitialized, "Network stack not started", __FILE__, __LINE__, NULL);
    if (!service) return VR_RESULT_NEW(VrError::eNoMemory);
    sockets::jinet::JInetInterface::installService(kSession, service);
    return VrResult(VrError::eNoError);
}

}  // namespace

void setSslLibraryInit(vrint32 value) { linksec::stream::openssl::CLibraryUtils::setLibrarySwitch(value); }

VrResult initializeWithConfig(const InetConfig& config, const VrQueryString& parameters) {
    namespace jinet = sockets::jinet;
    vrLog(0, NULL, NULL, "%s", kStartSignature);
    if (config.regPath.isEmpty() != VrStatus::eNo) return missingRegistryPath();
    if (g_started.load()) return VrResult(VrError::eNoError);

    sockets::jscheduler::JSchedulerInterface::initialize();
    jinet::JInetInterface::initialize();
    jinet::IJInetSimpleServiceInstallerPtr installer;
    // Takes installer by reference and may leave it empty, hence the test that follows.
    jinet::JInetInterface::createDefaultServices(installer);
    if (installer) {
        // The scope numbers run against the flags: allUsers true gives 0, false gives 1, and the
        // old key path has its own flag. Without memory the session is created without this
        // service.
        jinet::IJInetServicePtr product(new (std::nothrow) jinet::JInetProductConfig(
            config.allUsers ? 0u : 1u, config.oldAllUsers ? 0u : 1u, config.regPath, config.oldRegPath,
            config.productUrl, config.allUsers, config.useSsl));
        if (product) installer->setService(product);
    }
    jinet::JInetInterface::createSession(kSession, installer);
    installer.reset();
    // Has to follow createSession, because the parameters are reached through session 0.
    applyJInetParameters(parameters);

    jinet::JInetInterface::installService(kSession, jinet::JInetInterface::createHttpsInstaller());
    // The argument is inverted: useSsl true passes false.
    jinet::JInetInterface::installService(kSession, jinet::JInetInterface::createJediInstaller(!config.useSsl));
    jinet::JInetInterface::installService(kSession, jinet::JInetInterface::createSslInstaller());
    jinet::JInetInterface::installService(kSession, jinet::JInetInterface::createUdpInstaller());
    g_started.store(true);

    // Logged only; the caller still gets success and a stack without fast fail-over.
    if (comm::io::ffo::initialize().getCode() != VrError::eNoError)
        vrLog(2, NULL, NULL, "%s - failed to initialize Fast Failover", kStartSignature);
    return VrResult(VrError::eNoError);
}

void applyJInetParameters(const VrQueryString& parameters) {
    namespace jinet = sockets::jinet;
    jinet::IJInetParam* params = jinet::JInetInterface::getParamInterface(kSession);
    if (params == NULL) return;
    const char* const* names = params->getParameterNames();
    if (names == NULL) return;
    // The loop goes over the known parameters, not over the query string, so unknown names there
    // are ignored. names[i] must belong to enum value i.
    for (vrint32 i = 0; i < jinet::IJInetParam::eParamCount; ++i) {
        VrString value;
        if (parameters.getValue(names[i], value).getCode() != VrError::eNoError) continue;
        // A name given without a value keeps the present setting.
        if (value.length() == 0) continue;
        params->setParameterFromText(static_cast<jinet::IJInetParam::EJInetParam>(i), value.c_str());
    }
}

VrResult initializeConnectionSpecMonitor() {
    vrLog(0, NULL, NULL, "%s", "VrResult InetAPI::initializeConnectionSpecMonitor()");
    return installMonitor(sockets::jinet::IJInetServicePtr(new (std::nothrow) ConnSpecMonitorService()));
}

VrResult initializeSocketMonitor() {
    vrLog(0, NULL, NULL, "%s", "VrResult InetAPI::initializeSocketMonitor()");
    return installMonitor(sockets::jinet::IJInetServicePtr(new (std::nothrow) SocketErrorMonitorService()));
}

void shutdown() {
    // The transport's paths connect through session 0's providers: it goes first.
    (void)comm::io::ffo::shutdown();
    sockets::jinet::JInetInterface::shutdown();
    sockets::jscheduler::JSchedulerInterface::shutdown();
    g_started.store(false);
}

bool isStarted() { return g_started.load(); }

}  // namespace InetAPI
