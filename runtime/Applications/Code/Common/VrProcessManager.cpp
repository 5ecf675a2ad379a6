/*
 * Holds the platform-neutral half of process handling: environment entries, command-line text,
 * executable search and the lifetime of the one shared manager. The convenience calls in
 * VrProcessManagerImpl reduce to a few virtual ones that the platform class supplies. Static
 * initialization registers VrProcessManager::init, which creates the manager and in turn registers
 * shutdown. Before init and after shutdown getInstance gives an empty pointer, so callers must
 * test it.
 */
#include "VrProcessManager.h"

#include <cstring>

#include "VrDirectory.h"
#include "VrFile.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrMacProcessManager.h"
#include "VrRuntimeInit.h"

// ---------------------------------------------------------------------------------------------
// VrProcessEnvironment

VrResult VrProcessEnvironment::toStrings(std::list<VrString>& out) {
    // Entries are appended one by one, so a failure midway leaves the earlier ones in out.
    for (const auto& entry : _values) {
        VrString text;
        VrResult r = text.format("%s=%s", entry.first.c_str(), entry.second.c_str());
        if (r.isError()) return VR_RESULT_WRAP(r);
        out.push_back(text);
    }
    return VrResult(VrError::eNoError);
}

VrResult VrProcessEnvironment::getNames(std::list<VrString>& out) {
    for (const auto& entry : _values) out.push_back(entry.first);
    return VrResult(VrError::eNoError);
}

VrResult VrProcessEnvironment::getValue(const VrString& name, VrString& value) {
    auto found = _values.find(name);
    if (found == _values.end()) return VrResult(VrError::eNotFound);
    value = found->second;
    return VrResult(VrError::eNoError);
}

VrResult VrProcessEnvironment::setValue(const VrString& name, const VrString& value) {
    // Adds the name or replaces its value; the name is not checked here as it is in setFromText.
    _values[name] = value;
    return VrResult(VrError::eNoError);
}

VrResult VrProcessEnvironment::removeValue(const VrString& name) {
    _values.erase(name);
    return VrResult(VrError::eNoError);
}

// Splits at the first equals sign, so "A=b=c" sets A to "b=c" and "A=" sets A to the empty text.
// Text with no equals sign, or with nothing before it, is a format error and changes nothing.
VrResult VrProcessEnvironment::setFromText(const char* text) {
    if (text == NULL) return VR_RESULT_NEW(VrError::eBadParameter);
    const char* equals = strchr(text, '=');
    if (equals == NULL || equals == text) return VR_RESULT_NEW(VrError::eBadFormat);
    VrString name;
    VrResult r = name.assign(text, static_cast<size_t>(equals - text));
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Blanks are detected by removing them from a copy and comparing lengths: "MY VAR" shrinks
    // from 6 to 5 and is refused. The name itself is never altered.
    VrString stripped(name);
    r = stripped.removeChars(" \n\r\t");
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (stripped.length() != name.length()) return VR_RESULT_NEW(VrError::eBadFormat);
    return setValue(name, VrString(equals + 1));
}

// ---------------------------------------------------------------------------------------------
// Command lines

namespace {

// Blanks and control characters; bytes of 128 and more belong to UTF-8 text, not separators.
bool isSeparator(char c) { return static_cast<unsigned char>(c) < 33; }

}  // namespace

// Cuts the line into tokens first and assigns program and arguments afterwards. A line of blanks
// only is a format error, with arguments already emptied and program untouched.
VrResult splitCommandLine(const VrString& commandLine, VrString& program, std::list<VrString>& arguments) {
    arguments.clear();
    std::list<VrString> tokens;
    const char* text = commandLine.c_str();
    const size_t length = commandLine.length();
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && isSeparator(text[pos])) ++pos;
        if (pos >= length) break;
        size_t start = pos;
        bool quoted = false;
        // Separators inside quotes do not end a token, so "/opt/my app/run" in quotes stays whole.
        // The quote marks remain in the token until the trim below, and an unclosed quote runs to
        // the end of the line.
        while (pos < length && (quoted || !isSeparator(text[pos]))) {
            if (text[pos] == '"') quoted = !quoted;
            ++pos;
        }
        VrString token;
        VrResult r = token.assign(text + start, pos - start);
        if (r.isError()) return VR_RESULT_WRAP(r);
        tokens.push_back(token);
    }
    if (tokens.empty()) return VR_RESULT_NEW(VrError::eBadFormat);
    program = tokens.front();
    tokens.pop_front();
    VR_RETURN_IF_FAILED(program.trim("\""));
    for (VrString& token : tokens) {
        VR_RETURN_IF_FAILED(token.trim("\""));
        arguments.push_back(token);
    }
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// VrProcessManagerImpl

