#pragma once
// What the uploader does with its log at start-up, on a file of the caller's choice: records
// logged before the file exists are buffered and replayed into it, then ordinary lines, a
// collapsed run of repeats and a failure passed up through two layers.
#include <memory>

#include "VrLog.h"
#include "VrLogFile.h"
#include "VrResult.h"

namespace logdemo {

inline VrResult openSettings(const char* path)
{
    return VrResult(VrError::eNotFound, "File \"%s\" not found", path);
}

// The location of the wrap below ends up in the log.
const vrint32 kWrapLine = __LINE__ + 3;
inline VrResult loadSettings(const char* path)
{
    VR_RETURN_IF_FAILED(openSettings(path));
    return VrResult(VrError::eNoError);
}

inline bool writeDemoLog(const char* path)
{
    vrLogSetAppName("logdemo");
    vrLogSetThreadName("main", false);
    vrLog(1, NULL, NULL, "Log demo starting");
    vrLog(0, NULL, NULL, "Debug record logged before debug is switched on");

    vrLogSetDebugEnabled(true);
    std::shared_ptr<VrLogFile> file = std::make_shared<VrLogFile>();
    if (!file->create(path)) return false;
    if (vrLogSetTarget(file, 2) != VrError::eNoError) return false;

    vrLog(2, "bool writeDemoLog(const char*)", "Demo", "Warning with function and component");
    for (int i = 0; i < 4; ++i) vrLog(3, NULL, "Demo", "Connection refused, retrying");
    vrLog(1, NULL, "Demo", "Connected after %d attempts", 4);

    VrResult result = loadSettings("settings.json");
    result.logError("Loading settings failed");

    vrLog(4, NULL, NULL, "Level 4 writes no line");
    vrLog(-1, NULL, NULL, "Line without a level letter");
    vrLog(6, NULL, NULL, "Assertion failure at , demo.cpp:1. %s", "shown as critical");

    vrLogClearThreadName();
    vrLogRemoveTarget();
    return file->close();
}

}  // namespace logdemo
