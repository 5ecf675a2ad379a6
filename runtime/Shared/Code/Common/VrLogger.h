#pragma once
// The process-wide logger behind vrLog: record order is collapser, buffer, listener, target.
#include <memory>
#include <mutex>
#include <pthread.h>
#include "VrLog.h"
#include "VrLogBuffer.h"
#include "VrLogCollapser.h"
#include "VrLogFormatter.h"
#include "VrLogInterfaces.h"
#include "VrLogTargets.h"

class VrLogger {
public:
    // Created on first use, never destroyed.
    static VrLogger& getInstance();

    void log(vrint32 level, const char* function, const char* component, const char* format, va_list args)
        VR_PRINTF_FORMAT(5, 0);
    // Time stamp, buffer, listener, then the formatted line to the target.
    void dispatch(vrint32 level, const char* appName, const char* threadText, const char* function,
                  const char* component, const char* message);

    VrResultCode setTarget(const std::shared_ptr<ILogTarget>& target, vrint32 replayMode);
    VrResultCode removeTarget();
    std::shared_ptr<ILogTarget> getTarget();
    VrResultCode setListener(const std::shared_ptr<ILogListener>& listener);
    VrResultCode removeListener();

    void setAppName(const char* name);
    const char* getAppName();
    void copyAppName(VrBoundedString& out);

    void setThreadName(const char* name, bool appendThreadId);
    void clearThreadName();
    void getThreadText(VrBoundedString& out);

    const std::shared_ptr<VrLogBuffer>& getBuffer() const { return _buffer; }
    const std::shared_ptr<VrLogCollapser>& getCollapser() const { return _collapser; }
    const std::shared_ptr<ILogFormatter>& getFormatter() const { return _formatter; }
    const std::shared_ptr<VrLogTargetConsole>& getConsole() const { return _console; }
    const std::shared_ptr<VrLogTargetStdOut>& getStdOut() const { return _stdOut; }

private:
    VrLogger();
    VrLogger(const VrLogger&) = delete;
    VrLogger& operator=(const VrLogger&) = delete;

    vruint32 getThreadId();

    // Guards the application name, the target and the listener, which may change while others log.
    std::mutex _mutex;
    // Held while a record is buffered and its target chosen, and while a new target is installed
    // and the buffer replayed to it: a record in flight is written by the replay or by its own
    // thread, never by both. Records that the new target logs during its replay do not take it.
    std::mutex _installMutex;
    VrBoundedString _appName;
    std::shared_ptr<ILogListener> _listener;
    std::shared_ptr<ILogTarget> _target;
    std::shared_ptr<VrLogBuffer> _buffer;
    std::shared_ptr<VrLogCollapser> _collapser;
    std::shared_ptr<ILogFormatter> _formatter;
    std::shared_ptr<VrLogTargetConsole> _console;
    std::shared_ptr<VrLogTargetStdOut> _stdOut;

    pthread_key_t _nameSlot;
    bool _nameSlotCreated;
    pthread_key_t _idSlot;
    bool _idSlotCreated;
};
