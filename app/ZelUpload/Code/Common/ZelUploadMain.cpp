/*
 * Runs the uploader from start to exit status. doWinMain installs the log file, brings up the
 * runtime and calls runUploader, which stops early when there is nothing to send and otherwise
 * starts the network, the plugins and the HTTP providers. runWork then sends either the one file
 * named on the command line or the queued folders and files. Teardown goes the other way:
 * providers, plugin host, network, runtime, log file. The providers live in function statics
 * shared by set-up and clean-up, so the two must be paired within a run.
 */
#include "ZelUploadMain.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <clocale>

#include "CPluginApplication.h"
#include "CServicesManager.h"
#include "CommandLine.h"
#include "FileUpload.h"
#include "FileUploadEnvironments.h"
#include "HttpClientSession.h"
#include "HttpServiceIds.h"
#include "HttpSessionProvider.h"
#include "HttpsIoProviders.h"
#include "InetAPI_Config.h"
#include "MockShutDownThread.h"
#include "NetworkStartup.h"
#include "VrDirectory.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrLogFile.h"
#include "VrMulticastErrorNames.h"
#include "VrQueryString.h"
#include "VrRuntimeInit.h"
#include "ZelFolderCompression.h"
#include "ZelInstanceLock.h"
#include "ZelPendingWork.h"
#include "ZelUploadChecks.h"
#include "ZelUploadFolders.h"

namespace {

const char kDoWinMainSignature[] = "static int ZelUploadMain::doWinMain(HINSTANCE, HINSTANCE, LPTSTR, int)";

}  // namespace

