/*
 * Turns a printf-style call into one log record and takes it past the collapser, the replay
 * buffer, the listener and the current target. One mutex guards the shared application name,
 * target and listener, while a second orders the buffering of records against the installation of
 * a target. Thread names and ids sit in thread-specific slots, so a thread reads its own without a
 * lock. The free functions at the end forward to the single logger instance.
 */
#include "VrLogger.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "VrPlatformThreadId.h"

namespace {

// Neither flag is consulted by log() or dispatch(); they are only stored and returned here.
std::atomic<bool> g_debugEnabled(false);
std::atomic<bool> g_threadTextEnabled(true);

// Up to 255 characters fit in one pass; a 300-character message makes a second pass with an array
// of 301.
const size_t kMessageInitialSize = 256;
const size_t kMessageMaxSize = VrBoundedString::kMaxLength;  // message cut at 65533 characters
// vsnprintf cannot report more than INT_MAX characters, so larger arrays never help.
const size_t kUnboundedMaxSize = static_cast<size_t>(INT_MAX) + 1;

// Array buffer of the growing formatter; whoever holds the last array frees it.
class ArrayBuffer : public vrrt::str::internal::CWriteableBuffer<char> {
public:
    ArrayBuffer() : _data(NULL), _length(0) {}
    // The old array goes first and its text is not carried over, because the formatter prints
    // everything again after each growth.
    char* get(size_t size) override
    {
        delete[] _data;
        _data = NULL;
        _length = 0;
        if (size == 0) return NULL;
        _data = new (std::nothrow) char[size];
        if (_data) _data[0] = '\0';
        return _data;
    }
    void commit(size_t length) override { _length = length; }
    // Leaves NULL behind, so a later get() cannot free the array that the caller now owns.
    char* release()
    {
        char* p = _data;
        _data = NULL;
        return p;
    }
    char* data() const { return _data; }
    size_t length() const { return _length; }

private:
    char* _data;
    size_t _length;
};

// Set while this thread replays the buffer to a new target; a target that logs from its write
// comes back into dispatch on this thread then, with the install lock and the buffer taken.
thread_local bool t_replaying = false;

// Clears the flag on every way out of the replay, exceptions included.
class ReplayScope {
public:
    ReplayScope() { t_replaying = true; }
    ~ReplayScope() { t_replaying = false; }
    ReplayScope(const ReplayScope&) = delete;
    ReplayScope& operator=(const ReplayScope&) = delete;
};

// Runs at thread exit for a name still in the slot, and from clearThreadName() for one taken out
// of it.
void deleteThreadName(void* p)
{
    delete static_cast<VrBoundedString*>(p);
}

}  // namespace

// ---- thread-specific slots ----

VrResultCode vrTlsAlloc(pthread_key_t* key, void (*destructor)(void*))
{
    if (!key) return VrError::eBadParameter;
    int err = pthread_key_create(key, destructor);
    if (err == 0) return VrError::eNoError;
    return err == ENOMEM ? VrError::eNoMemory : VrError::eSomeError;
}

VrResultCode vrTlsFree(pthread_key_t key)
{
    // Deleting a key runs no destructors, so values still stored under it remain the caller's to
    // free.
    return pthread_key_delete(key) == 0 ? VrError::eNoError : VrError::eSomeError;
}

VrResultCode vrTlsSetValue(pthread_key_t key, void* value)
{
    int err = pthread_setspecific(key, value);
    if (err == 0) return VrError::eNoError;
    if (err == EINVAL) return VrError::eNotFound;
    if (err == ENOMEM) return VrError::eNoMemory;
    return VrError::eSomeError;
}

// NULL counts as unset: a stored NULL cannot be told from a slot that was never filled.
VrResultCode vrTlsGetValue(pthread_key_t key, void*& out)
{
    out = pthread_getspecific(key);
    return out ? VrError::eNoError : VrError::eNotInitialized;
}

// Emptying the slot passes ownership to the caller, since the slot's destructor no longer sees the
// value. On an error the slot may still hold it, so free the value only after eNoError.
VrResultCode vrTlsTakeValue(pthread_key_t key, void*& out)
{
    out = pthread_getspecific(key);
    if (!out) return VrError::eNotInitialized;
    return vrTlsSetValue(key, NULL);
}

// ---- growing formatter ----

