/*
 * Fetches a proxy script, has a separate sandboxed program run it and reports the proxies it
 * names. start checks the URLs and the evaluator, then reads a local script or has the data
 * coordinator download one; both ways lead to _evaluate, which queues a JRunLoopExecTask with the
 * scheduler. That task spawns the child, sends the request, answers its address questions and
 * hands the outcome to _onEvaluated. Results and failures meet in onPacResult, which reports
 * proxies before _finish sends the final notification. _finished guards against a second ending,
 * and the task's mutex guards the child's descriptor against a concurrent kill.
 */
#include "JPacProcessor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "JDnsUtil.h"
#include "JHttp11Policy.h"
#include "JHttpUrl.h"
#include "JInetConfig.h"
#include "JScriptSource.h"
#include "JSocketCreator.h"
#include "VrLog.h"
#include "VrPlatformSandbox.h"

namespace sockets {
namespace jinet {

namespace {

// The mutex and the path string below are allocated on first use and never deleted, so no static
// destructor takes them away from a thread still running at exit.
std::mutex& evaluatorPathMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::string& evaluatorPathSetting() {
    static std::string* path = new std::string();
    return *path;
}

std::string besideProgram(const char* name) {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // program at "/opt/x/prog" gives "/opt/x/" plus the name; on failure the empty path later
    // fails the access check in _processPacUrl.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    std::string path(self, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1) + name;
}

// Zero means no override, and _converse then uses kRunTimeoutMs. Atomic, because it may be set
// while a run reads it on another thread.
std::atomic<vruint32> gRunTimeoutMs(0);

// A steady clock, so that changing the system time neither stretches nor cuts short a run.
vrint64 monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the evaluator's questions ----

const size_t kMaxAnsweredAddresses = 64;

// A name as the resolver takes it: letters, digits, "-", "_" and ".", at most 253 of them; the
// evaluator asks nothing else, and nothing else reaches the resolver or the log.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > kMaxPacQuestionName) return false;
    for (char c : host) {
        // The cast is needed because isalnum is undefined for negative values other than EOF,
        // which a plain char above 0x7f can be.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

void addAddress(std::string& out, int family, const void* bytes, size_t& count) {
    char text[INET6_ADDRSTRLEN];
    if (count >= kMaxAnsweredAddresses || inet_ntop(family, bytes, text, sizeof(text)) == NULL) return;
    if (!out.empty()) out += ";";
    out += text;
    ++count;
}

// The name's addresses through our resolver, IPv4 first; empty when it does not resolve.
std::string nameAnswer(const std::string& name) {
    std::string out;
    if (!isHostName(name)) return out;
    jscheduler::TIpv4List v4;
    jscheduler::TIpv6List v6;
    if (jscheduler::JDnsUtil::ipFromString(name.c_str(), v4, v6).isError()) return out;
    size_t count = 0;
    for (const jscheduler::IPV4& a : v4) addAddress(out, AF_INET, &a, count);
    for (const jscheduler::IPV6& a : v6) addAddress(out, AF_INET6, a.bytes, count);
    return out;
}

// The interface of the IPv4 default route, from /proc/net/route.
std::string defaultRouteInterface() {
    // The "e" opens the file close-on-exec, so a child spawned meanwhile by another thread does
    // not inherit it.
    FILE* f = fopen("/proc/net/route", "re");
    if (f == NULL) return std::string();
    char line[512];
    std::string found;
    unsigned long bestMetric = ~0UL;
    while (fgets(line, sizeof(line), f) != NULL) {
        char iface[64];
        unsigned long dest = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        // The heading line of the table does not scan as eight fields and is skipped here like a
        // damaged line.
        if (sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", iface, &dest, &gateway, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        // Destination and mask both zero mark a default route, and flag bit 1 means the route is
        // up.
        if (dest != 0 || mask != 0 || (flags & 1) == 0) continue;
        // The lowest metric wins and a tie keeps the earlier line: with eth0 at 100 and wlan0 at
        // 600, eth0 is chosen.
        if (found.empty() || metric < bestMetric) {
            found = iface;
            bestMetric = metric;
        }
    }
    fclose(f);
    return found;
}

// This machine's addresses on its default route's interface, IPv4 first; empty without one.
std::string mineAnswer() {
    std::string out;
    std::string name = defaultRouteInterface();
    struct ifaddrs* list = NULL;
    if (name.empty() || getifaddrs(&list) != 0) return out;
    size_t count = 0;
    // One pass over the list for each family puts IPv4 first, whatever order getifaddrs returned.
    for (int family : {AF_INET, AF_INET6}) {
        for (struct ifaddrs* i = list; i != NULL; i = i->ifa_next) {
            if (i->ifa_addr == NULL || i->ifa_name == NULL || name != i->ifa_name) continue;
            if (i->ifa_addr->sa_family != family) continue;
            if (family == AF_INET)
                addAddress(out, AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, count);
            else
                addAddress(out, AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, count);
        }
    }
    freeifaddrs(list);
    return out;
}

// One name lookup on a thread of its own, so that the run's bound holds however long the
// resolver takes: the conversation waits on its event with the evaluator, and a run that ends
// first leaves the lookup to finish and release this on its own.
struct NameLookup {
    std::mutex mutex;
    std::string answer;
    int event = -1;
    // Runs when the last shared_ptr goes, be it the conversation's or the thread's. The thread
    // therefore never writes to a descriptor that was closed and whose number was reused.
    ~NameLookup() {
        if (event >= 0) close(event);
    }
};

std::shared_ptr<NameLookup> startNameLookup(const std::string& name) {
    std::shared_ptr<NameLookup> lookup(new (std::nothrow) NameLookup());
    if (!lookup) return lookup;
    lookup->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->event < 0) return std::shared_ptr<NameLookup>();
    try {
        // Both captures are copies: the thread shares ownership of the lookup and has its own
        // name, so neither depends on the caller's stack.
        std::thread([lookup, name]() {
            std::string answer = nameAnswer(name);
            {
                std::lock_guard<std::mutex> hold(lookup->mutex);
                lookup->answer.swap(answer);
            }
            // The event is signalled only after the answer is stored, so a conversation woken by
            // it finds the complete text under the mutex.
            uint64_t one = 1;
            ssize_t ignored = write(lookup->event, &one, sizeof(one));
            (void)ignored;
        }).detach();
    } catch (const std::system_error&) {
        // If no thread can be started, the caller gets an empty pointer and answers the question
        // with an empty record instead of ending the run.
        return std::shared_ptr<NameLookup>();
    }
    return lookup;
}

void appendRecord(std::string& out, char kind, const std::string& value) {
    char head[32];
    snprintf(head, sizeof(head), "%c%zu:", kind, value.size());
    out += head;
    out += value;
}

}  // namespace

// ---- one evaluator run ----

JRunLoopExecTask::JRunLoopExecTask(const std::weak_ptr<JPacProcessor>& processor, const std::string& evaluatorPath,
                                   const std::string& input)
    : _processor(processor), _evaluatorPath(evaluatorPath), _input(input), _pidfd(-1), _pid(-1), _killed(false) {
    // The script's own Date then tells the time as the time functions do.
    const char* zone = getenv("TZ");
    if (zone != NULL) _timeZone = std::string("TZ=") + zone;
}

JRunLoopExecTask::~JRunLoopExecTask() {}

void JRunLoopExecTask::setRunTimeoutMs(vruint32 ms) { gRunTimeoutMs = ms; }

// May come at any moment of the run. Before the child exists only the flag is left, which
// executeBlocking checks; afterwards the descriptor is used under the mutex, so it cannot be
// closed in between.
void JRunLoopExecTask::kill() {
    std::lock_guard<std::mutex> hold(_mutex);
    _killed = true;
    if (_pidfd >= 0) vrplatform::killSandboxed(_pidfd);
}

pid_t JRunLoopExecTask::getChildPid() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _pid;
}

// Spawns the evaluator, holds the conversation, then closes the socket and reaps the child on
// success and failure alike. A conversation error takes precedence over the exit status, and that
// over what the reader collected.
VrResult JRunLoopExecTask::executeBlocking() {
    {
        std::lock_guard<std::mutex> hold(_mutex);
        if (_killed) return VrResult(VrError::eSomeError, "PAC evaluation cancelled");
    }
    std::string path = _evaluatorPath;
    char* argv[] = {&path[0], NULL};
    // The environment handed over holds TZ at most; when TZ is unset the list is empty.
    char* envp[] = {_timeZone.empty() ? NULL : &_timeZone[0], NULL};
    vrplatform::SandboxLimits limits;
    vrplatform::SandboxChild child;
    int e = vrplatform::spawnSandboxed(path.c_str(), argv, limits, child, envp);
    if (e != 0) return VrResult(VrError::eNotInitialized, "Can't start the PAC evaluator: %s", strerror(e));
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _pid = child.pid;
        _pidfd = child.pidfd;
        // A kill that arrived after the first check and before _pidfd was set found no child to
        // end, so it is made good here.
        if (_killed) vrplatform::killSandboxed(_pidfd);
    }
    PacEvalReader reader;
    VrResult r = _converse(child.io, child.pidfd, reader);
    close(child.io);
    int exitCode = -1;
    {
        // Whatever the conversation came to, the child does not outlive its run.
        std::lock_guard<std::mutex> hold(_mutex);
        // Only an error needs the kill: a conversation without one ends after the child's exit has
        // been seen.
        if (r.isError()) vrplatform::killSandboxed(_pidfd);
    }
    int reaped = vrplatform::reapSandboxed(child.pid, exitCode);
    {
        std::lock_guard<std::mutex> hold(_mutex);
        // Closed and set to -1 in one locked step, so kill() sees either the child's descriptor or
        // none, never a number reused for something else.
        close(_pidfd);
        _pidfd = -1;
    }
    if (r.isError()) return r;
    // A nonzero status discards even a complete answer: the records read are then not copied to
    // _output.
    if (reaped != 0 || exitCode != 0)
        return VrResult(VrError::eSomeError, "PAC evaluator ended with status %d", exitCode);
    return reader.result(_output);
}

// One poll loop serves three descriptors: the evaluator's socket, its pidfd and the event of a
// running name lookup. Sending and receiving share the loop without blocking, because an evaluator
// waiting to write while we wait to send would stall both sides. Success means that the output
// ended and the child exited, not that the answer was valid; the reader's result tells that.
VrResult JRunLoopExecTask::_converse(int io, int pidfd, PacEvalReader& reader) {
    fcntl(io, F_SETFL, fcntl(io, F_GETFL) | O_NONBLOCK);
    const vruint32 bound = gRunTimeoutMs != 0 ? gRunTimeoutMs.load() : kRunTimeoutMs;
    const vrint64 deadline = monotonicMs() + bound;
    // What goes to the evaluator: the input, then an answer for each question.
    std::string toSend;
    // Takes the input out of the task without copying the script, which leaves _input empty
    // afterwards.
    toSend.swap(_input);
    size_t written = 0;
    bool writing = true;
    bool eof = false;
    bool exited = false;
    std::shared_ptr<NameLookup> lookup;  // the question being looked up, one at a time
    char buffer[16384];
    while (!(eof && exited)) {
        // Computed anew on each turn from a fixed deadline, so interrupted polls or output
        // arriving in small pieces do not prolong the run.
        vrint64 left = deadline - monotonicMs();
        if (left <= 0) return VrResult(VrError::eTimeout, "PAC evaluator timed out");
        struct pollfd fds[3];
        // poll ignores a negative descriptor. A socket at its end or the pidfd of an exited child
        // would stay ready and make the loop spin.
        fds[0].fd = eof ? -1 : io;
        // Writability is asked for only while bytes are pending, since an idle socket is nearly
        // always writable and poll would return at once.
        fds[0].events = static_cast<short>((writing && written < toSend.size() ? POLLOUT : 0) | POLLIN);
        fds[0].revents = 0;
        fds[1].fd = exited ? -1 : pidfd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        fds[2].fd = lookup ? lookup->event : -1;
        fds[2].events = POLLIN;
        fds[2].revents = 0;
        int n = poll(fds, 3, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VrResult(VrError::eIOError, "Can't wait for the PAC evaluator");
        // Exit alone does not end the loop, because the child's last output may still wait in the
        // socket; it is read until end of file.
        if (fds[1].revents != 0) exited = true;
        if (lookup && fds[2].revents != 0) {
            std::string answer;
            {
                std::lock_guard<std::mutex> hold(lookup->mutex);
                answer.swap(lookup->answer);
            }
            // Frees the slot, so the question loop further down can start the next lookup in this
            // same turn.
            lookup.reset();
            appendRecord(toSend, 'L', answer);
        }
        if (writing && written < toSend.size() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            size_t chunk = toSend.size() - written;
            if (chunk > 65536) chunk = 65536;
            // MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE that would
            // end this process.
            ssize_t sent = send(io, toSend.data() + written, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) written += static_cast<size_t>(sent);
            // A lasting send error stops only the writing. Reading goes on, so an answer or error
            // text the evaluator has already written is still taken.
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) writing = false;
            // written is an offset into toSend, so both are reset together. Answers appended
            // before that point simply follow the unsent rest.
            if (written == toSend.size()) {
                toSend.clear();
                written = 0;
            }
        }
        if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = recv(io, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) {
                VrResult r = reader.take(buffer, static_cast<size_t>(got));
                if (r.isError()) return r;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                eof = true;
            }
        }
        // Questions are answered in order, within the run's bound like everything else.
        PacEvalQuestion question;
        // An 'L' record does not say which question it answers, so the order is all that pairs
        // them. The loop therefore stops at a started lookup; a question about this machine behind
        // it waits although its answer needs no resolver.
        while (!lookup && !eof && reader.nextQuestion(question)) {
            if (question.kind == PacEvalQuestion::eMine) {
                appendRecord(toSend, 'L', mineAnswer());
                continue;
            }
            if (!isHostName(question.name)) {
                // A refused name still gets an answer, the empty record "L0:", so that later
                // answers stay matched to their questions.
                appendRecord(toSend, 'L', std::string());
                continue;
            }
            lookup = startNameLookup(question.name);
            if (!lookup) appendRecord(toSend, 'L', std::string());
        }
    }
    return VrResult(VrError::eNoError);
}

