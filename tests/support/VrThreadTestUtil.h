#pragma once
// Helpers of the thread tests: the log lines written during a test, the system's view of the
// process's threads, and a bounded wait for conditions another thread brings about.
#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace vrthreadtest {

// Every line the logger writes in this process; installed once and never removed, since threads
// of an earlier test may still log while the next one starts.
class LineCollector : public ILogTarget {
public:
    void write(const char* line) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line != NULL ? line : "");
    }
    std::vector<std::string> linesFrom(size_t first) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (first >= _lines.size()) return std::vector<std::string>();
        return std::vector<std::string>(_lines.begin() + static_cast<std::ptrdiff_t>(first), _lines.end());
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines.size();
    }

    static LineCollector& instance() {
        static std::shared_ptr<LineCollector> s_collector = [] {
            auto collector = std::make_shared<LineCollector>();
            vrLogSetDebugEnabled(true);
            vrLogRemoveTarget();
            vrLogSetTarget(collector, 0);
            return collector;
        }();
        return *s_collector;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// The lines written from its construction on.
class LogLines {
public:
    LogLines() : _first(LineCollector::instance().size()) {
        // A distinct line first, so that nothing is collapsed into a line of an earlier test.
        static int serial = 0;
        vrLog(1, NULL, NULL, "thread test mark %d", ++serial);
    }
    std::vector<std::string> lines() { return LineCollector::instance().linesFrom(_first); }
    // A line holding every one of the texts.
    bool containsAll(const std::vector<std::string>& texts) {
        for (const std::string& line : lines()) {
            bool all = true;
            for (const std::string& t : texts) {
                if (line.find(t) == std::string::npos) {
                    all = false;
                    break;
                }
            }
            if (all) return true;
        }
        return false;
    }
    bool contains(const std::string& text) { return containsAll(std::vector<std::string>{text}); }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    size_t _first;
};

inline pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The system's name of one of this process's threads ("" when it has ended).
inline std::string systemThreadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Names of every thread of the process, as /proc/self/task/*/comm shows them.
inline std::vector<std::string> allSystemThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(in, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

inline size_t threadCount() { return allSystemThreadNames().size(); }

// Yields until done() holds or 10 s have passed; answers done().
inline bool waitUntil(const std::function<bool()>& done, int seconds = 10) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        usleep(1000);
    }
    return true;
}

// Blocks the calling thread for ever in condition waits, cancellation points through which a
// cancellation unwinds cleanly (ThreadSanitizer included; it loses track of a thread cancelled
// inside sleep calls). Plain pthread objects keep the test independent of the runtime's own waits.
[[noreturn]] inline void blockUntilCancelled() {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t never = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mutex);
    struct Unlock {
        pthread_mutex_t* m;
        ~Unlock() { pthread_mutex_unlock(m); }
    } unlock{&mutex};
    for (;;) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&never, &mutex, &until);
    }
}

// Upper bound of the waits in these tests: long enough never to fire on a sound build.
const vruint32 kBoundMs = 10000;

}  // namespace vrthreadtest
