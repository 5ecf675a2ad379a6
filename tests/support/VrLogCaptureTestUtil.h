#pragma once
// Records every log line (level and message) while alive, debug lines included.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace vrtest {

class LogCapture {
public:
    LogCapture() : _listener(std::make_shared<Listener>()), _wasDebug(vrLogIsDebugEnabled()) {
        vrLogSetDebugEnabled(true);
        vrLogRemoveListener();
        vrLogSetListener(_listener);
    }
    ~LogCapture() {
        vrLogRemoveListener();
        vrLogSetDebugEnabled(_wasDebug);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> hold(_listener->mutex);
        return _listener->lines;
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
    void clear() {
        std::lock_guard<std::mutex> hold(_listener->mutex);
        _listener->lines.clear();
    }

private:
    struct Listener : ILogListener {
        void onLog(vrint32 level, const char*, const char*, const char*, const char*, const char*,
                   const char* message) override {
            std::lock_guard<std::mutex> hold(mutex);
            lines.emplace_back(level, message ? message : "");
        }
        std::mutex mutex;
        std::vector<std::pair<int, std::string>> lines;
    };
    std::shared_ptr<Listener> _listener;
    bool _wasDebug;
};

}  // namespace vrtest
