#pragma once
// Runs proxy-script processors as tasks of a parallel director on a hand-run scheduler and
// records what they report.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JParallelDirector.h"
#include "JScheduler.h"
#include "JScriptProcessorBase.h"
#include "VrTestSupport.h"

namespace vrtest {

struct ScriptRecorder : public sockets::jinet::IScriptProcessorListener {
    void onScriptStarted() override { ++started; }
    void onScriptFinished() override { ++finished; }
    void onScriptProxy(const sockets::jinet::ProxyEndpoint& endpoint, vrint32 correction) override {
        proxies.emplace_back(std::to_string(endpoint.type) + " " + endpoint.toString().c_str(), correction);
    }
    int started = 0;
    int finished = 0;
    // "type host:port" and the correction, in report order.
    std::vector<std::pair<std::string, int>> proxies;
};

struct DirectorRecorder : public sockets::jscheduler::IParallelDirectorListener {
    void onParallelDone(bool success) override {
        ++done;
        succeeded = success;
    }
    void onParallelTimedOut() override { ++timedOut; }
    void onParallelSlotFree() override {}
    int done = 0;
    int timedOut = 0;
    bool succeeded = false;
};

// One director over the processors, each reporting to its recorder.
class ScriptRun {
public:
    ScriptRun() : directorListener(std::make_shared<DirectorRecorder>()) {
        sockets::jscheduler::JParallelDirector::create(director);
        director->setListener(directorListener);
    }
    ~ScriptRun() {
        if (director) director->cancel();
    }

    std::shared_ptr<ScriptRecorder> add(const std::shared_ptr<sockets::jinet::JScriptProcessorBase>& processor,
                                        const std::string& scriptUrl, const std::string& targetUrl = "") {
        auto recorder = std::make_shared<ScriptRecorder>();
        processor->setScriptUrl(scriptUrl.c_str());
        processor->setTargetUrl(targetUrl.c_str());
        processor->setListener(recorder.get(), recorder);
        director->addTask(processor);
        recorders.push_back(recorder);
        return recorder;
    }

    // Starts the director and runs the scheduler until it reports or the wall time runs out.
    bool run(vruint32 timeoutMs = 20000) {
        director->start(&scheduler, timeoutMs);
        for (int i = 0; i < static_cast<int>(timeoutMs / 10) + 100; ++i) {
            if (directorListener->done || directorListener->timedOut) return true;
            scheduler.runOnce(10);
        }
        return directorListener->done || directorListener->timedOut;
    }

    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<sockets::jscheduler::JParallelDirector> director;
    std::shared_ptr<DirectorRecorder> directorListener;
    std::vector<std::shared_ptr<ScriptRecorder>> recorders;
};

// Our children running the PAC evaluator, in any state (zombies included).
inline int evaluatorChildren() {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL) return -1;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(pac-eval)") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) ++count;
    }
    closedir(proc);
    return count;
}

// Waits up to two seconds for every evaluator child to be reaped.
inline bool noEvaluatorLeft() {
    for (int i = 0; i < 400; ++i) {
        if (evaluatorChildren() == 0) return true;
        usleep(5000);
    }
    return false;
}

}  // namespace vrtest
