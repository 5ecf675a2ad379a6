#pragma once
// Keeps the first records of a run until a log target exists.
#include <atomic>
#include <mutex>
#include <vector>
#include "VrLogData.h"
#include "VrLogInterfaces.h"

class VrLogBuffer : public ILogBuffer {
public:
    static const size_t kMaxRecords = 100;

    VrLogBuffer();
    ~VrLogBuffer() override;

    // Keeps a copy while enabled and holding fewer than kMaxRecords: the first records, not the last.
    void onLog(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
               const char* function, const char* component, const char* message) override;
    void setEnabled(bool enabled) override;
    // Drops every record and disables the buffer.
    void clear() override;
    // Oldest first; with drop the records go and the buffer is disabled (unless it held none).
    void replay(const std::shared_ptr<ILogListener>& listener, bool drop) override;
    void replay(const std::shared_ptr<ILogTarget>& target, const std::shared_ptr<ILogFormatter>& formatter,
                bool drop) override;

    bool isEnabled() const { return _enabled; }
    size_t getCount() const;

private:
    mutable std::mutex _mutex;
    std::vector<VrLogData> _records;
    std::atomic<bool> _enabled;
};
