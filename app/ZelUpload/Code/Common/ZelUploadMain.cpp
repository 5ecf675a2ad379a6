#include "ZelUploadMain.h"

#include <mutex>
#include <new>
#include <vector>

#include <clocale>

#include "CPluginApplication.h"
#include "CServicesManager.h"
#include "CommandLine.h"
#include "HttpClientSession.h"
#include "HttpServiceIds.h"
#include "HttpSessionProvider.h"
#include "HttpsIoProviders.h"
#include "InetAPI_Config.h"
#include "NetworkStartup.h"
#include "VrDirectory.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrLogFile.h"
#include "VrMulticastErrorNames.h"
#include "VrQueryString.h"
#include "VrRuntimeInit.h"
#include "ZelPendingWork.h"
#include "ZelUploadFolders.h"

namespace {

const char kDoWinMainSignature[] = "static int ZelUploadMain::doWinMain(HINSTANCE, HINSTANCE, LPTSTR, int)";

}  // namespace

namespace zeluploader {

LogFileGuard::~LogFileGuard() {
    if (!_file) return;
    vrLogRemoveTarget();
    _file->close();
}

bool LogFileGuard::install(const std::shared_ptr<VrLogFile>& file) {
    if (!file || _file) return false;
    if (vrLogSetTarget(file, 2) != VrError::eNoError) return false;
    _file = file;
    return true;
}

VrString logFilePath() {
    VrString folder;
    if (logFolder(folder).isError()) folder = VrString();
    folder += "/";
    folder += "com.brandell.";
    folder += "Quorvane";
    if (VrDirectory::exists(folder) != VrStatus::eYes) (void)VrDirectory::create(folder);
    (void)VrFileSpec::addTrailingSlash(folder);
    return folder + "ZelUpload" + ".log";
}

void setUpLogFile(std::unique_ptr<LogFileGuard>& guard) {
    guard.reset(new LogFileGuard);
    VrString path = logFilePath();
    std::shared_ptr<VrLogFile> file = VrLogFile::openOrCreate(path.c_str());
    if (file) (void)guard->install(file);
    vrLogSetDebugEnabled(true);
    vrLogSetAppName("zelupload.exe");
    vrLogSetThreadName("main", false);
}

bool nothingToSend() {
    VrQueryString options;
    parseCommandLine(options, NULL);
    VrString file;
    if (options.getValue("File", file).isSuccess()) return false;

    VrString root = configurationRoot();
    std::vector<VrString> folders;
    std::vector<VrString> files;
    VrResult r = ZelUpload::enumRegistryValuesFromPath(root + kFolderQueuePath, folders);
    if (r.isSuccess()) r = ZelUpload::enumRegistryValuesFromPath(root + kFileQueuePath, files);
    if (r.isError()) {
        // A queue that cannot be read is no empty queue: nothing is sent, and nothing is lost.
        vrLogResult(3, r, __FILE__, __LINE__, NULL);
        return true;
    }
    if (folders.empty() && files.empty()) {
        vrLog(1, NULL, NULL, "%s", "Nothing to send");
        return true;
    }
    return false;
}

vruint32 environmentFromOption(const VrString& value) {
    if (value.compareIgnoreCase("rc", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvDevelopment2;
    if (value.compareIgnoreCase("stage", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvStaging;
    if (value.compareIgnoreCase("live", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvProduction;
    return eEnvDevelopment;
}

int exitStatusOfFailure(VrResultCode code) {
    int low = static_cast<int>(static_cast<vruint32>(code) & 0xFF);
    return low == 0 ? 1 : low;
}

namespace {

// The services manager and the HTTP providers published in it, from set-up to clean-up.
std::shared_ptr<IServicesManager>& servicesManager() {
    static std::shared_ptr<IServicesManager> manager;
    return manager;
}

std::shared_ptr<comm::http::IHttpSessionProvider>& sessionProvider() {
    static std::shared_ptr<comm::http::IHttpSessionProvider> provider;
    return provider;
}

std::shared_ptr<comm::httpclient::IHttpClientSessionProvider>& clientSessionProvider() {
    static std::shared_ptr<comm::httpclient::IHttpClientSessionProvider> provider;
    return provider;
}

// The runtime keeps a short table of resolvers: a process that sets up more than once adds one.
void registerMulticastCodeNames() {
    static std::once_flag once;
    std::call_once(once, []() { vrRegisterResultCodeNameResolver(vrMulticastErrorName); });
}

// Publishes service under T's id; the manager holds it weakly, the run's pointer keeps it.
template <typename T>
VrResult publish(IServicesManager& manager, const std::shared_ptr<T>& service) {
    VrResult r = manager.registerService(ServiceIdOf<T>::get(), std::static_pointer_cast<void>(service));
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrString productWebAddress() {
    VrString address;
    (void)readValueInScopes(configurationRoot() + "/Upload/Service", "ProductWebAddress", address, 2);
    return address;
}

}  // namespace

namespace {

VrResult publishHttpProviders() {
    std::shared_ptr<IPlugin> plugin;
    VrResult r = getPluginByName(kServicesManagerName, plugin);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!plugin) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    r = getInterface<IServicesManager>(plugin, servicesManager());
    if (r.isError()) return VR_RESULT_WRAP(r);

    sessionProvider().reset(new (std::nothrow) comm::http::HttpSessionProvider());
    if (!sessionProvider()) return VR_RESULT_NEW(VrError::eNoMemory);
    r = publish(*servicesManager(), sessionProvider());
    if (r.isError()) return VR_RESULT_WRAP(r);

    clientSessionProvider().reset(new (std::nothrow) comm::httpclient::HttpClientSessionProvider());
    if (!clientSessionProvider()) return VR_RESULT_NEW(VrError::eNoMemory);
    r = publish(*servicesManager(), clientSessionProvider());
    if (r.isError()) return VR_RESULT_WRAP(r);

    std::shared_ptr<comm::http::IHttpIoProviderFactory> https(new (std::nothrow) comm::http::HttpsIoProviderFactory());
    if (!https) return VR_RESULT_NEW(VrError::eNoMemory);
    comm::http::HttpSessionProvider::registerIoProviderFactory("https", https);
    return VrResult(VrError::eNoError);
}

void releaseHttpProviders() {
    clientSessionProvider().reset();
    sessionProvider().reset();
    servicesManager().reset();
}

}  // namespace

VrResult registerHttpProviders() {
    VrResult r = publishHttpProviders();
    // A failed set-up is never cleaned up: it must keep nothing that outlives the plugin host.
    if (r.isError()) releaseHttpProviders();
    return r;
}

VrResult setUpPlugins(CPluginApplication& app) {
    registerMulticastCodeNames();
    (void)app.addPluginRegistrant(createServicesManagerRegistrant());
    VrResult r = app.loadPlugins();
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = registerHttpProviders();
    if (r.isError()) return VR_RESULT_WRAP(r);
    setlocale(LC_ALL, "en_US.UTF-8");
    return VrResult(VrError::eNoError);
}

VrResult cleanUp(CPluginApplication& app) {
    releaseHttpProviders();
    return app.shutdown();
}

void runUploader() {
    if (nothingToSend()) return;

    InetAPI::setSslLibraryInit(1);
    std::unique_ptr<CPluginApplication> app(new CPluginApplication());
    VrQueryString options;
    parseCommandLine(options, NULL);

    InetAPI::InetConfig config;
    config.allUsers = false;
    config.regPath = configurationRoot();
    config.oldAllUsers = false;
    config.oldRegPath = formerConfigurationRoot();
    config.productUrl = productWebAddress();
    config.useSsl = true;

    std::shared_ptr<INetworkStartup> network = getNetworkStartup();
    vrLogResultIfFailed(3, network->initializeWithConfig(config, options), __FILE__, __LINE__, NULL);
    vrLogResultIfFailed(3, network->initializeConnectionSpecMonitor(), __FILE__, __LINE__, NULL);
    vrLogResultIfFailed(3, network->initializeSocketMonitor(), __FILE__, __LINE__, NULL);

    {
        // The pass's work runs under a reference of its own to the runtime.
        vrrt::CRuntimeInit runtime;
        VrResult init = runtime.initResult();
        if (init.isError()) {
            vrLogResult(3, init, __FILE__, __LINE__, NULL);
        } else {
            VrResult plugins = setUpPlugins(*app);
            if (plugins.isError()) {
                vrLogResult(3, plugins, __FILE__, __LINE__, NULL);
            } else {
                VrResult done = cleanUp(*app);
                if (done.isError()) vrLogResult(2, done, __FILE__, __LINE__, NULL);
            }
        }
    }
    app.reset();

    network->shutdown();
}

}  // namespace zeluploader

int ZelUploadMain::doWinMain() {
    std::unique_ptr<zeluploader::LogFileGuard> logGuard;
    zeluploader::setUpLogFile(logGuard);
    vrLog(1, NULL, NULL, "%s", "-------------------------------------------------------------------");

    int exitCode = 0;
    {
        vrrt::CRuntimeInit runtime;
        VrResult init = runtime.initResult();
        if (init.getCode() < VrError::eSomeError) {
            zeluploader::runUploader();
        } else {
            vrLog(3, kDoWinMainSignature, NULL, "Fatal Error - VrRuntimeInit failed (error code = %d)!",
                  static_cast<int>(init.getCode()));
            exitCode = zeluploader::exitStatusOfFailure(init.getCode());
        }
    }
    logGuard.reset();
    return exitCode;
}