namespace zeluploader {

// The log lets go of the file before it is closed, so no later line is sent to a closed file.
LogFileGuard::~LogFileGuard() {
    if (!_file) return;
    vrLogRemoveTarget();
    _file->close();
}

// A guard takes one file in its life and refuses a second. _file is set only after the log has
// accepted the target, so the destructor never removes a target that this guard did not install.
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

// A log file that cannot be opened does not stop the run: the guard stays empty and its destructor
// does nothing. The debug, name and thread settings are made in either case.
void setUpLogFile(std::unique_ptr<LogFileGuard>& guard) {
    guard.reset(new LogFileGuard);
    VrString path = logFilePath();
    std::shared_ptr<VrLogFile> file = VrLogFile::openOrCreate(path.c_str());
    if (file) (void)guard->install(file);
    vrLogSetDebugEnabled(true);
    vrLogSetAppName("zelupload.exe");
    vrLogSetThreadName("main", false);
}

// True ends the run before any network set-up. A "File" option answers at once, without reading
// the queues; otherwise both queues must be empty, or one of them unreadable.
bool nothingToSend() {
    VrQueryString options;
    parseCommandLine(options, NULL);
    VrString file;
    if (options.getValue("File", file).isSuccess()) return false;

    VrString root = configurationRoot();
    std::vector<VrString> folders;
    std::vector<VrString> files;
    VrResult r = ZelUpload::enumRegistryValuesFromPath(root + kFolderQueuePath, folders);
    // The second queue is read only if the first could be, so r keeps the first error for the log
    // line below.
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

// The value is matched without regard to case, and anything unknown falls back to the development
// environment.
vruint32 environmentFromOption(const VrString& value) {
    if (value.compareIgnoreCase("rc", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvDevelopment2;
    if (value.compareIgnoreCase("stage", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvStaging;
    if (value.compareIgnoreCase("live", VrString::npos).getCode() == VrStatus::eEqualTo) return eEnvProduction;
    return eEnvDevelopment;
}

// Only the working folder is inserted, and the rest of the line stays byte for byte. With the
// folder "/home/u", "Env=live&File=a.txt" becomes "Env=live&File=/home/u/a.txt": the second piece
// starts at 9, its "=" is at 13, and the prefix goes in at 14.
std::string absoluteFileOption(const std::string& line, const std::string& folder, bool& refused) {
    refused = false;
    // The span parseCommandLine reads: leading blanks and double quotes at both ends left out.
    size_t start = line.find_first_not_of(" \n\r\t");
    if (start == std::string::npos) return line;
    size_t end = line.size();
    while (end > start && line[end - 1] == '"') --end;
    while (start < end && line[start] == '"') ++start;

    // The last "File" piece wins, as in the option map.
    size_t valueAt = std::string::npos;
    size_t valueEnd = std::string::npos;
    for (size_t piece = start; piece < end;) {
        size_t amp = line.find('&', piece);
        // A piece ends at the next "&" or at the end of the span, so closing quotes never become
        // part of the value.
        size_t pieceEnd = amp == std::string::npos || amp > end ? end : amp;
        size_t eq = line.find('=', piece);
        // The "=" must lie inside this piece: in "x&File=a" the search from "x" finds the one of
        // the next piece, which the bound rejects.
        if (eq != std::string::npos && eq < pieceEnd && line.compare(piece, eq - piece, "File") == 0) {
            valueAt = eq + 1;
            valueEnd = pieceEnd;
        }
        piece = pieceEnd + 1;
    }
    // A missing, empty or already absolute value needs no change, and refused stays false.
    if (valueAt == std::string::npos || valueAt == valueEnd || line[valueAt] == '/') return line;
    // An "&" in the folder would split the value when the line is parsed, and an empty folder
    // means the working folder is unknown. In both cases the value is cut out and the key stays:
    // "File=a.txt" becomes "File=".
    if (folder.empty() || folder.find('&') != std::string::npos) {
        refused = true;
        return line.substr(0, valueAt) + line.substr(valueEnd);
    }
    std::string prefix = folder;
    // The test avoids a double slash when the working folder is "/".
    if (prefix[prefix.size() - 1] != '/') prefix += '/';
    return line.substr(0, valueAt) + prefix + line.substr(valueAt);
}

// A relative name is taken from the working folder at the time of this call. If getcwd fails,
// folder stays empty, and absoluteFileOption then refuses a relative value while leaving an
// absolute one alone.
void makeFileOptionAbsolute() {
    std::string line(getStoredCommandLine());
    char buffer[PATH_MAX + 1];
    std::string folder;
    if (getcwd(buffer, sizeof(buffer)) != NULL) folder = buffer;
    bool refused = false;
    std::string fixed = absoluteFileOption(line, folder, refused);
    // Kept until the log file takes the lines logged so far.
    if (refused) vrLog(3, NULL, NULL, "%s", "The relative \"File\" cannot be made absolute: nothing is sent");
    // The line is stored again only when it changed; it then goes back as a single argument
    // holding all the options.
    if (fixed == line) return;
    const char* argument = fixed.c_str();
    storeCommandLine(1, &argument);
}

// An exit status keeps just the low eight bits, so a failure whose low byte is zero would look
// like success and is turned into 1. Code 2005 is 0x7D5 and gives 0xD5, which is 213; 2048 is
// 0x800 and gives 1.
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
    // The cast pointer shares ownership with service, so the entry's lifetime is tied to the
    // caller's pointer and not to this temporary.
    VrResult r = manager.registerService(ServiceIdOf<T>::get(), std::static_pointer_cast<void>(service));
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

}  // namespace

// An explicit "Env" wins. Without it, a single file from the command line goes to the development
// environment and the queues go to production.
vruint32 runEnvironment(const VrQueryString& options) {
    VrString value;
    if (options.getValue("Env", value).isSuccess()) return environmentFromOption(value);
    return options.getValue("File", value).isSuccess() ? eEnvDevelopment : eEnvProduction;
}

VrString productUrl(const VrQueryString& options) {
    VrString address;
    (void)readValueInScopes(configurationRoot() + "/Upload/Service", "ProductWebAddress", address, 2);
    // The length decides, not the result of the lookup: a value that is missing or stored empty
    // leads to the address of the run's environment. If that is unknown too, the caller gets an
    // empty string.
    if (address.length() != 0) return address;
    VrString endpointPath;
    if (fileUploadEnvironment(runEnvironment(options), address, endpointPath).isError()) return VrString();
    return address;
}

namespace {

// The plugins must be loaded first, since the services manager is fetched from them by name. A
// failure returns at once and leaves the pointers set so far in their statics;
// registerHttpProviders clears them.
VrResult publishHttpProviders() {
    std::shared_ptr<IPlugin> plugin;
    VrResult r = getPluginByName(kServicesManagerName, plugin);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!plugin) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    r = getInterface<IServicesManager>(plugin, servicesManager());
    if (r.isError()) return VR_RESULT_WRAP(r);

    // The nothrow form returns null instead of throwing, so running out of memory comes back as a
    // result code like the other failures.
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

// The providers go before the manager they were published in. Resetting an empty pointer does
// nothing, so this works after any stage of the set-up and may be called twice.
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

// The registrant has to be added before loadPlugins, so that the services manager is there when
// registerHttpProviders asks for it. On an error the caller does not call cleanUp; destroying the
// plugin host is then all that is left to do.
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

// The static pointers are dropped while the plugin host is still up, since the services manager
// came from one of its plugins. The returned result is that of the host's shutdown.
VrResult cleanUp(CPluginApplication& app) {
    releaseHttpProviders();
    return app.shutdown();
}

namespace {

// The queued files and folders, unless another uploader or the meeting application is at work.
VrResult runQueued(const std::shared_ptr<ZelUpload>& uploader, ZelInstanceLock& lock) {
    // The instance check comes first because it is quick, while the meeting check may wait. The
    // lock belongs to the caller, so it is not released when this function returns. Both refusals
    // count as success, since the queues are left for another run.
    if (isAnotherInstanceRunning(lock, instanceLockPath())) {
        vrLog(1, NULL, NULL, "%s", "There is another instance of ZelUpload running");
        return VrResult(VrError::eNoError);
    }
    if (isMeetingActive(*uploader)) {
        vrLog(1, NULL, NULL, "%s", "There is an active meeting");
        return VrResult(VrError::eNoError);
    }
    (void)compressPendingFolders();
    // Folders are compressed before the files are sent, and a failure there is ignored so that the
    // files already queued still go out.
    return uploadPendingFiles(uploader);
}

// The one file of the command line, with no check; deleted once sent when under the deletion root.
VrResult runSingleFile(const std::shared_ptr<ZelUpload>& uploader, const VrString& file, const VrQueryString& options) {
    // upload fills this with the state of the file it sent. removeSentFile compares against it, so
    // a file changed since then is kept.
    struct stat sent;
    VrResult r = uploader->upload(file, runEnvironment(options), sent);
    if (r.getCode() <= VrError::eNoError) {
        VrResult removed = ZelUpload::removeSentFile(file, sent);
        // A changed file is an expected case and only a warning; other removal failures are logged
        // as errors. Neither alters the result, which remains that of the upload.
        if (removed.getCode() == VrError::eBadState) {
            vrLog(2, NULL, NULL, "File '%s' changed during its upload; it stays.", abbreviateHome(file).c_str());
        } else if (removed.isError()) {
            vrLogResult(3, removed, __FILE__, __LINE__, NULL);
        }
    }
    return r;
}

// The plugins and providers are up: the uploader's work, then the clean-up.
void runWork(CPluginApplication& app, const VrQueryString& options) {
    auto uploader = std::make_shared<ZelUpload>(std::make_shared<FileUploadFactory>());
    std::unique_ptr<MockShutDownThread> emulation;
    VrString seconds;
    if (options.getValue("EmulateSystemShutdownEvent", seconds).isSuccess()) {
        long value = strtol(seconds.c_str(), NULL, 10);
        // long can be wider than the 32-bit parameter, and a plain cast would then wrap:
        // 3000000000 is held at 2147483647 instead of turning negative. Text that is not a number
        // gives 0.
        if (value > INT32_MAX) value = INT32_MAX;
        if (value < INT32_MIN) value = INT32_MIN;
        emulation.reset(new MockShutDownThread(static_cast<vrint32>(value), uploader));
        // A thread that did not start is dropped here, so the join further down is reached only
        // for a running one.
        if (emulation->start().isError()) emulation.reset();
    }

    // Held to the end of the run, so that a run of another login session stays out meanwhile.
    ZelInstanceLock lock;
    VrResult result(VrError::eNoError);
    VrString file;
    if (options.getValue("File", file).isError())
        result = runQueued(uploader, lock);
    else
        result = runSingleFile(uploader, file, options);

    // The thread was given the uploader, so it is waited for, without a time limit, before the
    // providers and plugins are taken down.
    if (emulation) (void)emulation->join(kVrWaitInfinite, false);
    // Codes below eSomeError are not treated as failures here. An error is logged and goes no
    // further, as this function returns nothing.
    if (result.getCode() >= VrError::eSomeError) vrLogResult(3, result, __FILE__, __LINE__, NULL);
    VrResult done = cleanUp(app);
    if (done.isError()) vrLogResult(2, done, __FILE__, __LINE__, NULL);
}

}  // namespace

// The order matters: the queues are checked before anything costly starts, the network comes up
// before the plugins that use it, and it goes down last. Failures are logged and not returned, so
// they do not reach the exit status.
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
    config.productUrl = productUrl(options);
    config.useSsl = true;

    std::shared_ptr<INetworkStartup> network = getNetworkStartup();
    // The three start-up steps are independent of each other's result here: a failure is logged
    // and the run carries on.
    vrLogResultIfFailed(3, network->initializeWithConfig(config, options), __FILE__, __LINE__, NULL);
    vrLogResultIfFailed(3, network->initializeConnectionSpecMonitor(), __FILE__, __LINE__, NULL);
    vrLogResultIfFailed(3, network->initializeSocketMonitor(), __FILE__, __LINE__, NULL);

    {
        // The pass's work runs under a reference of its own to the runtime.
        vrrt::CRuntimeInit runtime;
        // A failed start of the runtime or the plugins skips the work only; the plugin host and
        // the network below are still taken down.
        VrResult init = runtime.initResult();
        if (init.isError()) {
            vrLogResult(3, init, __FILE__, __LINE__, NULL);
        } else {
            VrResult plugins = setUpPlugins(*app);
            if (plugins.isError())
                vrLogResult(3, plugins, __FILE__, __LINE__, NULL);
            else
                runWork(*app, options);
        }
    }
    // The host is destroyed explicitly, because leaving it to the end of the function would put it
    // after the network's shutdown.
    app.reset();

    network->shutdown();
}

}  // namespace zeluploader

// The log file is set up first so that a failing runtime can still be reported. The inner block
// ends the runtime before logGuard is reset, so lines logged during its teardown still find the
// file.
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
            // Only a failed runtime start changes the exit status; once runUploader has been
            // called it stays 0.
            exitCode = zeluploader::exitStatusOfFailure(init.getCode());
        }
    }
    logGuard.reset();
    return exitCode;
}
