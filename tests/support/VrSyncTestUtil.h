#pragma once
// Helpers of the synchronisation tests: a thread-safe capture of log records, and a bounded spin
// for conditions another thread brings about.
#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace vrsynctest {

struct LogRecord {
    vrint32 level;
    std::string message;
};

class CaptureListener : public ILogListener {
public:
    void onLog(vrint32 level, const char*, const char*, const char*, const char*, const char*,
               const char* message) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _records.push_back({level, message != NULL ? message : ""});
    }
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _records;
    }

private:
    std::mutex _mutex;
    std::vector<LogRecord> _records;
};

// Captures the records logged during its life.
class LogCapture {
public:
    LogCapture() : _listener(std::make_shared<CaptureListener>()) {
        // A distinct record first, so no line is collapsed into one of an earlier test.
        static int serial = 0;
        vrLog(0, NULL, NULL, "sync capture start %d", ++serial);
        vrLogSetListener(_listener);
    }
    ~LogCapture() { vrLogRemoveListener(); }
    std::vector<LogRecord> records() { return _listener->records(); }
    bool contains(vrint32 level, const std::string& text) {
        for (const LogRecord& r : records())
            if (r.level == level && r.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<CaptureListener> _listener;
};

// Spins (yielding) until done() holds or 10 s have passed; answers done().
inline bool waitUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        sched_yield();
    }
    return true;
}

// Upper bound of every wait in these tests: long enough never to fire on a sound build.
const vruint32 kBoundMs = 10000;

}  // namespace vrsynctest