VrProcessManagerImpl::VrProcessManagerImpl(vrint32 currentProcessId) : _currentProcessId(currentProcessId) {}

VrProcessManagerImpl::~VrProcessManagerImpl() {}

VrResult VrProcessManagerImpl::startProcess(const VrString& program, const std::list<VrString>* arguments,
                                            const std::list<VrString>* environment,
                                            const VrProcessStdHandles* handles) {
    // The handle is released on return. The process is started unsuspended, because without a
    // handle the caller could not resume it.
    std::shared_ptr<vrrt::IProcess> dropped;
    return startProcess(dropped, program, arguments, environment, handles, false);
}

VrResult VrProcessManagerImpl::startProcess(const VrString& commandLine) {
    std::shared_ptr<vrrt::IProcess> dropped;
    return startProcess(dropped, commandLine);
}

VrResult VrProcessManagerImpl::getCurrentProcess(std::shared_ptr<vrrt::IProcess>& process) {
    // Held across lookup and creation, so two threads asking at once get the same object instead
    // of making one each.
    std::lock_guard<std::mutex> guard(_currentProcessLock);
    // The cache is a weak reference: it does not keep the object alive, and once the last caller
    // lets go the next call creates a fresh one.
    process = _currentProcess.lock();
    if (process) return VrResult(VrError::eNoError);
    VrResult r = createCurrentProcess(process);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // A factory may report success and still give no object; this keeps callers from getting a
    // null pointer with a success code.
    if (!process) return VR_RESULT_NEW(VrError::eNullPointer);
    _currentProcess = process;
    return VrResult(VrError::eNoError);
}

VrResult VrProcessManagerImpl::findProcessByName(const VrString& name, bool sameSessionOnly, vrint32& pid) {
    std::list<vrint32> pids;
    VR_RETURN_IF_FAILED(findProcessesByName(name, sameSessionOnly, pids));
    // Several matches are an error rather than a silent pick of the first, since the caller may go
    // on to signal or wait for that process.
    if (pids.size() > 1) return VR_RESULT_NEW(VrError::eTooMany);
    if (pids.empty()) return VR_RESULT_NEW(VrError::eNotFound);
    pid = pids.front();
    return VrResult(VrError::eNoError);
}

