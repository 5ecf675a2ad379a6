#pragma once
// The uploader process from its entry to its exit code: the log file, the runtime's start-up
// reference and one pass of the uploader.
#include <memory>
#include <string>
#include "VrQueryString.h"
#include "VrResult.h"
#include "VrString.h"

class CPluginApplication;
class VrLogFile;

class ZelUploadMain {
public:
    // Sets the log up, starts the runtime and runs one pass. 0 whenever the runtime started;
    // otherwise the exit status of the failure's code (exitStatusOfFailure).
    static int doWinMain();
};

namespace zeluploader {

// The run's log file as the logger's target; the target is removed and the file closed when the
// guard goes.
class LogFileGuard {
public:
    LogFileGuard() {}
    ~LogFileGuard();
    LogFileGuard(const LogFileGuard&) = delete;
    LogFileGuard& operator=(const LogFileGuard&) = delete;

    // Installs file as the target, replaying the lines logged so far; false when refused.
    bool install(const std::shared_ptr<VrLogFile>& file);
    const std::shared_ptr<VrLogFile>& file() const { return _file; }

private:
    std::shared_ptr<VrLogFile> _file;
};

// "<log folder>/com.brandell.Quorvane/ZelUpload.log": appended to, or started afresh (with a
// byte-order mark) once it has reached 5,242,881 bytes; then debug lines on, application name
// "zelupload.exe" and this thread named "main".
void setUpLogFile(std::unique_ptr<LogFileGuard>& guard);

// The log file's path (its folder created when missing).
VrString logFilePath();

// One pass of the uploader; its failures are logged.
void runUploader();

// The services manager and the HTTP providers it publishes, and the multicast code names.
VrResult setUpPlugins(CPluginApplication& app);
// Publishes the session providers through the services manager and registers "https".
VrResult registerHttpProviders();
// Drops the providers and the services manager, then shuts the application down.
VrResult cleanUp(CPluginApplication& app);

// True without the option "File" when both queues are empty ("Nothing to send" logged), or when
// the queues cannot be read (the failure logged).
bool nothingToSend();

// The URL proxy scripts are asked about: "ProductWebAddress" under "/Upload/Service" when set,
// else the base address of the run's environment (runEnvironment), so that a script answers for
// the host the uploads go to; empty when neither can be had.
VrString productUrl(const VrQueryString& options);

// The "Env" option: "rc" 1, "stage" 2, "live" 3 in any case; anything else 0.
vruint32 environmentFromOption(const VrString& value);
// The environment the run uploads to: its "Env" option when given; else a "File" run's
// development environment, and production for the queues (whose entries mostly name none).
vruint32 runEnvironment(const VrQueryString& options);

// The command line with the last "File" option's value, when relative, prefixed with folder and
// "/", the rest as it was (parseCommandLine reads the same options from both). When folder is
// empty or holds "&" the value cannot be made absolute: it is emptied, so that nothing is sent,
// and refused is set.
std::string absoluteFileOption(const std::string& line, const std::string& folder, bool& refused);
// absoluteFileOption of the stored command line against the current folder, stored back. Runs at
// process entry: the plugin application changes the current folder before the option is read.
void makeFileOptionAbsolute();

// An exit status holds 8 bits: the code's low byte, or 1 when that byte is 0, so that no failure
// reads as success.
int exitStatusOfFailure(VrResultCode code);

}  // namespace zeluploader
