#pragma once
// Link-state sources for link monitor tests: the monitor watches what the test sets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "VrLinkState.h"

namespace vrtest {

const auto kLinkBound = std::chrono::seconds(20);

// A source whose link the test sets; each set is one change notification.
class FakeLinkSource : public vrplatform::ILinkStateSource {
public:
    bool open(std::string& why) override {
        std::lock_guard<std::mutex> hold(_m);
        ++opens;
        if (!openWorks) why = "refused by the test";
        return openWorks;
    }
    bool waitForChange() override {
        std::unique_lock<std::mutex> hold(_m);
        _cv.wait(hold, [&] { return _woken || _failed || _pending > 0; });
        if (_woken || _failed) {
            _waitEnded = true;
            _cv.notify_all();
            return false;
        }
        --_pending;
        _cv.notify_all();
        return true;
    }
    void wake() override {
        std::lock_guard<std::mutex> hold(_m);
        _woken = true;
        _cv.notify_all();
    }
    bool readLinkType(int32_t& type) override {
        std::lock_guard<std::mutex> hold(_m);
        ++_reads;
        if (!_known) return false;
        type = _type;
        return true;
    }
    // The link reads as type (or cannot be told) and a change is signalled.
    void set(int32_t type, bool known = true) {
        std::lock_guard<std::mutex> hold(_m);
        _type = type;
        _known = known;
        ++_pending;
        _cv.notify_all();
    }
    void setQuietly(int32_t type, bool known = true) {
        std::lock_guard<std::mutex> hold(_m);
        _type = type;
        _known = known;
    }
    // Waits until the watching thread has seen every signalled change.
    bool drained() {
        std::unique_lock<std::mutex> hold(_m);
        return _cv.wait_for(hold, kLinkBound, [&] { return _pending == 0; });
    }
    bool waitEnded() {
        std::unique_lock<std::mutex> hold(_m);
        return _cv.wait_for(hold, kLinkBound, [&] { return _waitEnded; });
    }
    bool woken() {
        std::lock_guard<std::mutex> hold(_m);
        return _woken;
    }
    // The notifications fail for good: the pending and every later wait return false.
    void failForGood() {
        std::lock_guard<std::mutex> hold(_m);
        _failed = true;
        _cv.notify_all();
    }
    // readLinkType calls so far, on any thread.
    int reads() {
        std::lock_guard<std::mutex> hold(_m);
        return _reads;
    }

    bool openWorks = true;
    int opens = 0;

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _pending = 0;
    bool _woken = false;
    bool _failed = false;
    bool _waitEnded = false;
    int _reads = 0;
    bool _known = true;
    int32_t _type = 1;
};

}  // namespace vrtest
