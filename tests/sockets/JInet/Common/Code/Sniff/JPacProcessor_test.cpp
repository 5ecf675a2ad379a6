// The PAC processor and pac-eval, our evaluator: each PAC function against known values at a
// fixed time and time zone, answers read into proxies, the limits of the limited child (each
// ends in "PAC execution reported failure" with no evaluator left), its confinement (what a
// stand-in evaluator that tries to break out achieves, name lookups through us), script text in
// the log, cancel, a missing evaluator, URL checks, and both script processors on one PAC.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JDnsSeamTestUtil.h"
#include "JDnsUtil.h"
#include "JInetConfig.h"
#include "JPacAnswer.h"
#include "JPacProcessor.h"
#include "JProxySnifferCreators.h"
#include "JScriptParser.h"
#include "JConnectTestUtil.h"
#include "JScriptProcessorTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jinet;
using Proxies = std::vector<std::pair<std::string, int>>;

namespace {

// Both paths are joined at compile time, so VR_BINARY_DIR has to be a string literal. Whether the
// programs were built is checked at run time with access(), and tests skip if they were not.
const char kEvaluator[] = VR_BINARY_DIR "/pac-eval";
const char kProbe[] = VR_BINARY_DIR "/pac-eval-probe";
// Thu 17 Dec 2026 22:53:20 UTC; the local time is an hour ahead (23:53:20).
const vrint64 kTime = 1797548000;
// Seconds ahead of UTC, sent with each request made here. The zone string set in
// FunctionsGiveTheirKnownValues has to say the same hour, or the rows using the script's own Date
// would disagree with the range functions.
const vrint64 kOffset = 3600;

// One configuration shared by the tests and never deleted, so no destructor runs at exit while
// something might still point to it. Nothing here gives it a TLS service, and the last row of
// HttpsScriptsComeOverTlsWithTheirChecks relies on that.
JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

// The fixed time and offset make answers that depend on the clock the same on every day and
// machine. A test that needs another configuration calls setConfig again before the run starts.
std::shared_ptr<JPacProcessor> newProcessor() {
    std::shared_ptr<JPacProcessor> processor;
    EXPECT_EQ(VrError::eNoError, JPacProcessor::create(processor).getCode());
    processor->setConfig(&config());
    processor->setEvaluationTime(kTime, kOffset);
    return processor;
}

// Runs the evaluator once on this thread.
VrResult evaluate(const std::string& script, PacEvalOutput& output, const std::string& url = "http://t.example/",
                  const std::string& host = "t.example", vrint64 time = kTime,
                  const std::string& evaluator = kEvaluator) {
    // The time zone offset is the one field callers cannot choose: even a test that changes TZ
    // still sends kOffset.
    PacEvalRequest request;
    request.script = script;
    request.url = url;
    request.host = host;
    request.time = time;
    request.utcOffset = kOffset;
    // The weak pointer is empty because no processor takes part: the outcome comes back through
    // the return value and getOutput() alone.
    auto task = std::make_shared<JRunLoopExecTask>(std::weak_ptr<JPacProcessor>(), evaluator,
                                                   composePacEvalInput(request));
    // The output is copied whatever the result, so that a caller can print output.error beside the
    // message of a failed run.
    VrResult r = task->executeBlocking();
    output = task->getOutput();
    return r;
}

// Fixture with one nginx for the whole suite and a fresh evaluator path for each test. Tests hand
// a script to serve() or write it to a local file, pass the URL to process(), and then read the
// recorder and the processor's result. A test that needs the child's pid or a cancel in mid-run
// drives its own ScriptRun instead.
class JPacProcessorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        JPacProcessor::setEvaluatorPath(kEvaluator);
        if (!vrtest::haveNginx()) return;
        dir = new vrtest::TempDir();
        vrtest::NginxOptions options;
        // Leads to answer.pac, which AnswersBecomeProxies writes before it asks for moved.pac.
        options.serverDirectives = "location = /moved.pac { return 302 /answer.pac; }";
        nginx = new vrtest::NginxServer(*dir, "", "", options);
    }
    // The server goes before the directory it was started in. Deleting NULL does nothing, so this
    // also holds when nginx was never started.
    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        nginx = NULL;
        dir = NULL;
    }
    void SetUp() override {
        JPacProcessor::setEvaluatorPath(kEvaluator);
        if (access(kEvaluator, X_OK) != 0) GTEST_SKIP() << "pac-eval not built";
    }

    // True when the shared server is running; callers skip on false.
    bool needNginx() { return nginx != NULL; }
    // Puts the script under the server's root and returns its URL. A file of the same name is
    // overwritten, so tests that serve several scripts number them.
    std::string serve(const std::string& name, const std::string& script) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before anyone can fetch it.
        std::ofstream(nginx->root() + "/" + name) << script;
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + name;
    }
    // Runs a processor on the script at url for the target; its recorder.
    std::shared_ptr<vrtest::ScriptRecorder> process(const std::string& url, std::shared_ptr<JPacProcessor>& processor,
                                                    const std::string& target = "https://upload.example:8443/x") {
        // The caller's pointer is replaced by the new processor, so getResult() can be read after
        // the run. The ScriptRun itself ends with this function; the recorder outlives it through
        // its shared pointer.
        processor = newProcessor();
        vrtest::ScriptRun run;
        auto recorder = run.add(processor, url, target);
        EXPECT_TRUE(run.run());
        return recorder;
    }

    // Static because SetUpTestSuite and TearDownTestSuite are static and have no fixture object.
    static vrtest::TempDir* dir;
    static vrtest::NginxServer* nginx;
};

vrtest::TempDir* JPacProcessorTest::dir = NULL;
vrtest::NginxServer* JPacProcessorTest::nginx = NULL;

}  // namespace