void JRunLoopExecTask::executeTask(jscheduler::IScheduler*) {
    // The task holds only a weak reference, so a queued run does not keep the processor alive; if
    // it is gone, the result is dropped.
    std::shared_ptr<JPacProcessor> processor = _processor.lock();
    if (processor) processor->_onEvaluated(this, getResult());
}

// ---- the processor ----

JPacProcessor::JPacProcessor(const std::shared_ptr<jscheduler::JSocketConnectManager>& manager,
                             const std::shared_ptr<JHttpDataRedirectCoordinator>& coordinator)
    : _scheduler(NULL), _connectManager(manager), _dataCoordinator(coordinator), _fixedTime(false), _time(0),
      _utcOffset(0), _result(VrError::eNoError), _finished(false) {
    _dataCoordinator->setAllowTls(true);
}

JPacProcessor::~JPacProcessor() {
    // The listeners go first, so that nothing reported while cancelling reaches an object being
    // destroyed.
    _dataCoordinator->setListener(NULL);
    _dataCoordinator->setRedirectListener(NULL);
    // An ended processing left nothing on the scheduler, which may be gone by now.
    if (_scheduler != NULL && !_finished) {
        // These steps repeat those of cancel(), which cannot be called here: its shared_from_this
        // fails once the last owner has gone.
        _stopRun();
        _dataCoordinator->cancel();
        _connectManager->cancel();
    }
}

