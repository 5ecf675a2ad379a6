#pragma once
// The parts of the logger: where lines go, who sees records, how lines look.
#include <memory>
#include "VrResult.h"

class VrLogData;
class VrLogCollapserData;

// Text arguments are NUL-terminated; NULL and "" both mean an absent field.
class ILogTarget {
public:
    virtual ~ILogTarget() {}
    virtual void write(const char* line) = 0;
};

class ILogListener {
public:
    virtual ~ILogListener() {}
    virtual void onLog(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                       const char* function, const char* component, const char* message) = 0;
};

class ILogFormatter {
public:
    virtual ~ILogFormatter() {}
    virtual VrResultCode getTimeStamp(VrBoundedString& out) = 0;
    // 2000 with the line in out, or 2013 when the record gives no line.
    virtual VrResultCode formatMessage(vrint32 level, const char* timeStamp, const char* appName,
                                       const char* threadText, const char* function, const char* component,
                                       const char* message, VrBoundedString& out) = 0;
    virtual VrResultCode formatRecord(const VrLogData& record, VrBoundedString& out) = 0;
    virtual bool getLevelPrefix(vrint32 level, VrBoundedString& out) = 0;
    virtual bool formatLine(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                            const char* function, const char* component, const char* message,
                            VrBoundedString& out) = 0;
};

class ILogBuffer : public ILogListener {
public:
    virtual void setEnabled(bool enabled) = 0;
    virtual void clear() = 0;
    virtual void replay(const std::shared_ptr<ILogListener>& listener, bool drop) = 0;
    virtual void replay(const std::shared_ptr<ILogTarget>& target, const std::shared_ptr<ILogFormatter>& formatter,
                        bool drop) = 0;
};

class ILogCollapser {
public:
    virtual ~ILogCollapser() {}
    virtual VrResultCode flushThread() = 0;
    // 2000 when the record was handled (suppressed or dispatched); otherwise the caller dispatches it.
    virtual VrResultCode collapse(vrint32 level, const char* appName, const char* threadText, const char* function,
                                  const char* component, const char* message) = 0;
    virtual VrResultCode emitRepeatNotice(VrLogCollapserData* data) = 0;
};
