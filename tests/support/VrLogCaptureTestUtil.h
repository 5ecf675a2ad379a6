#pragma once
// Records every log line (level, function, component and message) while alive, debug lines
// included.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace vrtest {

struct LogRecord {
    int level;
    std::string function;
    std::string component;
    std::string message;
    // The logging thread's name as the log shows it (may carry a thread-id suffix).
    std::string thread;
};

class LogCapture {
public:
    LogCapture() : _listener(std::make_shared<Listener>()), _wasDebug(vrLogIsDebugEnabled()) {
        vrLogSetDebugEnabled(true);
        vrLogRemoveListener();
        // A distinct line first, so the logger never folds a first line into a repeat of one
        // logged before this capture.
        static int serial = 0;
        vrLog(0, NULL, NULL, "log capture start %d", ++serial);
        vrLogSetListener(_listener);
    }
    ~LogCapture() {
        vrLogRemoveListener();
        vrLogSetDebugEnabled(_wasDebug);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> hold(_listener->mutex);
        return _listener->records;
    }
    std::vector<std::pair<int, std::string>> lines() {
        std::vector<std::pair<int, std::string>> out;
        for (const LogRecord& r : records()) out.emplace_back(r.level, r.message);
        return out;
    }
    // Messages at the level (all levels with -1).
    std::vector<std::string> messages(int level = -1) {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (level < 0 || line.first == level) out.push_back(line.second);
        return out;
    }
    bool has(int level, const std::string& message) {
        for (const auto& line : lines())
            if (line.first == level && line.second == message) return true;
        return false;
    }
    // Every message, each followed by a newline.
    std::string text() {
        std::string out;
        for (const LogRecord& r : records()) out += r.message + "\n";
        return out;
    }
    // A line at the level whose message holds text / starts with start.
    bool contains(int level, const std::string& text) {
        for (const auto& line : lines())
            if (line.first == level && line.second.find(text) != std::string::npos) return true;
        return false;
    }
    bool startsWith(int level, const std::string& start) {
        for (const auto& line : lines())
            if (line.first == level && line.second.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(_listener->mutex);
        _listener->records.clear();
    }

private:
    struct Listener : ILogListener {
        void onLog(vrint32 level, const char*, const char*, const char* threadText, const char* function,
                   const char* component, const char* message) override {
            std::lock_guard<std::mutex> hold(mutex);
            records.push_back({level, function ? function : "", component ? component : "", message ? message : "",
                               threadText ? threadText : ""});
        }
        std::mutex mutex;
        std::vector<LogRecord> records;
    };
    std::shared_ptr<Listener> _listener;
    bool _wasDebug;
};

}  // namespace vrtest
