/*
 * Turns a token into a URL through the launcher plugin, falling back to the token, and runs a call
 * on a detached thread of its own.
 */
#include "WexUtilities.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "CPluginApplication.h"
#include "ILauncher.h"
#include "VrLog.h"

namespace {

// A missing plugin or interface becomes eNullPointer, so success means launcher is set.
VrResult getLauncher(std::shared_ptr<ILauncher>& launcher) {
    std::shared_ptr<IPlugin> plugin;
    VrResult r = getPluginByName("ZelLauncher", plugin);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!plugin) return VR_RESULT_NEW(VrError::eNullPointer);
    r = queryInterface<ILauncher>(plugin, launcher);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!launcher) return VR_RESULT_NEW(VrError::eNullPointer);
    return r;
}

}  // namespace

VrString createUrlWithToken(const VrString& token) {
    VrString url(token);
    std::shared_ptr<ILauncher> launcher;
    VrResult r = getLauncher(launcher);
    if (r.isSuccess()) r = launcher->createUrlWithToken(token, url);
    if (r.isError()) vrLogResultText(3, "createUrlWithToken", r, "No URL from the launcher");
    return url;
}

VrResult performOnWorkerThread(std::function<void()> call) {
    try {
        // The call is captured by copy because the thread may outlive this function. The catches
        // matter: an exception leaving a thread's function ends the process through
        // std::terminate.
        std::thread([call]() {
            try {
                call();
            } catch (const std::exception& e) {
                vrLog(3, "performOnWorkerThread", NULL, "Exception on the worker thread: %s", e.what());
            } catch (...) {
                vrLog(3, "performOnWorkerThread", NULL, "Exception on the worker thread");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when no thread can be started; the error's number goes into the
        // result.
        return VrResult("std::thread", e.code().value());
    }
    return VrResult(VrError::eNoError);
}
