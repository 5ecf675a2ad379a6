#pragma once
// Runs a proxy auto-configuration (PAC) script for the target URL and registers the proxies of
// its answer. The script is fetched as the text parser fetches it (HTTP with redirects; a
// "file://" script is read directly), and an "https" one over TLS with the checks of every other
// connection, under the same size and time bounds; it is handed to "pac-eval", our evaluator
// beside the program, which runs as a limited child (see VrPlatformSandbox.h) that confines
// itself further (VrSandboxConfine.h): a pool thread of the scheduler writes the script, answers
// the evaluator's questions (name lookups through our resolver, this machine's addresses), reads
// the answer and reaps the child, and the answer comes back on the scheduler thread as the
// completion of JRunLoopExecTask. cancel kills the evaluator.
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "IProxySnifferCreator.h"
#include "JHttpRedirectCoordinator.h"
#include "JInterThreadTask.h"
#include "JPacAnswer.h"
#include "JScriptProcessorBase.h"
#include "JScriptSource.h"
#include "JSocketConnectManager.h"

namespace sockets {
namespace jinet {

class JInetConfig;
class JPacProcessor;

class IPacResultListener {
public:
    virtual ~IPacResultListener() {}
    // list: the evaluator's answer (null when none); error: why there is none (null when none).
    virtual void onPacResult(const TPacProxyList* list, const VrResult* error) = 0;
};

// One evaluator run: its blocking half talks to the child on a pool thread, its completion
// hands the outcome to the processor on the scheduler thread.
class JRunLoopExecTask : public jscheduler::JInterThreadTask {
public:
    // The wall-clock bound of one run, after which the evaluator is killed.
    static const vruint32 kRunTimeoutMs = 5000;
    // Any thread: another bound for the runs that start afterwards (tests); 0 restores the default.
    static void setRunTimeoutMs(vruint32 ms);

    // The evaluator gets the constructing thread's "TZ", if any, and nothing else of its
    // environment.
    JRunLoopExecTask(const std::weak_ptr<JPacProcessor>& processor, const std::string& evaluatorPath,
                     const std::string& input);
    ~JRunLoopExecTask() override;

    VrResult executeBlocking() override;
    void executeTask(jscheduler::IScheduler* scheduler) override;

    // Any thread: kills the evaluator, or keeps it from starting.
    void kill();

    const PacEvalOutput& getOutput() const { return _output; }
    // The evaluator's process id once started (-1 before); for diagnostics and tests.
    pid_t getChildPid();

private:
    VrResult _converse(int io, int pidfd, PacEvalReader& reader);

    std::weak_ptr<JPacProcessor> _processor;
    std::string _evaluatorPath;
    std::string _input;
    std::string _timeZone;  // "TZ=..." or empty
    PacEvalOutput _output;
    std::mutex _mutex;
    int _pidfd;
    pid_t _pid;
    bool _killed;
};

class JPacProcessor : public IPacResultListener,
                      public JScriptProcessorBase,
                      public jhttp::IHttpDataListener,
                      public IHttpRedirectListener,
                      public std::enable_shared_from_this<JPacProcessor> {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JPacProcessor>& out);
    ~JPacProcessor() override;

    // Any thread: where "pac-eval" is; empty (the default) for the one beside the running program.
    static void setEvaluatorPath(const std::string& path);
    static std::string getEvaluatorPath();

    void setConfig(JInetConfig* config);
    // The time the script sees (seconds since 1970, UTC) and the local offset from UTC in
    // seconds; without it, the time of the run.
    void setEvaluationTime(vrint64 time, vrint64 utcOffset);

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;
    void onPacResult(const TPacProxyList* list, const VrResult* error) override;

    // IHttpDataListener and IHttpRedirectListener: the script's download.
    void onDataResponse(const jhttp::JHttpResponse& response, VrMemBlock& body) override;
    void onDataFailed(const VrResult& result, const jhttp::JHttpResponse& response) override;
    void onDataTimedOut() override;
    void onRedirect(const VrString& location, vruint32 status) override;
    void onRedirectLimit() override;

    // How the processing ended: 2000 with an answer, else the failure (URL, download, evaluator).
    const VrResult& getResult() const { return _result; }
    std::shared_ptr<JRunLoopExecTask> getRunLoopTask() const { return _runLoopTask; }

    // From the run's completion.
    void _onEvaluated(JRunLoopExecTask* task, const VrResult& result);

private:
    template <class Processor>
    friend VrResult createDownloadingProcessor(std::shared_ptr<Processor>& out);
    JPacProcessor(const std::shared_ptr<jscheduler::JSocketConnectManager>& manager,
                  const std::shared_ptr<JHttpDataRedirectCoordinator>& coordinator);

    VrResult _processPacUrl();
    void _evaluate(const std::string& script);
    void _stopRun();
    void _handleResult(const TPacProxyList* list, const VrResult* error);
    void _finish();

    jscheduler::IScheduler* _scheduler;
    std::shared_ptr<JRunLoopExecTask> _runLoopTask;
    std::shared_ptr<jscheduler::JSocketConnectManager> _connectManager;
    std::shared_ptr<JHttpDataRedirectCoordinator> _dataCoordinator;
    std::string _targetHost;
    bool _fixedTime;
    vrint64 _time;
    vrint64 _utcOffset;
    VrResult _result;
    bool _finished;
};

}  // namespace jinet
}  // namespace sockets
