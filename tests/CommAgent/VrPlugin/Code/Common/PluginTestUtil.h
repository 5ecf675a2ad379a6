#pragma once
// Small plugins and listeners for the plugin framework's tests.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CPluginApplication.h"
#include "CommandLine.h"

namespace plugintest {

struct Counters {
    static std::atomic<int>& created() { static std::atomic<int> n{0}; return n; }
    static std::atomic<int>& destroyed() { static std::atomic<int> n{0}; return n; }
};

class PlainPlugin : public IPlugin, public IPluginBroadcastSink {
public:
    PlainPlugin() { ++Counters::created(); }
    ~PlainPlugin() override { ++Counters::destroyed(); }
    VrResult queryInterface(const ServiceId& iid, std::shared_ptr<void>& out) override {
        if (iid != serviceids::kPluginBroadcastSink) return VrResult(VrError::eInvalidType);
        out = std::shared_ptr<void>(std::shared_ptr<int>(), static_cast<IPluginBroadcastSink*>(this));
        return VrResult(VrError::eNoError);
    }
    VrResult onBroadcast(const VrString& text, vruint32 value) override {
        lastText = text.c_str();
        lastValue = value;
        return VrResult(VrError::eNoError);
    }
    std::string lastText;
    vruint32 lastValue = 0;
};

// Calls the listener records on which thread and in which order names arrive.
class RecordingListener : public IPluginHostListener {
public:
    VrResult onPluginLoaded(const VrString& name) override { return record("+" + std::string(name.c_str())); }
    VrResult onPluginUnloaded(const VrString& name) override { return record("-" + std::string(name.c_str())); }

    VrResult record(const std::string& what) {
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(what);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        return VrResult(VrError::eNoError);
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    int delayMs = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
};

// A plugin application over a chosen command line; the command line is put back afterwards.
class AppScope {
public:
    explicit AppScope(std::vector<const char*> args = {}) {
        storeCommandLine(static_cast<int>(args.size()), args.data());
        app.reset(new CPluginApplication());
    }
    ~AppScope() {
        app->shutdown();
        app.reset();
        storeCommandLine(0, NULL);
    }
    std::unique_ptr<CPluginApplication> app;
};

}  // namespace plugintest