VrResult JPacProcessor::create(std::shared_ptr<JPacProcessor>& out) { return createDownloadingProcessor(out); }

void JPacProcessor::setEvaluatorPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(evaluatorPathMutex());
    evaluatorPathSetting() = path;
}

std::string JPacProcessor::getEvaluatorPath() {
    {
        std::lock_guard<std::mutex> hold(evaluatorPathMutex());
        // An empty setting means the default, so setting an empty path returns to the program
        // beside this one. The copy is made under the lock.
        if (!evaluatorPathSetting().empty()) return evaluatorPathSetting();
    }
    return besideProgram("pac-eval");
}

void JPacProcessor::setConfig(JInetConfig* config) {
    _dataCoordinator->setConfig(config);
    // With a null config the connect manager keeps the socket creator it has.
    if (config != NULL) _connectManager->setSocketCreator(config->createTcpSocketCreator(false));
}

void JPacProcessor::setEvaluationTime(vrint64 time, vrint64 utcOffset) {
    _fixedTime = true;
    _time = time;
    _utcOffset = utcOffset;
}

void JPacProcessor::start(jscheduler::IScheduler* scheduler) {
    // Holds the object through the call, since a notified listener may drop the last outside
    // reference. The other entry points do the same.
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    _scheduler = scheduler;
    _finished = false;
    _notifyStarted();
    VrResult r = _processPacUrl();
    // Only errors found before any work began come back here. Later failures pass through
    // onPacResult, which finishes by itself.
    if (r.isError()) {
        _result = r;
        _finish();
    }
}