VrResultCode vrFormatToBuffer(vrrt::str::internal::CWriteableBuffer<char>& buffer, size_t initialSize,
                              size_t maxSize, const char* format, va_list args)
{
    if (initialSize == 0 || maxSize == 0 || !format) return VrError::eBadParameter;
    size_t size = initialSize < maxSize ? initialSize : maxSize;
    for (;;) {
        char* data = buffer.get(size);
        if (!data) {
            buffer.commit(0);
            return VrError::eNoMemory;
        }
        // vsnprintf uses up its argument list, so each pass needs a fresh copy.
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(data, size, format, copy);
        va_end(copy);
        if (n < 0 && maxSize >= kUnboundedMaxSize) {
            // An encoding error: with no cap, doubling would run towards 2 GB for nothing.
            data[0] = '\0';
            buffer.commit(0);
            return VrError::eBadFormat;
        }
        // The count leaves out the terminator: with 256 bytes a result of 255 fits, while 256
        // needs another pass.
        if (n >= 0 && static_cast<size_t>(n) < size) {
            buffer.commit(static_cast<size_t>(n));
            return VrError::eNoError;
        }
        if (size >= maxSize) {
            // After an encoding error the array holds the text up to the failed conversion.
            data[size - 1] = '\0';
            buffer.commit(strlen(data));
            return VrStatus::eTruncated;
        }
        // A known length gives the exact size, so 1000 characters go from 256 straight to 1001
        // bytes. Doubling is left for a negative result and cannot wrap, as size is then below a
        // cap of at most INT_MAX.
        size_t next = n < 0 ? size * 2 : static_cast<size_t>(n) + 1;
        size = next < maxSize ? next : maxSize;
    }
}

VrResultCode vrFormatAlloc(char** out, size_t initialSize, const char* format, ...)
{
    // The target pointer must start as NULL, so that no string is overwritten and lost. On success
    // the caller frees the result with delete[]; on an error it stays NULL.
    if (!out || *out) return VrError::eBadParameter;
    ArrayBuffer buffer;
    va_list args;
    va_start(args, format);
    VrResultCode rc = vrFormatToBuffer(buffer, initialSize, kUnboundedMaxSize, format, args);
    va_end(args);
    if (_isVrResultError(rc)) {
        delete[] buffer.release();
        return rc;
    }
    *out = buffer.release();
    return rc;
}

// ---- the logger ----

VrLogger& VrLogger::getInstance()
{
    // Initialisation of a local static is thread-safe, and an object that is never deleted can
    // still be used while other statics are destroyed.
    static VrLogger* instance = new VrLogger();
    return *instance;
}

// A slot that cannot be created does not stop the logger: without the name slot threads are shown
// by id, and without the id slot the id is 0.
VrLogger::VrLogger()
    : _buffer(std::make_shared<VrLogBuffer>()),
      _collapser(std::make_shared<VrLogCollapser>()),
      _formatter(std::make_shared<VrLogFormatter>()),
      _console(std::make_shared<VrLogTargetConsole>()),
      _stdOut(std::make_shared<VrLogTargetStdOut>()),
      _nameSlot(),
      _nameSlotCreated(false),
      _idSlot(),
      _idSlotCreated(false)
{
    // Threads not started by the runtime never clear their names: the slot frees them at exit.
    _nameSlotCreated = vrTlsAlloc(&_nameSlot, deleteThreadName) == VrError::eNoError;
    // The id is stored in the pointer itself; nothing to free.
    _idSlotCreated = vrTlsAlloc(&_idSlot) == VrError::eNoError;
}

void VrLogger::log(vrint32 level, const char* function, const char* component, const char* format, va_list args)
{
    if (!format || format[0] == '\0') return;

    ArrayBuffer message;
    VrResultCode rc = vrFormatToBuffer(message, kMessageInitialSize, kMessageMaxSize, format, args);
    if (_isVrResultError(rc) || !message.data()) {
        delete[] message.release();
        return;
    }

    VrBoundedString appName;
    // Copied because another thread may change the name while this record is on its way.
    copyAppName(appName);
    VrBoundedString threadText;
    getThreadText(threadText);

    std::shared_ptr<VrLogCollapser> collapser = _collapser;
    if (!collapser || collapser->collapse(level, appName.c_str(), threadText.c_str(), function, component,
                                          message.data()) != VrError::eNoError) {
        dispatch(level, appName.c_str(), threadText.c_str(), function, component, message.data());
    }
    // Freed last, because collapse() and dispatch() work on the raw pointer.
    delete[] message.release();
}