// A program path with a blank is put in quotes, so that splitCommandLine reads it back as one
// token: /opt/my app/run with -v becomes "/opt/my app/run" -v.
VrResult VrProcessManagerImpl::makeCommandLine(const VrString& program, const VrString& arguments, VrString& out) {
    bool quote = false;
    for (size_t i = 0; i < program.length() && !quote; ++i) quote = static_cast<signed char>(program[i]) < 33;
    VrResult r = out.format(quote ? "\"%s\" %s" : "%s %s", program.c_str(), arguments.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult VrProcessManagerImpl::makeCommandLine(const VrString& program, const std::list<VrString>& arguments,
                                               VrString& out) {
    VrString joined;
    bool first = true;
    for (const VrString& argument : arguments) {
        if (!first) joined.append(" ");
        joined.append(argument);
        first = false;
    }
    // The joined text is a VrString, so this picks the other overload, which alone decides about
    // quoting the program.
    return makeCommandLine(program, joined, out);
}

VrResult VrProcessManagerImpl::findExecutable(const VrString& name, VrString& path, bool searchPath,
                                              bool searchCurrentDirectory) {
    std::list<VrString> folders;
    if (searchPath) {
        std::shared_ptr<vrrt::IProcessEnvironment> environment;
        VR_RETURN_IF_FAILED(getEnvironment(environment));
        VrString value;
        // The spelling Path is tried only when PATH cannot be read; if both fail, that error ends
        // the search.
        if (environment->getValue("PATH", value).getCode() != VrError::eNoError)
            VR_RETURN_IF_FAILED(environment->getValue("Path", value));
        value.tokenize(folders, ":");
    }
    if (searchCurrentDirectory) {
        VrString current;
        VR_RETURN_IF_FAILED(VrDirectory::getCurrent(current));
        // Added last, so a file of the same name in a PATH folder wins.
        folders.push_back(current);
    }
    if (folders.empty()) return VR_RESULT_NEW(VrError::eNotFound);
    // The first hit in list order ends the search: for ls with PATH=/usr/bin:/bin, /usr/bin/ls is
    // tried before /bin/ls.
    for (VrString& folder : folders) {
        // An empty entry is passed over, so the name is never looked up against a folder nobody
        // named.
        if (folder.length() == 0) continue;
        VR_RETURN_IF_FAILED(VrFileSpec::addTrailingSlash(folder));
        VrString candidate = folder + name;
        if (VrFile::exists(candidate) == VrStatus::eYes) {
            path = candidate;
            return VrResult(VrError::eNoError);
        }
    }
    return VR_RESULT_NEW(VrError::eNotFound);
}

// ---------------------------------------------------------------------------------------------
// VrProcessManager

namespace {

// init and shutdown run under the runtime-init guard, but getInstance may be called from any
// thread, so the holder itself is guarded.
std::mutex g_holderLock;
// A plain pointer has no destructor, so the manager is released by shutdown and not by static
// destruction at exit. It guards nothing by itself; reads and writes need g_holderLock.
std::shared_ptr<vrrt::IProcessManager>* g_holder = NULL;

// The comma expression exists for its side effect: init is registered while statics are
// initialized, and the constant just receives true.
const bool g_registered = (vrrt::CRuntimeInit::registerInitializer(3, &VrProcessManager::init), true);

}  // namespace

VrResult VrProcessManager::init() {
    (void)g_registered;
    std::lock_guard<std::mutex> guard(g_holderLock);
    // A repeated call keeps the existing manager and still succeeds, so pointers already handed
    // out stay current.
    if (g_holder != NULL) {
        vrLog(0, NULL, NULL, "%s: already initialized", "static VrResult VrProcessManager::init()");
        return VrResult(VrError::eNoError);
    }
    // Built under the holder lock, which is not recursive, so the manager's constructor must not
    // call getInstance.
    std::shared_ptr<VrMacProcessManager> manager = std::make_shared<VrMacProcessManager>();
    g_holder = new std::shared_ptr<vrrt::IProcessManager>(manager);
    vrrt::CRuntimeInit::registerShutdown(&VrProcessManager::shutdown);
    return VrResult(VrError::eNoError);
}

std::shared_ptr<vrrt::IProcessManager> VrProcessManager::getInstance() {
    std::lock_guard<std::mutex> guard(g_holderLock);
    // The copy is made under the lock and adds a reference, so the caller's manager outlives a
    // shutdown that runs meanwhile.
    return g_holder != NULL ? *g_holder : std::shared_ptr<vrrt::IProcessManager>();
}

VrResult VrProcessManager::shutdown() {
    std::shared_ptr<vrrt::IProcessManager>* holder;
    {
        std::lock_guard<std::mutex> guard(g_holderLock);
        holder = g_holder;
        // Detached before deletion, so later getInstance calls get an empty pointer and a second
        // shutdown returns eNotInitialized. Deleting the holder drops just its own reference; the
        // manager goes when the last caller releases it.
        g_holder = NULL;
    }
    if (holder == NULL) return VrResult(VrError::eNotInitialized);
    delete holder;  // outside the lock: the manager's destructor may take its own locks
    return VrResult(VrError::eNoError);
}