VrResult JPacProcessor::_processPacUrl() {
    std::string path;
    const bool file = isFileScriptUrl(_scriptUrl, path);
    jhttp::JHttpUrlParser script(_scriptUrl);
    // A file URL needs a nonempty path and any other must parse as an HTTP URL; the scheme is
    // checked further down.
    if (file ? path.empty() : !script.isValid()) {
        vrLog(1, NULL, NULL, "Invalid URL for Mac proxy script: %s", scriptUrlForLog(_scriptUrl).c_str());
        return VrResult(VrError::eBadParameter, "Invalid PAC URL");
    }
    jhttp::JHttpUrlParser target(_targetUrl);
    // The target must spell out its scheme: "example.com/a" is refused even if the parser would
    // accept it.
    if (_targetUrl.find("://") == VrString::npos || !target.isValid())
        return VrResult(VrError::eBadParameter, "Can't convert target URL");
    _targetHost = target.getHost().c_str();
    // An "https" script comes straight over TLS, as browsers fetch it; other schemes not at all.
    if (!file && script.getScheme() != "http" && script.getScheme() != "https")
        return VrResult(VrError::eBadParameter, "Can't convert PAC URL");

    vrLog(1, NULL, NULL, "%s: init PAC download and execution", __PRETTY_FUNCTION__);
    // Checked before the script is read or downloaded, so that a missing evaluator costs no
    // network traffic.
    if (access(getEvaluatorPath().c_str(), X_OK) != 0)
        return VrResult(VrError::eNotInitialized, "Error initializing PAC execution");

    if (file) {
        std::string text;
        VrResult read = readLocalScript(path, text);
        if (read.isError()) {
            // This already finishes the processing, so eNoError is returned to keep start from
            // overwriting the result.
            onPacResult(NULL, &read);
            return VrResult(VrError::eNoError);
        }
        _evaluate(text);
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<jhttp::IHttpPolicy> policy(new (std::nothrow)
                                                   jhttp::JHttp11BasicPolicy(script.getHostAndPort().c_str()));
    if (!policy) return VR_RESULT_NEW(VrError::eNoMemory);
    _dataCoordinator->setPolicy(policy);
    _dataCoordinator->setUrl(_scriptUrl.c_str());
    _dataCoordinator->start(_scheduler, getRemainingTime());
    return VrResult(VrError::eNoError);
}

void JPacProcessor::_evaluate(const std::string& script) {
    PacEvalRequest request;
    request.script = script;
    request.url = _targetUrl.c_str();
    request.host = _targetHost;
    if (_fixedTime) {
        request.time = _time;
        request.utcOffset = _utcOffset;
    } else {
        time_t now = time(NULL);
        struct tm local;
        localtime_r(&now, &local);
        request.time = now;
        // Seconds east of UTC with daylight saving included: two hours ahead gives 7200, sent as
        // "Z4:7200".
        request.utcOffset = local.tm_gmtoff;
    }
    std::shared_ptr<JRunLoopExecTask> task(new (std::nothrow) JRunLoopExecTask(
        shared_from_this(), getEvaluatorPath(), composePacEvalInput(request)));
    if (!task) {
        VrResult failed = VR_RESULT_NEW(VrError::eNoMemory);
        onPacResult(NULL, &failed);
        return;
    }
    // Stored before the task is queued, because _onEvaluated accepts a result only from the task
    // held here.
    _runLoopTask = task;
    _scheduler->runInterThreadTask(task);
}

void JPacProcessor::_onEvaluated(JRunLoopExecTask* task, const VrResult& result) {
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    // Drops the result of a run that was stopped or replaced, or that ends after the processing
    // has finished.
    if (_finished || task != _runLoopTask.get()) return;
    std::shared_ptr<JRunLoopExecTask> run = _runLoopTask;
    // Cleared while run keeps the task alive for its output, so _stopRun inside onPacResult finds
    // no run to cancel or kill.
    _runLoopTask.reset();
    // Script text: escaped, so that it never makes a log line of its own.
    for (const std::string& alert : run->getOutput().alerts)
        vrLog(1, NULL, NULL, "PAC script alert: %s", pacTextForLog(alert).c_str());
    if (result.isError()) {
        VrResult failure = result;
        if (!run->getOutput().error.empty()) {
            std::string text = std::string(result.getMessage()) + ": " + pacTextForLog(run->getOutput().error);
            // The text goes in as an argument to "%s", so percent signs from the script are not
            // read as format directives.
            failure = VrResult(result.getCode(), "%s", text.c_str());
        }
        onPacResult(NULL, &failure);
        return;
    }
    TPacProxyList list;
    parsePacAnswer(run->getOutput().answer, list);
    onPacResult(&list, NULL);
}

// The common end for results and failures. Proxies are reported and _result is set before _finish,
// so a listener told of the end already has them all. A call after the end does nothing.
void JPacProcessor::onPacResult(const TPacProxyList* list, const VrResult* error) {
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    if (_finished) return;
    _stopRun();
    _handleResult(list, error);
    _result = error != NULL ? *error : VrResult(VrError::eNoError);
    _finish();
}

void JPacProcessor::_handleResult(const TPacProxyList* list, const VrResult* error) {
    if (error != NULL) {
        vrLog(1, NULL, NULL, "%s: PAC execution reported failure", __PRETTY_FUNCTION__);
        vrLogResultText(0, NULL, *error, "PAC execution failure");
        return;
    }
    if (list == NULL) {
        vrLog(1, NULL, NULL, "%s: PAC execution completed without result", __PRETTY_FUNCTION__);
        return;
    }
    // Keeps the script's order. "PROXY a:3128; DIRECT" yields one notification, type 1 with
    // correction 0; an answer of DIRECT alone yields none and still counts as success.
    for (const PacProxyEntry& entry : *list) {
        vruint32 type;
        vrint32 correction;
        // "HTTPS host:port" is a proxy spoken to over TLS; ours are spoken to in plain HTTP.
        if (entry.type == PacProxyEntry::eHttp) {
            type = 1;
            correction = 0;
        } else if (entry.type == PacProxyEntry::eSocks) {
            type = 2;
            correction = -5;
        } else {
            continue;
        }
        // Port 0 passes the parser and is dropped here, as is -1 for a missing or bad number.
        // After this check the cast to 16 bits loses nothing.
        if (entry.host.length() == 0 || entry.port < 1 || entry.port > 65535) continue;
        ProxyEndpoint endpoint(type, entry.host, static_cast<vruint16>(entry.port));
        vrLog(1, NULL, NULL, "%s: register proxy %s type %u", __PRETTY_FUNCTION__, endpoint.toString().c_str(),
              static_cast<unsigned>(type));
        _notifyProxy(endpoint, correction);
    }
}

void JPacProcessor::_stopRun() {
    if (!_runLoopTask) return;
    std::shared_ptr<JRunLoopExecTask> run = _runLoopTask;
    // The member is cleared before the calls below, so a nested _stopRun returns at once. A task
    // that has not begun sees the kill flag and spawns nothing; in a running one the child is
    // killed, which lets the conversation end.
    _runLoopTask.reset();
    if (_scheduler != NULL) _scheduler->cancelInterThreadTask(run);
    run->kill();
}

void JPacProcessor::cancel() {
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    // Set first, so that callbacks arriving during the cancellation return early. Unlike _finish,
    // this sends no finished notification.
    _finished = true;
    _stopRun();
    if (_scheduler != NULL) {
        _dataCoordinator->cancel();
        _connectManager->cancel();
    }
}

void JPacProcessor::_finish() {
    if (_finished) return;
    // Set before the notification, so a listener that calls back into the processor cannot cause a
    // second ending.
    _finished = true;
    if (_scheduler != NULL) _connectManager->cancel();
    _notifyFinished();
    reportFailure();
}

void JPacProcessor::onDataResponse(const jhttp::JHttpResponse&, VrMemBlock& body) {
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    if (_finished) return;
    // Built with the body's size, so a zero byte in the script does not cut it short.
    _evaluate(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()));
}

void JPacProcessor::onDataFailed(const VrResult& result, const jhttp::JHttpResponse&) {
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    VrResult failure = result;
    onPacResult(NULL, &failure);
}

void JPacProcessor::onDataTimedOut() {
    // Reported as eTimeout, the code a run over its time bound also gives; the message tells the
    // two apart.
    std::shared_ptr<JPacProcessor> keep = shared_from_this();
    VrResult failure(VrError::eTimeout, "PAC download timed out");
    onPacResult(NULL, &failure);
}

// Only logs and leaves the processing state alone. The address passes through scriptUrlForLog, as
// the script URL does in _processPacUrl.
void JPacProcessor::onRedirect(const VrString& location, vruint32 status) {
    vrLog(1, NULL, NULL, "JPacProcessor: HTTP redirect, code=%d, url=%s", static_cast<int>(status),
          scriptUrlForLog(location).c_str());
}

void JPacProcessor::onRedirectLimit() { vrLog(2, NULL, NULL, "JPacProcessor: HTTP redirect limit reached"); }

}  // namespace jinet
}  // namespace sockets