void VrLogger::dispatch(vrint32 level, const char* appName, const char* threadText, const char* function,
                        const char* component, const char* message)
{
    std::shared_ptr<ILogFormatter> formatter = _formatter;
    std::shared_ptr<VrLogBuffer> buffer = _buffer;
    std::shared_ptr<ILogListener> listener;
    {
        // The copy keeps the listener alive if it is removed meanwhile, and lets it be called
        // without the lock, so it may log or remove itself.
        std::lock_guard<std::mutex> lock(_mutex);
        listener = _listener;
    }

    VrBoundedString timeStamp;
    if (formatter) formatter->getTimeStamp(timeStamp);

    std::shared_ptr<ILogTarget> target;
    if (t_replaying) {
        // Logged by the new target during the replay: straight to it, after the line that caused it.
        target = getTarget();
    } else {
        // Suppose no target is set and setTarget() replays. If this thread gets the lock first,
        // the record is buffered, no target is found and the replay writes it. If setTarget() gets
        // it first, the replay misses the record and getTarget() returns the new target.
        std::lock_guard<std::mutex> install(_installMutex);
        if (buffer) buffer->onLog(level, timeStamp.c_str(), appName, threadText, function, component, message);
        target = getTarget();
    }
    if (listener) listener->onLog(level, timeStamp.c_str(), appName, threadText, function, component, message);

    // Without a target the record has still reached the buffer and the listener.
    if (!formatter || !target) return;
    VrBoundedString line;
    if (formatter->formatMessage(level, timeStamp.c_str(), appName, threadText, function, component, message,
                                 line) != VrError::eNoError)
        return;
    // No logger lock is held here, so several threads may be inside the target's write at once.
    target->write(line.c_str());
}

// Mode 1 replays the buffer, mode 2 replays it with drop set, and other values only install the
// target. Lock order is _installMutex before _mutex, as in dispatch(); taking them the other way
// round could deadlock.
VrResultCode VrLogger::setTarget(const std::shared_ptr<ILogTarget>& target, vrint32 replayMode)
{
    if (!target) return VrError::eBadParameter;
    std::lock_guard<std::mutex> install(_installMutex);
    {
        // Released before the replay, because a target that logs from its write needs this mutex
        // in getTarget().
        std::lock_guard<std::mutex> lock(_mutex);
        if (_target) return VrError::eExists;
        _target = target;
    }
    if (_buffer && (replayMode == 1 || replayMode == 2)) {
        ReplayScope replaying;
        _buffer->replay(target, _formatter, replayMode == 2);
    }
    return VrError::eNoError;
}

// Succeeds even when no target is set. A thread that already holds a copy of the target may still
// write a line after this returns.
VrResultCode VrLogger::removeTarget()
{
    std::shared_ptr<ILogTarget> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_target);
    }
    // The old target is released outside the lock: its destructor may close a file.
    return VrError::eNoError;
}

std::shared_ptr<ILogTarget> VrLogger::getTarget()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _target;
}

// Accepts one listener at a time and does not replay earlier records to it.
VrResultCode VrLogger::setListener(const std::shared_ptr<ILogListener>& listener)
{
    if (!listener) return VrError::eBadParameter;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_listener) return VrError::eExists;
    _listener = listener;
    return VrError::eNoError;
}

VrResultCode VrLogger::removeListener()
{
    // Holds the last reference past the lock, so a listener's destructor does not run under
    // _mutex.
    std::shared_ptr<ILogListener> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_listener);
    }
    return VrError::eNoError;
}

void VrLogger::setAppName(const char* name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!name) {
        _appName.clear();
        return;
    }
    size_t length = strlen(name);
    // Keeps the cast to vruint16 from losing bits; a longer name leaves the current one in place.
    if (length > VrBoundedString::kMaxLength) return;
    _appName.assign(name, static_cast<vruint16>(length));
}

// The pointer leads into the shared string and the lock ends with the call, so it holds only until
// the name changes. log() uses copyAppName() for that reason.
const char* VrLogger::getAppName()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _appName.c_str();
}

void VrLogger::copyAppName(VrBoundedString& out)
{
    std::lock_guard<std::mutex> lock(_mutex);
    out = _appName;
}