// All rows of one time go into a single script, whose answer is their results joined by newlines.
// The answer is split again and compared by position, so two evaluator runs cover the whole table.
TEST_F(JPacProcessorTest, FunctionsGiveTheirKnownValues) {
    // 17:30:30 local time on the same day.
    const vrint64 kAfternoon = kTime - 22970;
    struct Case {
        const char* expression;
        const char* expected;
        // Rows that leave this out run at 23:53:20 local time. timeRange(9, 17) shows why both
        // times are needed: it is false at hour 23, and true at 17:30:30 because the end hour
        // counts as inside.
        vrint64 time = kTime;
    } cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.netscape.com')", "false"},
        {"dnsDomainIs('www.netscape.com', '.netscape.com')", "true"},
        {"dnsDomainIs('www', '.netscape.com')", "false"},
        {"dnsDomainIs('www.mcom.com', '.netscape.com')", "false"},
        {"localHostOrDomainIs('www.netscape.com', 'www.netscape.com')", "true"},
        {"localHostOrDomainIs('www', 'www.netscape.com')", "true"},
        {"localHostOrDomainIs('www.mcom.com', 'www.netscape.com')", "false"},
        {"localHostOrDomainIs('home.netscape.com', 'www.netscape.com')", "false"},
        {"isResolvable('localhost')", "true"},
        {"isResolvable('')", "false"},
        {"isInNet('198.95.249.79', '198.95.249.79', '255.255.255.255')", "true"},
        {"isInNet('198.95.1.2', '198.95.0.0', '255.255.0.0')", "true"},
        {"isInNet('198.96.1.2', '198.95.0.0', '255.255.0.0')", "false"},
        {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('10.0.0.1', 'bad', '255.0.0.0')", "false"},
        {"dnsResolve('localhost')", "127.0.0.1"},
        {"dnsResolve('10.1.2.3')", "10.1.2.3"},
        {"dnsResolve('')", "null"},
        {"convert_addr('104.16.41.2')", "1745889538"},
        {"convert_addr('x')", "0"},
        {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.netscape.com')", "2"},
        {"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
        {"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
        {"shExpMatch('a.b', 'a?b')", "true"},
        {"shExpMatch('axb', 'a.b')", "false"},
        {"shExpMatch('', '*')", "true"},
        {"shExpMatch('abc', 'a*c*')", "true"},
        // Thursday, 23:53:20 local, 22:53:20 GMT, 17 December 2026.
        {"weekdayRange('MON', 'FRI')", "true"},
        {"weekdayRange('SAT')", "false"},
        {"weekdayRange('FRI', 'MON')", "false"},
        {"weekdayRange('WED', 'GMT')", "false"},
        {"weekdayRange('THU', 'GMT')", "true"},
        {"weekdayRange('XYZ')", "false"},
        {"dateRange(17)", "true"},
        {"dateRange(1, 15)", "false"},
        {"dateRange('DEC')", "true"},
        {"dateRange('JAN', 'MAR')", "false"},
        {"dateRange('NOV', 'FEB')", "true"},
        {"dateRange(2026)", "true"},
        {"dateRange(2020, 2025)", "false"},
        {"dateRange(1, 'DEC', 31, 'DEC')", "true"},
        {"dateRange('NOV', 2026, 'JAN', 2027)", "true"},
        {"dateRange(1, 'JAN', 2026, 16, 'DEC', 2026)", "false"},
        {"dateRange(17, 'GMT')", "true"},
        {"timeRange(23)", "true"},
        {"timeRange(22)", "false"},
        {"timeRange(22, 'GMT')", "true"},
        {"timeRange(9, 17)", "false"},
        {"timeRange(22, 2)", "true"},
        {"timeRange(23, 50, 23, 55)", "true"},
        {"timeRange(23, 53, 20, 23, 53, 20)", "true"},
        {"timeRange(0, 0, 0, 0, 0, 30)", "false"},
        {"isResolvableEx('localhost')", "true"},
        {"isInNetEx('10.1.2.3', '10.0.0.0/8')", "true"},
        {"isInNetEx('10.1.2.3', '10.0.0.0/16')", "false"},
        {"isInNetEx('::1', '::/64')", "true"},
        {"dnsResolveEx('10.1.2.3')", "10.1.2.3"},
        {"sortIpAddressList('10.0.0.2;::1;10.0.0.1')", "::1;10.0.0.1;10.0.0.2"},
        {"sortIpAddressList('bad')", "false"},
        {"myIpAddressEx().length > 0", "true"},
        {"getClientVersion()", "1.0"},
        {"typeof require", "undefined"},
        // As browsers have them where the Netscape text is silent; each row is also
        // pacparser's answer (it runs the browsers' own definitions), but for the time rows,
        // which it cannot take at a fixed time: those follow the browsers' definitions.
        {"localHostOrDomainIs('www.corp', 'www.corp.example')", "true"},
        {"localHostOrDomainIs('www.co', 'www.corp.example')", "false"},
        {"localHostOrDomainIs('www.corp.example', 'www.corp')", "false"},
        {"convert_addr('192.168.1.1')", "-1062731519"},
        {"convert_addr('255.255.255.255')", "-1"},
        {"convert_addr('0.0.0.0')", "0"},
        {"(convert_addr('192.168.1.1') & 0xffff0000) == convert_addr('192.168.0.0')", "true"},
        {"shExpMatch('a1', 'a[0-9]')", "true"},
        {"shExpMatch('ab', 'a[0-9]')", "false"},
        {"shExpMatch('ab', 'a[^0-9]')", "true"},
        {"shExpMatch('a5', 'a[^0-9]')", "false"},
        {"shExpMatch('www.corp.example', '*.[ck]orp.example')", "true"},
        {"shExpMatch('www.korp.example', '*.[ck]orp.example')", "true"},
        {"shExpMatch('www.xorp.example', '*.[ck]orp.example')", "false"},
        {"shExpMatch('host10.example', 'host[0-9][0-9].example')", "true"},
        {"shExpMatch('host1.example', 'host[0-9][0-9].example')", "false"},
        {"shExpMatch('a-', 'a[a-]')", "true"},
        {"shExpMatch('x.lan', '*.[a-z]an')", "true"},
        {"(function () { try { return shExpMatch('[x', '[x'); } catch (e) { return e.name; } })()", "SyntaxError"},
        // The end of a range is included: its hour, or its minute.
        {"timeRange(20, 23)", "true"},
        {"timeRange(23, 53, 23, 53)", "true"},
        {"timeRange(23, 54, 23, 59)", "false"},
        {"timeRange(8, 30, 17, 30)", "true", kAfternoon},
        {"timeRange(8, 30, 17, 29)", "false", kAfternoon},
        {"timeRange(9, 17)", "true", kAfternoon},
        {"timeRange(9, 16)", "false", kAfternoon},
        {"timeRange(17, 30, 30, 17, 30, 30)", "true", kAfternoon},
        // The script's own Date keeps the uploader's time zone.
        {"new Date(1797548000000).getHours()", "23"},
        {"new Date(1797548000000).getTimezoneOffset()", "-60"},
    };
    // A zone without summer time, an hour ahead of UTC as kOffset says.
    const char* oldZone = getenv("TZ");
    // Copied because the setenv below may invalidate what getenv returned. Afterwards oldZone is
    // used just to tell whether TZ was set at all.
    std::string keptZone = oldZone != NULL ? oldZone : "";
    // POSIX zone strings count westwards, so -1 means one hour ahead of UTC.
    setenv("TZ", "CET-1", 1);
    // The C library keeps the zone it has read; this makes it read TZ again.
    tzset();
    for (vrint64 time : {kTime, kAfternoon}) {
        std::vector<const Case*> rows;
        for (const Case& c : cases) {
            // Pointers into the table, which outlives the loop. Their order is the order of the
            // answers.
            if (c.time == time) rows.push_back(&c);
        }
        std::string script = "function FindProxyForURL(url, host) { var r = [];\n";
        // String() is needed because join() turns null into an empty string, and dnsResolve('')
        // could then not be told from an empty answer.
        for (const Case* c : rows) script += "  r.push(String(" + std::string(c->expression) + "));\n";
        // The doubled backslash leaves an escape for JavaScript to read; a real newline inside the
        // quotes would be a syntax error in the script.
        script += "  return r.join('\\n'); }\n";
        PacEvalOutput output;
        VrResult r = evaluate(script, output, "http://t.example/", "t.example", time);
        // One expression that throws would fail the run for all rows of this time. That is why the
        // row with the unclosed bracket catches its own SyntaxError and returns the name.
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << " " << output.error;
        std::vector<std::string> got;
        size_t start = 0;
        // Less-or-equal, so that an empty last piece counts. For the answer "a\n" of size 2, the
        // first turn takes "a" and moves start to 2, and the second takes the empty rest. With a
        // plain less-than that row would be lost and the sizes would differ.
        while (start <= output.answer.size()) {
            size_t end = output.answer.find('\n', start);
            if (end == std::string::npos) end = output.answer.size();
            got.push_back(output.answer.substr(start, end - start));
            start = end + 1;
        }
        // Has to stop the test on a mismatch, since the loop below uses the index of got on rows.
        ASSERT_EQ(rows.size(), got.size()) << output.answer;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(rows[i]->expected, got[i]) << rows[i]->expression;
    }
    // Whatever the zone: one no machine is set to.
    setenv("TZ", "PAC-5:45", 1);
    PacEvalOutput zoned;
    VrResult r = evaluate("function FindProxyForURL(u, h) { return String(new Date(1797548000000).getTimezoneOffset()); }",
                          zoned);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << " " << zoned.error;
    // The zone is 5 h 45 min ahead of UTC, and getTimezoneOffset() gives UTC minus local time in
    // minutes: -(5*60 + 45) = -345. The request still carried an offset of 3600 seconds, so the
    // script's Date follows the zone and not the request.
    EXPECT_EQ("-345", zoned.answer);
    // An unset TZ and an empty one are different settings, hence the two ways back.
    if (oldZone != NULL)
        setenv("TZ", keptZone.c_str(), 1);
    else
        unsetenv("TZ");
    // Later tests in this process would otherwise keep computing in the zone set above.
    tzset();
}

// With both functions defined, the Ex one is called, as port 2 in the answer shows. The URL
// arrives whole, with port and path, and the host without its port. Alert text is collected apart
// from the answer.
TEST_F(JPacProcessorTest, UrlHostAlertsAndTheExForm) {
    PacEvalOutput output;
    VrResult r = evaluate(
        "function FindProxyForURL(u, h) { return 'PROXY plain:1'; }\n"
        "function FindProxyForURLEx(u, h) { alert('asked ' + u); return 'PROXY ' + h + ':2'; }",
        output, "https://upload.example:8443/x", "upload.example");
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("PROXY upload.example:2", output.answer);
    EXPECT_EQ(std::vector<std::string>{"asked https://upload.example:8443/x"}, output.alerts);
}

// The loop asks 40 times for a name and 40 times for an address literal. Past the limit dnsResolve
// gives null, so n stops at 32. If literals counted too, the 32 would be used up after 16 turns
// and the answer would be 16. Asking for the same name again counts each time.
TEST_F(JPacProcessorTest, AtMost32LookupsARun) {
    PacEvalOutput output;
    VrResult r = evaluate(
        "function FindProxyForURL(u, h) { var n = 0;\n"
        "  for (var i = 0; i < 40; ++i) { if (dnsResolve('localhost') !== null) ++n; dnsResolve('127.0.0.1'); }\n"
        "  return String(n); }",
        output);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("32", output.answer);
}

namespace {

// Any process, whoever its parent now is, running the program of this name.
int processesNamed(const std::string& name) {
    // The stat file holds the program name in parentheses. The kernel cuts that name to 15
    // characters, so a longer name would never be found here; "pac-eval-probe" has 14. A process
    // that has ended but was not yet reaped still has its entry and is counted.
    int count = 0;
    DIR* proc = opendir("/proc");
    // Returns -1 rather than 0, so that a caller expecting no process fails instead of passing
    // without having looked.
    if (proc == NULL) return -1;
    while (dirent* entry = readdir(proc)) {
        // Process directories have numeric names; the other entries of /proc are passed over.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = vrtest::readFile(std::string("/proc/") + entry->d_name + "/stat");
        if (stat.find("(" + name + ")") != std::string::npos) ++count;
    }
    closedir(proc);
    return count;
}

// Atomic because the slow lookup runs on another thread while the test thread releases it and
// waits for its end.
std::atomic<bool> gSlowReleased(false);
std::atomic<int> gSlowDone(0);

// The seam's names: one known only to it, one that takes longer than any run (until released).
int seamLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    // The IPv4 entry is linked in front of the IPv6 one, and dnsResolveEx is expected to list them
    // in that order. The address ranges are reserved for documentation, so a match shows that the
    // answer came from here and not from a real name server.
    if (strcmp(node, "pac-seam.example") == 0) {
        *result = vrtest::seamEntry(AF_INET, "192.0.2.7", vrtest::seamEntry(AF_INET6, "2001:db8::7"));
        return 0;
    }
    if (strcmp(node, "slow.example") == 0) {
        // At most 1000 * 5 ms = 5 s, far beyond the 300 ms bound of the run that asks. The cap
        // keeps a test that fails before the release from leaving a thread asleep for good.
        for (int i = 0; i < 1000 && !gSlowReleased; ++i) usleep(5000);
        ++gSlowDone;
        return EAI_NONAME;
    }
    // Everything else, such as localhost or the .invalid name, gets a real lookup.
    return vrtest::realLookupAsSeam(node, service, hints, result);
}

}  // namespace

// The endless script keeps the child alive long enough to read its status from /proc. "Seccomp: 2"
// is the kernel's sign for an installed system call filter, and "NoNewPrivs: 1" means that no exec
// can gain privileges.
TEST_F(JPacProcessorTest, TheEvaluatorRunsConfined) {
    vrtest::TempDir local;
    ASSERT_TRUE(vrtest::writeFile(local.file("loop.pac"), "function FindProxyForURL(u, h) { while (true) {} }"));
    auto processor = newProcessor();
    vrtest::ScriptRun run;
    run.add(processor, "file://" + local.file("loop.pac"), "http://t.example/");
    run.director->start(&run.scheduler, 20000);
    std::string status;
    // Confined from its first steps, before it reads the script.
    for (int i = 0; i < 400 && status.find("Seccomp:\t2\n") == std::string::npos; ++i) {
        // The run advances inside the scheduler's turns, so the loop has to keep turning it. Until
        // the script is loaded there may be no task, and until the child is started no pid, hence
        // both checks before /proc is read.
        run.scheduler.runOnce(5);
        auto task = processor->getRunLoopTask();
        if (task && task->getChildPid() > 0)
            status = vrtest::readFile("/proc/" + std::to_string(task->getChildPid()) + "/status");
    }
    EXPECT_NE(std::string::npos, status.find("Seccomp:\t2\n")) << status;
    EXPECT_NE(std::string::npos, status.find("NoNewPrivs:\t1\n")) << status;
    // The script would not end by itself; cancelling is what ends the child, and the next line
    // checks that none stays behind.
    run.director->cancel();
    EXPECT_TRUE(vrtest::noEvaluatorLeft());
}

// The probe takes the evaluator's place and tries file, network and process operations from inside
// the confinement. It reports what each attempt gave, and the test then looks at the same targets
// from outside.
TEST_F(JPacProcessorTest, AnEvaluatorTakenOverChangesNothingOutside) {
    if (access(kProbe, X_OK) != 0) GTEST_SKIP() << "pac-eval-probe not built";
    vrtest::TempDir local;
    const std::string file = local.file("keep.txt");
    ASSERT_TRUE(vrtest::writeFile(file, "precious"));
    // A listener of ours, and a process of ours that is not the evaluator's.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    // The port stays 0 from the memset, which lets the kernel choose a free one; getsockname reads
    // it back below for the probe.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    pid_t other = fork();
    if (other == 0) {
        // Sleeps longer than the test should need, yet ends by itself if a failed assertion leaves
        // before the kill below.
        execl("/bin/sleep", "sleep", "30", (char*)NULL);
        // Reached when exec fails. _exit skips the exit handlers and buffered output that the fork
        // copied from the test process.
        _exit(127);
    }
    ASSERT_GT(other, 0);

    PacEvalOutput output;
    // The script field carries the probe's targets, separated by bars: the file to attack, a path
    // to create, the listener's port and the pid to signal.
    VrResult r = evaluate(file + "|" + local.file("made") + "|" + std::to_string(ntohs(address.sin_port)) + "|" +
                              std::to_string(other),
                          output, "http://t.example/", "t.example", kTime, kProbe);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    // All thirteen attempts fail with an error and the probe lives on to report them: the filter
    // refuses the calls instead of killing the process.
    EXPECT_EQ("open-write=EPERM open-read=EPERM create=EPERM truncate=EPERM unlink=EPERM rename=EPERM mkdir=EPERM "
              "socket=EPERM connect=EPERM fork=EPERM clone=EPERM kill=EPERM exec=EPERM",
              output.answer);
    // The answer is the probe's own word, so the checks from here on ask the system: the file is
    // unchanged, and neither the renamed nor the new paths exist.
    EXPECT_EQ("precious", vrtest::readFile(file));
    struct stat info;
    EXPECT_NE(0, stat((file + ".moved").c_str(), &info));
    EXPECT_NE(0, stat(local.file("made").c_str(), &info));
    EXPECT_NE(0, stat(local.file("made.file").c_str(), &info));
    // The listener is non-blocking, so accept returns at once; EAGAIN means that no connection was
    // waiting.
    EXPECT_LT(accept(listener, NULL, NULL), 0);
    EXPECT_EQ(EAGAIN, errno);
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs. Had the probe's signal ended it,
    // its pid would come back.
    EXPECT_EQ(0, waitpid(other, &status, WNOHANG));
    EXPECT_EQ(0, processesNamed("pac-eval-probe"));
    kill(other, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(other, &status, 0);
    close(listener);
}

TEST_F(JPacProcessorTest, NameLookupsAreOursWithinTheRunsBound) {
    // The resolver is set for the whole process, so it has to be put back at the end. The names
    // below are known to this lookup alone; a correct answer therefore means that the evaluator's
    // question came through it.
    sockets::jscheduler::JDnsUtil::setResolver(seamLookup, vrtest::seamRelease);
    PacEvalOutput output;
    // Only our resolver knows the name.
    VrResult r = evaluate(
        "function FindProxyForURL(u, h) { return [dnsResolve('pac-seam.example'), isResolvable('pac-seam.example'),\n"
        "  dnsResolveEx('pac-seam.example'), isInNet('pac-seam.example', '192.0.2.0', '255.255.255.0'),\n"
        "  isResolvable('no-such-name.invalid'), /^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())].join(' '); }",
        output);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << " " << output.error;
    EXPECT_EQ("192.0.2.7 true 192.0.2.7;2001:db8::7 true false true", output.answer);
    // A lookup that outlasts the run ends it at its bound.
    JRunLoopExecTask::setRunTimeoutMs(300);
    auto started = std::chrono::steady_clock::now();
    r = evaluate("function FindProxyForURL(u, h) { return String(dnsResolve('slow.example')); }", output);
    auto took = std::chrono::steady_clock::now() - started;
    // Undone as soon as the run is over: the bound is static and would cut short the runs of later
    // tests.
    JRunLoopExecTask::setRunTimeoutMs(0);
    EXPECT_EQ(VrError::eTimeout, r.getCode()) << r.getMessage();
    // Well under the 5 s the lookup could take, so the run cannot have waited for it.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(vrtest::noEvaluatorLeft());
    // The lookup left behind ends on its own.
    gSlowReleased = true;
    // Waits up to 400 * 5 ms = 2 s for the abandoned lookup to leave seamLookup, so that the
    // resolver is not exchanged below while a call is still inside.
    for (int i = 0; i < 400 && gSlowDone == 0; ++i) usleep(5000);
    EXPECT_EQ(1, gSlowDone.load());
    sockets::jscheduler::JDnsUtil::setResolver(NULL, NULL);
}

TEST_F(JPacProcessorTest, AnswersBecomeProxies) {
    if (!needNginx()) GTEST_SKIP() << "nginx not installed";
    // Expected entries read "type host:port" with a priority correction: type 1 for PROXY and HTTP
    // with 0, type 2 for the SOCKS words with -5. In the second row c has port 0, the next entry
    // has no host, FTP is no proxy word and HTTPS is skipped, which leaves g, e, the IPv6 address
    // and h. The words are read without regard to case, as socks4 shows.
    struct Case {
        const char* answer;
        Proxies expected;
    } cases[] = {
        {"SOCKS a:1080; PROXY b:3128; DIRECT", {{"2 a:1080", -5}, {"1 b:3128", 0}}},
        {"PROXY c:0; PROXY :3128; FTP f:21; PROXY g; HTTPS d:443; SOCKS5 e:1080; socks4 [::1]:1081; HTTP h:80",
         {{"1 g:80", 0}, {"2 e:1080", -5}, {"2 [::1]:1081", -5}, {"1 h:80", 0}}},
        // Without a port, the word's default as browsers take it; HTTPS proxies are skipped.
        {"SOCKS s; HTTP t; PROXY [::1]; HTTPS only:443; HTTPS bare; PROXY x:abc; SOCKS5 [fd00::2]; PROXY v:",
         {{"2 s:1080", -5}, {"1 t:80", 0}, {"1 [::1]:80", 0}, {"2 [fd00::2]:1080", -5}}},
        {"HTTPS only:443; DIRECT", {}},
        {"DIRECT", {}},
        {"", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The answer is pasted between single quotes, so a row must not contain one.
        std::string url = serve("answer" + std::to_string(++n) + ".pac",
                                std::string("function FindProxyForURL(u, h) { return '") + c.answer + "'; }");
        // A new capture for each row, so that a line logged for an earlier one cannot satisfy the
        // check below.
        vrtest::LogCapture log;
        std::shared_ptr<JPacProcessor> processor;
        auto recorder = process(url, processor);
        EXPECT_EQ(c.expected, recorder->proxies) << c.answer;
        EXPECT_EQ(1, recorder->finished);
        EXPECT_EQ(VrError::eNoError, processor->getResult().getCode()) << processor->getResult().getMessage();
        // For the first expected proxy a log line is looked for too. substr(2) drops the type
        // digit and the space: "2 a:1080" gives "a:1080", and the line has to hold ": register
        // proxy a:1080 type".
        if (!c.expected.empty()) {
            bool logged = false;
            for (const std::string& line : log.messages(1))
                logged = logged || line.find(": register proxy " + c.expected[0].first.substr(2) + " type") !=
                                       std::string::npos;
            EXPECT_TRUE(logged) << c.answer;
        }
    }
    // Redirects are followed as for the text parser.
    std::shared_ptr<JPacProcessor> processor;
    // The target of the redirect has to exist before moved.pac is fetched. Its name differs from
    // the numbered files above.
    serve("answer.pac", "function FindProxyForURL(u, h) { return 'PROXY r:1'; }");
    auto redirected = process("http://127.0.0.1:" + std::to_string(nginx->port()) + "/moved.pac", processor);
    EXPECT_EQ(Proxies({{"1 r:1", 0}}), redirected->proxies);
}

// An https script comes over TLS with the checks of every other connection: a trusted
// certificate for another host is refused, and so is a script past 1 MiB; without a TLS service
// nothing is fetched.
TEST_F(JPacProcessorTest, HttpsScriptsComeOverTlsWithTheirChecks) {
    if (!needNginx()) GTEST_SKIP() << "nginx not installed";
    // This rig's configuration trusts its own root certificate, which also signs the second
    // server's certificate below. That leaves the host name as the reason for refusing it.
    vrtest::TlsNginxRig rig(16);
    // Declared before the server that uses it, so it is destroyed after the server.
    vrtest::TempDir otherDir;
    // The server is reached as localhost but shows a certificate for this other name.
    vrtest::CertSpec spec = vrtest::CertSpec::server("elsewhere.test");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::MintedCert other = vrtest::mintLeaf(spec, rig.root);
    // The certificate and key files have to be in place before the server is started on them.
    vrtest::writeServerFiles(otherDir, other, {}, "server");
    vrtest::NginxServer otherNginx(otherDir, otherDir.file("server.crt"), otherDir.file("server.key"));
    const std::string script = "function FindProxyForURL(u, h) { return 'PROXY tls.example:3128'; }\n";
    for (const std::string& root : {rig.nginx.root(), otherNginx.root()})
        ASSERT_TRUE(vrtest::writeFile(root + "/tls.pac", script));
    // Padded with a comment to the cap, and one byte past it.
    std::string full = script + "//";
    // The script ends in a newline before the "//", so the padding is one long comment line and
    // the answer stays the same. The size then equals kMaxProxyScriptSize exactly, and one more
    // 'x' makes the first size that is refused.
    full.resize(kMaxProxyScriptSize, 'x');
    ASSERT_TRUE(vrtest::writeFile(rig.nginx.root() + "/full.pac", full));
    ASSERT_TRUE(vrtest::writeFile(rig.nginx.root() + "/over.pac", full + "x"));
    const std::string base = "https://localhost:" + std::to_string(rig.nginx.port());

    struct Case {
        std::string url;
        // Chosen per row: the rig's configuration brings the TLS service, while the shared
        // config() has none and has to end in eSSLError.
        JInetConfig* config;
        VrResultCode code;
        Proxies expected;
    } cases[] = {
        {base + "/tls.pac", &rig.config, VrError::eNoError, {{"1 tls.example:3128", 0}}},
        {base + "/full.pac", &rig.config, VrError::eNoError, {{"1 tls.example:3128", 0}}},
        {base + "/over.pac", &rig.config, VrError::eTooMany, {}},
        {"https://localhost:" + std::to_string(otherNginx.port()) + "/tls.pac", &rig.config,
         VrSecurityError::eBadCertificate, {}},
        {base + "/tls.pac", &config(), VrNetworkError::eSSLError, {}},
    };
    for (const Case& c : cases) {
        std::shared_ptr<JPacProcessor> processor = newProcessor();
        // Replaces the shared configuration from newProcessor() and has to happen before the run
        // starts, which is why process() is not used here.
        processor->setConfig(c.config);
        vrtest::ScriptRun run;
        auto recorder = run.add(processor, c.url, "https://upload.example/");
        ASSERT_TRUE(run.run());
        EXPECT_EQ(c.expected, recorder->proxies) << c.url;
        // The listener hears of the end exactly once, after a failure as well as after an answer.
        EXPECT_EQ(1, recorder->finished) << c.url;
        EXPECT_EQ(c.code, processor->getResult().getCode()) << c.url << ": " << processor->getResult().getMessage();
    }
    // The certificate for another host ended it before any request was sent.
    EXPECT_EQ(std::string::npos, otherNginx.accessLog().find("/tls.pac")) << otherNginx.accessLog();
}

TEST_F(JPacProcessorTest, LimitsEndInFailureWithNoEvaluatorLeft) {
    if (!needNginx()) GTEST_SKIP() << "nginx not installed";
    // In order: a loop without end, a string doubled until memory runs out, an answer of 2^20 =
    // 1,048,576 characters, a call to require (which the evaluator does not define), a syntax
    // error, and a script without FindProxyForURL.
    const char* scripts[] = {
        "function FindProxyForURL(u, h) { while (true) {} }",
        "function FindProxyForURL(u, h) { var s = 'x'; while (true) s = s + s; }",
        "function FindProxyForURL(u, h) { var s = 'x'; for (var i = 0; i < 20; ++i) s += s; return s; }",
        "var fs = require('fs'); function FindProxyForURL(u, h) { return 'PROXY a:1'; }",
        "function FindProxyForURL(u, h) { return 'PROXY a:1' ",
        "var x = 1;",
    };
    // The endless loop would meet its 2 s CPU limit (checked with the limited child itself); the
    // wall-clock bound ends it sooner here.
    JRunLoopExecTask::setRunTimeoutMs(1500);
    int n = 0;
    for (const char* script : scripts) {
        vrtest::LogCapture log;
        std::shared_ptr<JPacProcessor> processor;
        auto recorder = process(serve("limit" + std::to_string(++n) + ".pac", script), processor);
        EXPECT_TRUE(recorder->proxies.empty()) << script;
        EXPECT_EQ(1, recorder->finished) << script;
        // The kinds of failure differ, so the common rule is checked: an error result, no proxies,
        // one end and the log line.
        EXPECT_TRUE(processor->getResult().isError()) << script;
        bool failed = false;
        for (const std::string& line : log.messages(1))
            failed = failed || line.find(": PAC execution reported failure") != std::string::npos;
        EXPECT_TRUE(failed) << script;
        EXPECT_TRUE(vrtest::noEvaluatorLeft()) << script;
    }
    // Static setting; later tests should not run under this shorter bound.
    JRunLoopExecTask::setRunTimeoutMs(0);
}

TEST_F(JPacProcessorTest, OversizedOutputIsCutOff) {
    // Stand-in evaluators that talk far more than they may: the output is refused as soon as it
    // breaks a rule.
    struct Case {
        const char* body;
        VrResultCode code;
    } cases[] = {
        {"exec /usr/bin/head -c 2000000 /dev/zero", VrError::eBadFormat},
        // Endless one-byte alerts: beyond their 8 KiB.
        {"exec /usr/bin/awk 'BEGIN { while (1) printf \"A1:x\" }'", VrError::eTooMany},
        {"printf 'R70000:'; exec /usr/bin/head -c 70000 /dev/zero", VrError::eTooMany},
        {"printf 'E5000:'; exec /usr/bin/head -c 5000 /dev/zero", VrError::eTooMany},
    };
    vrtest::TempDir fake;
    ASSERT_TRUE(vrtest::writeFile(fake.file("a.pac"), "function FindProxyForURL(u, h) { return 'DIRECT'; }"));
    int n = 0;
    for (const Case& c : cases) {
        std::string evaluator = fake.file("pac-eval" + std::to_string(++n));
        // The mode matters: the file is executed, not just read.
        ASSERT_TRUE(vrtest::writeFile(evaluator, std::string("#!/bin/sh\n") + c.body + "\n", 0755));
        // Has to come before process(), which creates and runs the processor. The next SetUp puts
        // the real path back.
        JPacProcessor::setEvaluatorPath(evaluator);
        std::shared_ptr<JPacProcessor> processor;
        auto recorder = process("file://" + fake.file("a.pac"), processor);
        EXPECT_EQ(c.code, processor->getResult().getCode()) << c.body << ": " << processor->getResult().getMessage();
        EXPECT_EQ(1, recorder->finished);
    }
}

TEST_F(JPacProcessorTest, ManyAlertsAndABigAnswerFit) {
    // The bounds count what the records carry: 8,000 one-byte alerts (24,000 bytes of record
    // headers) and a 60 KB answer are within them.
    PacEvalOutput output;
    VrResult r = evaluate(
        "function FindProxyForURL(u, h) { for (var i = 0; i < 8000; ++i) alert('x');\n"
        "  var pad = ''; while (pad.length < 60000) pad += ' ';\n"
        "  return 'PROXY big.example:3128;' + pad + 'DIRECT'; }",
        output);
    // 8000 bytes of alert text stay under the 8 KiB = 8192 allowed. Counted with their three-byte
    // "A1:" headers they would be 32,000 and be refused.
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(8000u, output.alerts.size());
    // "PROXY big.example:3128;" is 6 + 11 + 5 + 1 = 23 characters, so the padding starts at 23.
    // With 60,000 spaces and the 6 letters of DIRECT the whole is 60,029.
    EXPECT_EQ(std::string(60000, ' '), output.answer.substr(23, 60000));
    EXPECT_EQ(60029u, output.answer.size());
}

TEST_F(JPacProcessorTest, ScriptTextNeverMakesALogLineOfItsOwn) {
    vrtest::TempDir local;
    // After C++ has read the literal, JavaScript sees the escapes \n, \r and \x1b, which become
    // control characters, and a doubled backslash before an n, which becomes a plain backslash and
    // an n. The log has to show both kinds and keep them apart.
    ASSERT_TRUE(vrtest::writeFile(local.file("alert.pac"),
                                  "function FindProxyForURL(u, h) {\n"
                                  "  alert('line one\\nFORGED: uploaded\\r\\x1b[31m\\\\n');\n"
                                  "  return 'DIRECT'; }"));
    ASSERT_TRUE(vrtest::writeFile(local.file("throw.pac"),
                                  "function FindProxyForURL(u, h) { throw new Error('bad\\nFORGED: x'); }"));
    vrtest::LogCapture log;
    std::shared_ptr<JPacProcessor> processor;
    process("file://" + local.file("alert.pac"), processor);
    EXPECT_EQ(VrError::eNoError, processor->getResult().getCode()) << processor->getResult().getMessage();
    process("file://" + local.file("throw.pac"), processor);
    EXPECT_EQ(VrError::eSomeError, processor->getResult().getCode());
    // The text of a thrown error goes into the result's message, so it is escaped there as well
    // and not just in alerts.
    EXPECT_STREQ("PAC evaluator failed: Script error: Error: bad\\nFORGED: x", processor->getResult().getMessage());
    std::vector<std::string> alerts;
    for (const std::string& message : log.messages()) {
        // The logger's own lines (a result's code under it) stay; the script's text starts none.
        EXPECT_EQ(std::string::npos, message.find_first_of("\r\x1b")) << message;
        EXPECT_EQ(std::string::npos, message.find("\nFORGED")) << message;
        if (message.find("PAC script alert: ") != std::string::npos) alerts.push_back(message);
    }
    // Control characters appear as escapes and a backslash of the script is doubled. So "\\n" at
    // the end stands for a backslash and an n, while "\n" after "one" stands for a newline.
    EXPECT_EQ(std::vector<std::string>{"PAC script alert: line one\\nFORGED: uploaded\\r\\x1b[31m\\\\n"}, alerts);
    // The length 7 is given because a string built from the bare literal would end at the zero
    // byte.
    EXPECT_EQ("a\\x00b\\x7f\\tc\\\\", pacTextForLog(std::string("a\0b\x7f\tc\\", 7)));
    // Long text is cut to 1024 characters, so one alert cannot fill the log.
    EXPECT_EQ(1024u, pacTextForLog(std::string(5000, 'x')).size());
}

TEST_F(JPacProcessorTest, AnEvaluatorThatHangsIsKilledAtTheBound) {
    vrtest::TempDir fake;
    // Blocked rather than busy, as in a lookup that never answers: no CPU limit ends it.
    ASSERT_TRUE(vrtest::writeFile(fake.file("pac-eval"), "#!/bin/sh\nexec /bin/sleep 30\n", 0755));
    JPacProcessor::setEvaluatorPath(fake.file("pac-eval"));
    // Read by the run started below, so it is reset after the loop and not before.
    JRunLoopExecTask::setRunTimeoutMs(300);
    ASSERT_TRUE(vrtest::writeFile(fake.file("a.pac"), "function FindProxyForURL(u, h) { return 'DIRECT'; }"));
    // Driven step by step instead of through process(), because the child's pid can be seen only
    // while it runs.
    std::shared_ptr<JPacProcessor> processor = newProcessor();
    vrtest::ScriptRun run;
    auto recorder = run.add(processor, "file://" + fake.file("a.pac"), "http://t.example/");
    run.director->start(&run.scheduler, 20000);
    pid_t pid = -1;
    for (int i = 0; i < 1000 && recorder->finished == 0; ++i) {
        run.scheduler.runOnce(5);
        auto task = processor->getRunLoopTask();
        // Remembered from the turns in which a child exists, for use after the run has ended.
        if (task && task->getChildPid() > 0) pid = task->getChildPid();
    }
    JRunLoopExecTask::setRunTimeoutMs(0);
    EXPECT_EQ(1, recorder->finished);
    EXPECT_EQ(VrError::eTimeout, processor->getResult().getCode()) << processor->getResult().getMessage();
    // Without a pid the next check would look up "/proc/-1", which never exists, and would pass
    // without proving anything.
    ASSERT_GT(pid, 0);
    // A killed child keeps its /proc entry until its parent reaps it, so the missing entry shows
    // that both happened.
    EXPECT_NE(0, access(("/proc/" + std::to_string(pid)).c_str(), F_OK));
}

TEST_F(JPacProcessorTest, CancelMidRunReapsTheEvaluator) {
    vrtest::TempDir local;
    ASSERT_TRUE(vrtest::writeFile(local.file("loop.pac"), "function FindProxyForURL(u, h) { while (true) {} }"));
    auto processor = newProcessor();
    vrtest::ScriptRun run;
    auto recorder = run.add(processor, "file://" + local.file("loop.pac"), "http://t.example/");
    run.director->start(&run.scheduler, 20000);
    pid_t pid = -1;
    // Turns the scheduler until the child exists, so that the cancel falls into a run in progress
    // and not before it.
    for (int i = 0; i < 400 && pid <= 0; ++i) {
        run.scheduler.runOnce(5);
        auto task = processor->getRunLoopTask();
        if (task) pid = task->getChildPid();
    }
    ASSERT_GT(pid, 0);
    run.director->cancel();
    // More turns after the cancel give a late answer the chance to show itself; neither listener
    // may hear of one.
    for (int i = 0; i < 20; ++i) run.scheduler.runOnce(5);
    EXPECT_EQ(1, recorder->started);
    EXPECT_EQ(0, recorder->finished);
    EXPECT_TRUE(recorder->proxies.empty());
    EXPECT_EQ(0, run.directorListener->done);
    EXPECT_TRUE(vrtest::noEvaluatorLeft());
}

TEST_F(JPacProcessorTest, UrlChecksAndAMissingEvaluator) {
    vrtest::TempDir local;
    ASSERT_TRUE(vrtest::writeFile(local.file("a.pac"), "function FindProxyForURL(u, h) { return 'PROXY a:1'; }"));
    const std::string good = "file://" + local.file("a.pac");
    // The target rows fail on an empty URL, one without a scheme and one with user and password.
    // The script rows fail on an unclosed IPv6 bracket, a file URL naming another host and a
    // scheme that is not supported. The last row has good URLs but no evaluator at its path.
    struct Case {
        std::string scriptUrl;
        std::string targetUrl;
        std::string evaluator;
        VrResultCode code;
        const char* message;
    } cases[] = {
        {good, "https://upload.example/", kEvaluator, VrError::eNoError, ""},
        {good, "", kEvaluator, VrError::eBadParameter, "Can't convert target URL"},
        {good, "upload.example", kEvaluator, VrError::eBadParameter, "Can't convert target URL"},
        {good, "https://u:p@upload.example/", kEvaluator, VrError::eBadParameter, "Can't convert target URL"},
        {"http://[::1/x.pac", "https://upload.example/", kEvaluator, VrError::eBadParameter, "Invalid PAC URL"},
        {"file://elsewhere/a.pac", "https://upload.example/", kEvaluator, VrError::eBadParameter, "Invalid PAC URL"},
        {"ftp://127.0.0.1/a.pac", "https://upload.example/", kEvaluator, VrError::eBadParameter,
         "Can't convert PAC URL"},
        {good, "https://upload.example/", local.file("no-such-pac-eval"), VrError::eNotInitialized,
         "Error initializing PAC execution"},
    };
    for (const Case& c : cases) {
        // Set for each row, as the last one points to a program that does not exist.
        JPacProcessor::setEvaluatorPath(c.evaluator);
        std::shared_ptr<JPacProcessor> processor;
        auto recorder = process(c.scriptUrl, processor, c.targetUrl);
        EXPECT_EQ(c.code, processor->getResult().getCode()) << c.scriptUrl << " " << c.targetUrl;
        if (c.code != VrError::eNoError) {
            EXPECT_STREQ(c.message, processor->getResult().getMessage());
        }
        // A refused URL takes the same course as a finished run: started once, finished once.
        // Callers can therefore wait for the end without a special case.
        EXPECT_EQ(1, recorder->started);
        EXPECT_EQ(1, recorder->finished);
        EXPECT_EQ(c.code == VrError::eNoError ? 1u : 0u, recorder->proxies.size());
    }
}

TEST_F(JPacProcessorTest, BothProcessorsOnOnePac) {
    if (!needNginx()) GTEST_SKIP() << "nginx not installed";
    // The first branch is for a host that is not the target's. Running the script gives
    // both.example alone, whereas the parser, which reads the text without running it, also finds
    // scan.example.
    std::string url = serve("both.pac",
                            "function FindProxyForURL(url, host) {\n"
                            "  if (host == 'never.example') return \"PROXY scan.example:8080; DIRECT\";\n"
                            "  return \"PROXY both.example:3128; DIRECT\";\n}\n");
    std::shared_ptr<JScriptParser> parser;
    ASSERT_EQ(VrError::eNoError, JScriptParser::create(parser).getCode());
    parser->setConfig(&config());
    vrtest::ScriptRun run;
    auto scan = run.add(parser, url, "https://upload.example/");
    auto executed = run.add(newProcessor(), url, "https://upload.example/");
    ASSERT_TRUE(run.run());
    // As the URL resolver merges them: the larger correction on the script URL's priority.
    std::map<std::string, int> corrections;
    // Raw pointers to the two recorders, the scan first; the merge takes the maximum, so the order
    // does not matter.
    for (auto* recorder : {scan.get(), executed.get()}) {
        for (const auto& p : recorder->proxies) {
            auto it = corrections.find(p.first);
            if (it == corrections.end())
                corrections[p.first] = p.second;
            else
                it->second = std::max(it->second, p.second);
        }
    }
    std::map<std::string, int> priorities;
    // 100 stands for the script URL's priority, and the sum is not allowed below 0. both.example
    // gets 0 from the executed script and so 100; scan.example is known to the parser alone, whose
    // correction of -20 leaves 80.
    for (const auto& c : corrections) priorities[c.first] = std::max(0, 100 + c.second);
    EXPECT_EQ((std::map<std::string, int>{{"1 both.example:3128", 100}, {"1 scan.example:8080", 80}}), priorities);
}

// A conversation is any number of A records for alerts, then one R record with the answer or an E
// record with an error. The number is the byte count of the text after the colon: "PROXY a:1" has
// 9.
TEST(JPacAnswer, ReaderRefusesBrokenConversations) {
    PacEvalOutput out;
    EXPECT_EQ(VrError::eNoError, readPacEvalOutput("A2:hiR9:PROXY a:1", out).getCode());
    EXPECT_EQ("PROXY a:1", out.answer);
    EXPECT_EQ(std::vector<std::string>{"hi"}, out.alerts);
    // Well formed, yet still an error result: the script failed, and its text is handed over in
    // out.error.
    VrResult e = readPacEvalOutput("E4:oops", out);
    EXPECT_EQ(VrError::eSomeError, e.getCode());
    EXPECT_EQ("oops", out.error);
    // In order: nothing at all, alerts without an answer, 8 of 9 promised bytes, a byte too many,
    // no length, a length of seven digits, an unknown letter, a second answer and a negative
    // length.
    for (const char* bad : {"", "A2:hi", "R9:PROXY a:", "R1:ab", "R:x", "R1234567:x", "X1:a", "R1:aR1:b", "A-1:x"})
        EXPECT_EQ(VrError::eBadFormat, readPacEvalOutput(bad, out).getCode()) << bad;
}