// The platform is asked once per thread and the id then kept in the slot. An id of 0 would read as
// unset and be asked for again.
vruint32 VrLogger::getThreadId()
{
    if (!_idSlotCreated) return 0;
    void* value = NULL;
    if (vrTlsGetValue(_idSlot, value) == VrError::eNoError)
        return static_cast<vruint32>(reinterpret_cast<uintptr_t>(value));
    vruint32 id = vrPlatformGetCurrentThreadId();
    vrTlsSetValue(_idSlot, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    return id;
}

void VrLogger::setThreadName(const char* name, bool appendThreadId)
{
    if (!name || !_nameSlotCreated) return;
    // The old name goes before the new one is checked, so an empty name also ends the old one.
    clearThreadName();

    VrBoundedString* stored = NULL;
    // The id is padded to at least four uppercase hex digits: "Render" with id 0x1A2 becomes
    // "Render_01A2".
    if (appendThreadId) {
        char* text = NULL;
        if (!_isVrResultError(vrFormatAlloc(&text, VrBoundedString::kMaxLength, "%s_%04X", name,
                                            static_cast<unsigned>(getThreadId()))) &&
            text) {
            stored = new (std::nothrow) VrBoundedString(text);
        }
        delete[] text;
    }
    // Falls back to the plain name when no suffix was wanted or the suffixed text could not be
    // made.
    if (!stored) stored = new (std::nothrow) VrBoundedString(name);
    if (!stored) return;
    // An empty name (or one too long to hold) leaves the thread shown by its id.
    if (stored->isEmpty() || vrTlsSetValue(_nameSlot, stored) != VrError::eNoError) delete stored;
}

// The collapser is flushed even when the thread had no name.
void VrLogger::clearThreadName()
{
    if (!_nameSlotCreated) return;
    void* old = NULL;
    if (vrTlsTakeValue(_nameSlot, old) == VrError::eNoError) deleteThreadName(old);
    if (_collapser) _collapser->flushThread();
}

void VrLogger::getThreadText(VrBoundedString& out)
{
    if (_nameSlotCreated) {
        void* value = NULL;
        if (vrTlsGetValue(_nameSlot, value) == VrError::eNoError) {
            out = *static_cast<VrBoundedString*>(value);
            return;
        }
    }
    // The id is written in lowercase hex without padding, so 4660 gives "1234"; 32 bytes are ample
    // for the 16 digits of a 64-bit value.
    char text[32];
    int n = snprintf(text, sizeof(text), "%zx", static_cast<size_t>(getThreadId()));
    out.assign(text, static_cast<vruint16>(n > 0 ? n : 0));
}

// ---- the log call and its settings ----

void vrLogV(vrint32 level, const char* function, const char* component, const char* format, va_list args)
{
    VrLogger& logger = VrLogger::getInstance();
    logger.log(level, function, component, format, args);
}

void vrLog(vrint32 level, const char* function, const char* component, const char* format, ...)
{
    VrLogger& logger = VrLogger::getInstance();
    if (!format || format[0] == '\0') return;
    va_list args;
    va_start(args, format);
    logger.log(level, function, component, format, args);
    va_end(args);
}

VrResultCode vrLogSetTarget(const std::shared_ptr<ILogTarget>& target, vrint32 replayMode)
{
    return VrLogger::getInstance().setTarget(target, replayMode);
}

VrResultCode vrLogRemoveTarget()
{
    return VrLogger::getInstance().removeTarget();
}

VrResultCode vrLogSetListener(const std::shared_ptr<ILogListener>& listener)
{
    return VrLogger::getInstance().setListener(listener);
}

VrResultCode vrLogRemoveListener()
{
    return VrLogger::getInstance().removeListener();
}

VrResultCode vrLogGetFormatter(std::shared_ptr<ILogFormatter>& out)
{
    out = VrLogger::getInstance().getFormatter();
    return out ? VrError::eNoError : VrError::eNotInitialized;
}

void vrLogSetAppName(const char* name)
{
    VrLogger::getInstance().setAppName(name);
}

const char* vrLogGetAppName()
{
    return VrLogger::getInstance().getAppName();
}

void vrLogSetDebugEnabled(bool enabled)
{
    // Called only for its side effect: the logger exists once a setting has been touched.
    VrLogger::getInstance();
    g_debugEnabled = enabled;
}

bool vrLogIsDebugEnabled()
{
    return g_debugEnabled;
}

void vrLogSetThreadTextEnabled(bool enabled)
{
    VrLogger::getInstance();
    g_threadTextEnabled = enabled;
}

bool vrLogIsThreadTextEnabled()
{
    return g_threadTextEnabled;
}

void vrLogSetThreadName(const char* name, bool appendThreadId)
{
    VrLogger::getInstance().setThreadName(name, appendThreadId);
}

void vrLogClearThreadName()
{
    VrLogger::getInstance().clearThreadName();
}

void vrLogGetThreadText(VrBoundedString& out)
{
    VrLogger::getInstance().getThreadText(out);
}
