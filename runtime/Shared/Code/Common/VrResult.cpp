// Results, result-code names, errno and HTTP mappings, source locations and result logging.
#include "VrResult.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "VrLog.h"

namespace {

// The one empty text every empty string points at; never written, never freed.
char s_emptyText[1] = {'\0'};

// Most of the sizes here are buffer sizes that include the terminator; kAppendFormatMax counts
// characters without it.
const size_t kScratchStart = 256;
const size_t kScratchMax = 65535;            // buffer size, so at most 65534 characters
const vruint16 kAppendFormatMax = 65533;     // longest message appendFormat leaves behind
const size_t kLocationBufferSize = 256;
const size_t kSystemHeaderSize = 256;

// Tests the half-open range [begin, end). std::less and std::less_equal give a total order even
// for pointers into unrelated buffers, where the built-in operators promise no meaningful answer.
bool pointerWithin(const void* p, const void* begin, const void* end) {
    std::less_equal<const void*> le;
    std::less<const void*> lt;
    return le(begin, p) && lt(p, end);
}

// Formats into a heap scratch buffer that starts at 256 bytes and grows to what the text needs,
// at most 65535 bytes. Answers the text (NULL when no buffer could be had) and its length.
char* boundedFormat(const char* format, va_list args, size_t& outLength) VR_PRINTF_FORMAT(1, 0);
// Tries the format, and on a short buffer tries again with the size vsnprintf reported. A text of
// 300 characters fails at 256, then fits at 301. The caller owns the returned buffer and must free
// it with delete[].
char* boundedFormat(const char* format, va_list args, size_t& outLength) {
    outLength = 0;
    size_t size = kScratchStart;
    for (;;) {
        char* buffer = new (std::nothrow) char[size];
        if (buffer == NULL) return NULL;
        va_list copy;
        // vsnprintf uses up the argument list it is given, so each try works on a fresh copy and
        // args stays usable for the next.
        va_copy(copy, args);
        int n = vsnprintf(buffer, size, format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size) {
            outLength = static_cast<size_t>(n);
            return buffer;
        }
        if (size >= kScratchMax) {
            // Cut at the limit; vsnprintf leaves a terminator in the last byte, but an encoding
            // error may leave nothing meaningful, so terminate explicitly.
            buffer[kScratchMax - 1] = '\0';
            // A cut text has exactly 65534 characters. After an encoding error the count is
            // unknown, so the length is measured up to the first NUL.
            outLength = (n < 0) ? strlen(buffer) : kScratchMax - 1;
            return buffer;
        }
        delete[] buffer;
        // A negative answer gives no size, so the buffer doubles instead. Either way the next size
        // is larger than the last until it reaches the limit, which is what ends the loop.
        size_t next = (n < 0) ? size * 2 : static_cast<size_t>(n) + 1;
        size = next > kScratchMax ? kScratchMax : next;
    }
}

// Turns a known code into its own spelling, for example "VrError::eEnd", and answers NULL for the
// rest so that vrResultCodeName can look further. The texts are literals, so callers may keep the
// pointer. Two members with the same value would be duplicate cases and would not compile.
const char* fixedCodeName(VrResultCode code) {
    switch (code) {
#define VR_NAME(family, member) \
    case family::member:        \
        return #family "::" #member;
        VR_NAME(VrStatus, eNo)
        VR_NAME(VrStatus, eYes)
        VR_NAME(VrStatus, eLessThan)
        VR_NAME(VrStatus, eGreaterThan)
        VR_NAME(VrStatus, eEqualTo)
        VR_NAME(VrStatus, eInProgress)
        VR_NAME(VrStatus, eTruncated)
        VR_NAME(VrStatus, eNeedData)

        VR_NAME(VrHttpStatus, eOK)
        VR_NAME(VrHttpStatus, eCreated)
        VR_NAME(VrHttpStatus, eAccepted)
        VR_NAME(VrHttpStatus, eNonAuthoritative)
        VR_NAME(VrHttpStatus, eNoContent)
        VR_NAME(VrHttpStatus, eResetContent)
        VR_NAME(VrHttpStatus, ePartialContent)

        VR_NAME(VrNetworkStatus, eFlushNone)
        VR_NAME(VrNetworkStatus, eFlushSome)
        VR_NAME(VrNetworkStatus, eFlushAll)

        VR_NAME(VrError, eNoError)
        VR_NAME(VrError, eSomeError)
        VR_NAME(VrError, eNullPointer)
        VR_NAME(VrError, eBadHandle)
        VR_NAME(VrError, eNoMemory)
        VR_NAME(VrError, eBadParameter)
        VR_NAME(VrError, eNoAccess)
        VR_NAME(VrError, eNotInitialized)
        VR_NAME(VrError, eNotFound)
        VR_NAME(VrError, eExists)
        VR_NAME(VrError, eIOError)
        VR_NAME(VrError, eTooMany)
        VR_NAME(VrError, eBusy)
        VR_NAME(VrError, eIncomplete)
        VR_NAME(VrError, eEnd)
        VR_NAME(VrError, eDiskFull)
        VR_NAME(VrError, eBadIndex)
        VR_NAME(VrError, eBadFormat)
        VR_NAME(VrError, eNotImplemented)
        VR_NAME(VrError, eBadStatus)
        VR_NAME(VrError, eUnexpected)
        VR_NAME(VrError, ePreconditionFailed)
        VR_NAME(VrError, eVerifyFailed)
        VR_NAME(VrError, eRPC)
        VR_NAME(VrError, eTimeout)
        VR_NAME(VrError, eBadProtocol)
        VR_NAME(VrError, eInvalidType)
        VR_NAME(VrError, eUserCanceled)
        VR_NAME(VrError, eInUse)
        VR_NAME(VrError, eWriteProtect)
        VR_NAME(VrError, eNotReady)
        VR_NAME(VrError, eExpected)
        VR_NAME(VrError, eTooLong)
        VR_NAME(VrError, eBadSequence)
        VR_NAME(VrError, eBadState)
        VR_NAME(VrError, eErrorCount)

        VR_NAME(VrThreadError, eNotInitialized)
        VR_NAME(VrThreadError, eNotRunning)
        VR_NAME(VrThreadError, eCantJoinCurrent)
        VR_NAME(VrThreadError, eWaitFailed)
        VR_NAME(VrThreadError, eWaitAbandoned)
        VR_NAME(VrThreadError, eCanceled)
        VR_NAME(VrThreadError, eWaitObject)

        VR_NAME(VrProcessError, eStillRunning)
        VR_NAME(VrProcessError, eCurrentProcess)
        VR_NAME(VrProcessError, eSignaled)

        VR_NAME(VrNetworkError, eSocketError)
        VR_NAME(VrNetworkError, eUnknownHost)
        VR_NAME(VrNetworkError, eConnectError)
        VR_NAME(VrNetworkError, eSSLError)
        VR_NAME(VrNetworkError, eHTTPError)
        VR_NAME(VrNetworkError, eAuthError)

        VR_NAME(VrSecurityError, eBadCertificate)
        VR_NAME(VrSecurityError, eCertificateExpired)
        VR_NAME(VrSecurityError, eBadAlgorithm)
        VR_NAME(VrSecurityError, eBadKeySize)
        VR_NAME(VrSecurityError, eBadBlockSize)
        VR_NAME(VrSecurityError, eIntegrityFailed)
        VR_NAME(VrSecurityError, eAuthFailed)
        VR_NAME(VrSecurityError, eCertificateNotYetValid)
        VR_NAME(VrSecurityError, eNotYetValid)
        VR_NAME(VrSecurityError, eExpired)

        VR_NAME(VrWindowsSecurityError, eDenyOnly)
        VR_NAME(VrWindowsSecurityError, eDisabled)
        VR_NAME(VrWindowsSecurityError, eRestricted)
        VR_NAME(VrWindowsSecurityError, eNotAdmin)

        VR_NAME(VrDeviceError, eDeviceError)
        VR_NAME(VrDeviceError, eDeviceShutdown)
        VR_NAME(VrDeviceError, eDeviceNotReady)
        VR_NAME(VrDeviceError, eConnectionRefused)
        VR_NAME(VrDeviceError, eConnectionTimeout)
        VR_NAME(VrDeviceError, eConnectionReset)
        VR_NAME(VrDeviceError, eConnectionExists)
        VR_NAME(VrDeviceError, eConnectionAborted)
        VR_NAME(VrDeviceError, eAddressInUse)
        VR_NAME(VrDeviceError, eAddressUnreachable)
        VR_NAME(VrDeviceError, eLostConnection)
        VR_NAME(VrDeviceError, eUnableToInitialize)

        VR_NAME(VrCCLError, eNullIpcAdapter)
        VR_NAME(VrCCLError, eDeadObject)
        VR_NAME(VrCCLError, eNotRetained)
        VR_NAME(VrCCLError, eServerException)
        VR_NAME(VrCCLError, eParamSerializationFailed)
        VR_NAME(VrCCLError, eParamUnserializationFailed)
        VR_NAME(VrCCLError, eIpcCallToInprocMethod)
        VR_NAME(VrCCLError, eMalwareClientAuthenticationFailed)
        VR_NAME(VrCCLError, eUnexpectedNilResult)
        VR_NAME(VrCCLError, eCease)

        VR_NAME(VrHttpError, eUnknownStatus)
        VR_NAME(VrHttpError, eMultipleChoices)
        VR_NAME(VrHttpError, ePermanentRedirect)
        VR_NAME(VrHttpError, eFound)
        VR_NAME(VrHttpError, eResponseRedirect)
        VR_NAME(VrHttpError, eNotModified)
        VR_NAME(VrHttpError, eUseProxy)
        VR_NAME(VrHttpError, eTempRedirect)
        VR_NAME(VrHttpError, eBadRequest)
        VR_NAME(VrHttpError, eUnauthorized)
        VR_NAME(VrHttpError, eForbidden)
        VR_NAME(VrHttpError, eNotFound)
        VR_NAME(VrHttpError, eNotAllowed)
        VR_NAME(VrHttpError, eNotAcceptable)
        VR_NAME(VrHttpError, eProxyAuthRequired)
        VR_NAME(VrHttpError, eRequestTimeout)
        VR_NAME(VrHttpError, eConflict)
        VR_NAME(VrHttpError, eGone)
        VR_NAME(VrHttpError, eLengthRequired)
        VR_NAME(VrHttpError, ePreconditionFailed)
        VR_NAME(VrHttpError, eRequestTooLarge)
        VR_NAME(VrHttpError, eRequestUriTooLong)
        VR_NAME(VrHttpError, eUnsupportedMediaType)
        VR_NAME(VrHttpError, eRangeNotSatisfiable)
        VR_NAME(VrHttpError, eExpectationFailed)
        VR_NAME(VrHttpError, eInternalServerError)
        VR_NAME(VrHttpError, eNotImplemented)
        VR_NAME(VrHttpError, eBadGateway)
        VR_NAME(VrHttpError, eServiceUnavailable)
        VR_NAME(VrHttpError, eGatewayTimeout)
        VR_NAME(VrHttpError, eVersionNotSupported)
#undef VR_NAME
        default:
            return NULL;
    }
}

struct RangeText {
    VrResultCode first;
    VrResultCode last;
    const char* text;
};

// Fallback texts by number, used when neither the switch nor a resolver knows the code. Both
// bounds are inclusive and the ranges do not overlap, so their order does not matter. Gaps such as
// 3500 to 3999 end in the general text of vrResultCodeName.
const RangeText kRangeTexts[] = {
    {1000, 1099, "unrecognized status code"},
    {1500, 1599, "network status code"},
    {2001, 2999, "unrecognized basic error code"},
    {3000, 3499, "unrecognized thread error code"},
    {4000, 4999, "network error code"},
    {5000, 5999, "compression error code"},
    {6000, 6999, "multicast error code"},
    {7000, 7999, "broker error code"},
    {8000, 8999, "rpc error code"},
    {9000, 9999, "security error code"},
    {10000, 10499, "screen sharing error code"},
    {10500, 10999, "windows security error code"},
    {11000, 11999, "voip error code"},
    {12000, 12499, "device error code"},
    {12500, 12999, "component connection error code"},
};

// Resolvers are registered during start-up and read by every thread that names a code. A fixed
// array of atomic slots needs no lock and no release, so lookups stay valid during process exit.
typedef const char* (*Resolver)(VrResultCode);
const size_t kMaxResolvers = 32;
// The slots have static storage and so start as NULL. A registration raises the count first and
// fills its slot afterwards, which means a reader can meet a counted slot that is still NULL.
std::atomic<Resolver> s_resolvers[kMaxResolvers];
std::atomic<size_t> s_resolverCount(0);

// The message of a new result: the bounded formatting, stored whole (at most 65534 characters).
void assignFormatted(VrBoundedString& out, const char* format, va_list args) VR_PRINTF_FORMAT(2, 0);
// A NULL format or a lack of memory leaves out as it was, which for a new result means an empty
// message. The cast loses nothing, because boundedFormat answers at most 65534.
void assignFormatted(VrBoundedString& out, const char* format, va_list args) {
    if (format == NULL) return;
    size_t length = 0;
    char* text = boundedFormat(format, args, length);
    if (text == NULL) return;
    out.assign(text, static_cast<vruint16>(length));
    delete[] text;
}

void assignFormatted(VrBoundedString& out, const char* format, ...) VR_PRINTF_FORMAT(2, 3);
void assignFormatted(VrBoundedString& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The overload taking a va_list is a better match than the one ending in an ellipsis, so this
    // calls the function above and does not recurse.
    assignFormatted(out, format, args);
    va_end(args);
}

// Levels without a word, such as the 5 and 6 of logLevel5 and logCritical, give an empty text
// instead of NULL, so the result can go straight into a "%s".
const char* severityWord(vrint32 level) {
    switch (level) {
        case 0: return "Debug message";
        case 1: return "Information";
        case 2: return "Warning";
        case 3: return "Error";
        default: return "";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VrBoundedString

VrBoundedString::VrBoundedString() : _allocator(NULL), _data(s_emptyText), _capacity(1), _length(0) {}

// Capacity counts the terminator, so the shared empty text has capacity 1. Any text of one
// character or more then finds too little room and allocates, which keeps writes away from the
// shared byte.
VrBoundedString::VrBoundedString(VrMemoryAllocator* allocator)
    : _allocator(allocator), _data(s_emptyText), _capacity(1), _length(0) {}

VrBoundedString::VrBoundedString(const char* text)
    : _allocator(NULL), _data(s_emptyText), _capacity(1), _length(0) {
    if (text == NULL) return;
    size_t length = strlen(text);
    // A text over the limit is not cut: the string stays empty.
    if (length > kMaxLength) return;
    assign(text, static_cast<vruint16>(length));
}

// The copy does not take over the other string's allocator; its buffer comes from new[]. Use the
// constructor below to choose an allocator.
VrBoundedString::VrBoundedString(const VrBoundedString& other)
    : _allocator(NULL), _data(s_emptyText), _capacity(1), _length(0) {
    assign(other._data, other._length);
}

VrBoundedString::VrBoundedString(const VrBoundedString& other, VrMemoryAllocator* allocator)
    : _allocator(allocator), _data(s_emptyText), _capacity(1), _length(0) {
    assign(other._data, other._length);
}

// The target keeps its own allocator and only takes the text. A failed allocation is not reported
// here and leaves the target empty.
VrBoundedString& VrBoundedString::operator=(const VrBoundedString& other) {
    if (this != &other) assign(other._data, other._length);
    return *this;
}

VrBoundedString::~VrBoundedString() {
    if (ownsBuffer()) release(_data);
}

// Ownership is told by the pointer alone: whatever is not the shared empty text was allocated by
// this string and must be released by it.
bool VrBoundedString::ownsBuffer() const { return _data != s_emptyText; }

// Pairs with release, which picks the way to free by the same _allocator test. The allocator must
// therefore stay the same as long as a buffer is held. NULL means no memory.
char* VrBoundedString::allocate(size_t size) {
    if (_allocator != NULL) return static_cast<char*>(_allocator->allocate(size));
    return new (std::nothrow) char[size];
}

void VrBoundedString::release(char* p) {
    if (p == NULL || p == s_emptyText) return;
    if (_allocator != NULL)
        _allocator->free(p);
    else
        delete[] p;
}

// Checks against the whole capacity, not just the text, so a pointer to leftover bytes behind the
// terminator is also recognised as our own and can be refused by takeSource.
bool VrBoundedString::overlaps(const char* text) const {
    return pointerWithin(text, _data, _data + _capacity);
}

// A source inside our own buffer must lie within the current text. When the buffer is about to
// change under it (copyAside), it is copied to a temporary first; the caller frees aside.
bool VrBoundedString::takeSource(const char*& text, vruint16 length, bool copyAside, char*& aside) const {
    aside = NULL;
    if (!overlaps(text)) return true;
    // With a text of 5 characters, a source at offset 3 may have 2 characters; asking for 4
    // reaches 7 and is refused.
    if (static_cast<size_t>(text - _data) + length > _length) return false;
    if (!copyAside) return true;
    aside = new (std::nothrow) char[length];
    if (aside == NULL) return false;
    memcpy(aside, text, length);
    text = aside;
    return true;
}

// Gives the buffer back and returns to the state of a new string; the allocator stays for later
// texts.
void VrBoundedString::clear() {
    if (ownsBuffer()) release(_data);
    _data = s_emptyText;
    _capacity = 1;
    _length = 0;
}

// Replaces the text, reusing the buffer when it is large enough, so the capacity does not shrink
// with a shorter text. NULL or a zero length empties the string and counts as success.
bool VrBoundedString::assign(const char* text, vruint16 length) {
    if (text == NULL || length == 0) {
        clear();
        return true;
    }
    if (length > kMaxLength) return false;
    char* aside = NULL;
    // Must come before clear, which would free the bytes that text points at when the source is a
    // part of this string.
    if (!takeSource(text, length, true, aside)) return false;

    // The terminator needs a byte too: 10 characters fit only from capacity 11 on. The old buffer
    // is released before the new one is requested, so a failed allocation leaves the string empty,
    // not with its former text.
    if (_capacity <= length) {
        clear();
        char* buffer = allocate(static_cast<size_t>(length) + 1);
        if (buffer == NULL) {
            delete[] aside;
            return false;
        }
        _data = buffer;
        _capacity = static_cast<vruint16>(length + 1);
    }
    memcpy(_data, text, length);
    _data[length] = '\0';
    _length = length;
    delete[] aside;
    return true;
}

bool VrBoundedString::append(const char* text, vruint16 length) { return insert(text, length, false); }

bool VrBoundedString::prepend(const char* text, vruint16 length) { return insert(text, length, true); }

// Common body of append and prepend. On any false answer the string still has its former text,
// because nothing is changed before the checks and the allocation have succeeded.
bool VrBoundedString::insert(const char* text, vruint16 length, bool atFront) {
    if (text == NULL) return false;
    // An empty addition never touches the buffer, so the shared empty text is never written.
    if (text[0] == '\0' || length == 0) return true;
    // Added as size_t, so the sum is compared with the limit before it is narrowed to the 16-bit
    // length.
    size_t total = static_cast<size_t>(_length) + length;
    if (total > kMaxLength) return false;
    // Appending leaves the old text where it is (or keeps its buffer alive until copied), so only
    // a prepend needs a source from our own text copied aside.
    char* aside = NULL;
    if (!takeSource(text, length, atFront, aside)) return false;

    // Positions of the old and the new text in the result. Prepending "Hello " to "World" puts the
    // old text at 6 and the new one at 0, with the terminator at 11 and a needed capacity of 12.
    const size_t oldAt = atFront ? length : 0;
    const size_t newAt = atFront ? 0 : _length;
    char* target = _data;
    if (total + 1 > _capacity) {
        target = allocate(total + 1);
        if (target == NULL) {
            delete[] aside;
            return false;
        }
        memcpy(target + oldAt, _data, _length);
    } else if (oldAt != 0) {
        // In place, the old text slides towards the end over itself, so memmove is required. An
        // append has oldAt 0 and needs no move.
        memmove(target + oldAt, _data, _length);
    }
    memcpy(target + newAt, text, length);
    target[total] = '\0';
    // The old buffer is released only now, since an appended source may still have pointed into it
    // during the copy above.
    if (target != _data) {
        release(_data);
        _data = target;
        _capacity = static_cast<vruint16>(total + 1);
    }
    _length = static_cast<vruint16>(total);
    delete[] aside;
    return true;
}

// Unlike the overload with a length, NULL is refused here and the old text stays. The same holds
// for a text that is too long, so callers that must not keep the old text clear it themselves on
// false.
bool VrBoundedString::assign(const char* text) {
    if (text == NULL) return false;
    size_t length = strlen(text);
    if (length > kMaxLength) return false;
    return assign(text, static_cast<vruint16>(length));
}

bool VrBoundedString::append(const char* text) {
    if (text == NULL) return false;
    size_t length = strlen(text);
    if (length > kMaxLength) return false;
    return append(text, static_cast<vruint16>(length));
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF, and
// a plain char above 127 can be negative.
void VrBoundedString::toLower() {
    for (vruint16 i = 0; i < _length; ++i)
        _data[i] = static_cast<char>(tolower(static_cast<unsigned char>(_data[i])));
}

// NULL and the empty text count as the same, so either one equals an empty string.
bool VrBoundedString::equals(const char* text) const {
    if (text == NULL || text[0] == '\0') return _data[0] == '\0';
    return strcmp(_data, text) == 0;
}

// ---------------------------------------------------------------------------------------------
// Locations

void vrGetSourceFileBaseName(VrBoundedString& out, const char* path) {
    if (path == NULL) {
        out.clear();
        return;
    }
    // Takes what follows the last "/", or the whole path without one: "src/net/Socket.cpp" becomes
    // "socket.cpp". A path ending in "/" gives an empty name.
    const char* slash = strrchr(path, '/');
    const char* base = slash != NULL ? slash + 1 : path;
    if (!out.assign(base)) out.clear();
    out.toLower();
}

// Builds "function, file:line", for example "run, socket.cpp:42". Only the part from the comma on
// goes through the fixed buffer and can be cut at 255 characters. Without a function the text
// starts with the comma.
void vrFormatLocation(VrBoundedString& out, const char* function, const char* file, vrint32 line) {
    VrBoundedString base;
    vrGetSourceFileBaseName(base, file);
    char buffer[kLocationBufferSize];
    snprintf(buffer, sizeof(buffer), ", %s:%d", base.c_str(), line);
    // A refused assign can leave the caller's old text in out, and the file part would then be
    // added to that, so out is emptied first.
    if (!out.assign(function != NULL ? function : "")) out.clear();
    out.append(buffer);
}

// ---------------------------------------------------------------------------------------------
// Code names and mappings

const char* vrResultCodeName(VrResultCode code) {
    const char* name = fixedCodeName(code);
    if (name != NULL) return name;

    size_t count = s_resolverCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count && i < kMaxResolvers; ++i) {
        Resolver resolver = s_resolvers[i].load(std::memory_order_acquire);
        // The slot has been claimed but its resolver is not stored yet. It is skipped now and
        // found by a later lookup.
        if (resolver == NULL) continue;
        name = resolver(code);
        if (name != NULL) return name;
    }

    for (const RangeText& range : kRangeTexts)
        if (code >= range.first && code <= range.last) return range.text;
    return "unrecognized error code";
}

void vrRegisterResultCodeNameResolver(const char* (*resolver)(VrResultCode)) {
    if (resolver == NULL) return;
    size_t slot = s_resolverCount.load(std::memory_order_relaxed);
    while (slot < kMaxResolvers) {
        // Claims a slot by raising the count. On failure slot is reloaded with the current count
        // and tested again: if two threads both read 3, one takes slot 3 and the other goes on to
        // 4. The acquire load in vrResultCodeName pairs with the release store that follows.
        if (s_resolverCount.compare_exchange_weak(slot, slot + 1, std::memory_order_acq_rel)) {
            s_resolvers[slot].store(resolver, std::memory_order_release);
            return;
        }
    }
    vrLog(3, NULL, NULL, "Too many result code name resolvers; resolver ignored");
}

// Several errno values share one code, so the mapping cannot be reversed. Values not listed become
// eSomeError, not success.
VrResultCode vrErrorCodeFromErrno(vrint32 errnum) {
    switch (errnum) {
        case 0: return VrError::eNoError;
        case EPERM:
        case EACCES:
        case EROFS: return VrError::eNoAccess;
        case ENOENT:
        case ESRCH:
        case ENXIO: return VrError::eNotFound;
        case EIO: return VrError::eIOError;
        case EBADF: return VrError::eBadHandle;
        case ENOMEM: return VrError::eNoMemory;
        case EBUSY: return VrError::eBusy;
        case EEXIST: return VrError::eExists;
        case EINVAL: return VrError::eBadParameter;
        case ENFILE:
        case EMFILE:
        case EMLINK: return VrError::eTooMany;
        case ENOSPC: return VrError::eDiskFull;
        case ERANGE: return VrError::eBadIndex;
        case ENAMETOOLONG: return VrError::eTooLong;
        case EILSEQ: return VrError::eBadSequence;
        default: return VrError::eSomeError;
    }
}

VrResultCode vrResultCodeFromHttpStatus(vrint32 status) {
    // Success statuses move up by 1000, so 204 becomes 1204.
    if (status >= 200 && status <= 206) return 1000 + status;
    // Only statuses that have a VrHttpError member of their own are added to the base. Others,
    // such as 306, 402 or 599, give the bare eUnknownStatus, so the number itself is lost.
    if ((status >= 300 && status <= 305) || status == 307 || status == 400 || status == 401 ||
        (status >= 403 && status <= 417) || (status >= 500 && status <= 505))
        return VrHttpError::eUnknownStatus + status;
    return VrHttpError::eUnknownStatus;
}

// ---------------------------------------------------------------------------------------------
// VrResult

VrResult::VrResult() : _code(0), _level(0) {}

VrResult::VrResult(VrResultCode code) : _code(code), _level(0) {}

// The code is set whatever happens to the text: without memory for formatting the result still
// carries it, with an empty message.
VrResult::VrResult(VrResultCode code, const char* format, ...) : _code(code), _level(0) {
    va_list args;
    va_start(args, format);
    assignFormatted(_message, format, args);
    va_end(args);
}

VrResult::VrResult(VrResultCode code, const char* text, const char* file, vrint32 line,
                   const char* function)
    : _code(code), _level(0) {
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    // The text is passed as an argument and not as the format, so percent signs in it are printed
    // as they are.
    assignFormatted(_message, "%s at %s", text != NULL ? text : "", location.c_str());
}

// Adds a line of context to a result on its way up: code and level stay those of inner, and the
// new text with its location goes below the inner message.
VrResult::VrResult(const VrResult& inner, const char* text, const char* file, vrint32 line,
                   const char* function)
    : _message(inner._message), _code(inner._code), _level(inner._level) {
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    appendFormat("%s at %s", text != NULL ? text : "", location.c_str());
}

VrResult::VrResult(const VrResult& inner, VrResultCode code, const char* file, vrint32 line,
                   const char* function)
    : _code(code), _level(0) {
    // When the new code is not an error, the inner message and level are dropped, leaving a plain
    // result. Otherwise the inner code survives as text in the added line.
    if (!_isVrResultError(code)) return;
    _message = inner._message;
    _level = inner._level;
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    appendFormat("Error (%d) \"%s\" returned at %s", inner._code, vrResultCodeName(inner._code),
                 location.c_str());
}

// Replaces the code but keeps the inner message and level, even when the new code is not an error;
// the constructor above drops them in that case.
VrResult::VrResult(const VrResult& inner, VrResultCode code, const char* text, const char* file,
                   vrint32 line, const char* function)
    : _message(inner._message), _code(code), _level(inner._level) {
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    appendFormat("%s, error (%d) \"%s\" at %s", text != NULL ? text : "", inner._code,
                 vrResultCodeName(inner._code), location.c_str());
}

VrResult::VrResult(const char* method, vrint32 errnum) : _code(vrErrorCodeFromErrno(errnum)), _level(0) {
    char header[kSystemHeaderSize];
    // A long method name is cut so that the header stays within 255 characters; the system's text
    // is appended separately and is not affected.
    snprintf(header, sizeof(header), "Method \"%s\" returned CRT error [%d]. ", method != NULL ? method : "",
             errnum);
    char textBuffer[256];
    // This relies on the GNU form of strerror_r, which returns the text and may leave textBuffer
    // unused. The returned pointer is the one to read, not the buffer.
    const char* systemText = strerror_r(errnum, textBuffer, sizeof(textBuffer));
    _message.assign(header);
    if (systemText != NULL) _message.append(systemText);
}

VrResult::VrResult(const VrResult& other) : _message(other._message), _code(other._code), _level(other._level) {}

VrResult& VrResult::operator=(const VrResult& other) {
    if (this == &other) return *this;
    _level = other._level;
    _code = other._code;
    _message = other._message;
    return *this;
}

// False stands for a NULL format alone. Without memory for the text the answer is still true and
// the message stays as it is.
bool VrResult::appendFormatV(const char* format, va_list args) {
    if (format == NULL) return false;
    size_t length = 0;
    char* text = boundedFormat(format, args, length);
    if (text == NULL) return true;
    // A new line only goes in with its separator, and never takes the message past the limit.
    bool fits = true;
    if (!_message.isEmpty()) {
        // The separator takes 2 characters. A message of 65530 grows to 65532 and leaves room for
        // 1 more character; one of 65532 has no room for the separator, so neither it nor the new
        // text is added.
        fits = static_cast<size_t>(_message.getLength()) + 2 <= kAppendFormatMax;
        if (fits) _message.append("\n\t", 2);
    }
    const size_t current = _message.getLength();
    // A message set by a constructor can have 65534 characters, one more than this limit. The
    // comparison keeps the unsigned subtraction from wrapping in that case.
    const size_t room = current < kAppendFormatMax ? kAppendFormatMax - current : 0;
    if (length > room) length = room;
    if (fits && length > 0) _message.append(text, static_cast<vruint16>(length));
    delete[] text;
    return true;
}

bool VrResult::appendFormat(const char* format, ...) {
    if (format == NULL) return false;
    va_list args;
    va_start(args, format);
    bool ok = appendFormatV(format, args);
    va_end(args);
    return ok;
}

// Collects a second failure into this result. A result that is not an error is ignored. The first
// error code wins: other's code is taken over only while this one holds no error. The level is
// left alone.
void VrResult::append(const VrResult& other, const char* file, vrint32 line, const char* function) {
    if (!_isVrResultError(other._code)) return;
    if (!_isVrResultError(_code)) _code = other._code;
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    // The whole line, including other's message, is formatted into a scratch buffer before our
    // message changes, so a result may even be appended to itself.
    appendFormat("Appended: (%d) \"%s\" at %s\n\t[%s]", other._code, vrResultCodeName(other._code),
                 location.c_str(), other._message.c_str());
}

void VrResult::log(vrint32 level, const char* prefix) const {
    vrLogResultText(level, NULL, *this, prefix);
}

// Formats the prefix and logs the result below it. If no buffer could be had, prefix is NULL: the
// result is then logged without a prefix, and delete[] accepts NULL.
void VrResult::logAtV(vrint32 level, const char* format, va_list args) const {
    if (format == NULL) {
        log(level, NULL);
        return;
    }
    size_t length = 0;
    char* prefix = boundedFormat(format, args, length);
    log(level, prefix);
    delete[] prefix;
}

// Each logging method needs a body of its own because va_start works only inside the variadic
// function. levelExpr is expanded inside the member, so it can name _level.
#define VR_RESULT_LOG_AT(name, levelExpr)                    \
    void VrResult::name(const char* format, ...) const {     \
        va_list args;                                        \
        va_start(args, format);                              \
        logAtV((levelExpr), format, args);                   \
        va_end(args);                                        \
    }
VR_RESULT_LOG_AT(logFormat, _level)
VR_RESULT_LOG_AT(logDebug, 0)
VR_RESULT_LOG_AT(logInfo, 1)
VR_RESULT_LOG_AT(logWarning, 2)
VR_RESULT_LOG_AT(logError, 3)
VR_RESULT_LOG_AT(logLevel5, 5)
VR_RESULT_LOG_AT(logCritical, 6)
#undef VR_RESULT_LOG_AT

// ---------------------------------------------------------------------------------------------
// Logging results

void vrLogResultText(vrint32 level, const char* function, const VrResult& result, const char* prefix) {
    // Lays out up to three parts, for example a prefix, then (2008) "VrError::eNotFound", then the
    // message, the later ones on new indented lines. An absent prefix or message also drops its
    // line break.
    const bool hasPrefix = prefix != NULL && prefix[0] != '\0';
    const char* message = result.getMessage();
    const bool hasMessage = message[0] != '\0';
    vrLog(level, function, NULL, "%s%s(%d) \"%s\"%s%s", hasPrefix ? prefix : "", hasPrefix ? "\n\t" : "",
          result.getCode(), vrResultCodeName(result.getCode()), hasMessage ? "\n\t" : "", message);
}

void vrLogResultFormat(vrint32 level, const char* function, const VrResult& result, const char* format, ...) {
    // A level of -1 asks for the level stored in the result.
    if (level == -1) level = result.getLevel();
    char* prefix = NULL;
    if (format != NULL) {
        va_list args;
        va_start(args, format);
        size_t length = 0;
        prefix = boundedFormat(format, args, length);
        va_end(args);
    }
    vrLogResultText(level, function, result, prefix);
    delete[] prefix;
}

void vrLogResult(vrint32 level, const VrResult& result, const char* file, vrint32 line, const char* function) {
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    // The prefix is the severity word and the place, such as "Error at run, socket.cpp:42"; code
    // and message follow from vrLogResultText.
    vrLogResultFormat(level, function, result, "%s at %s", severityWord(level), location.c_str());
}

void vrLogResultIfFailed(vrint32 level, const VrResult& result, const char* file, vrint32 line,
                         const char* function) {
    if (result.isError()) vrLogResult(level, result, file, line, function);
}

void vrLogResultTextIfFailed(vrint32 level, const VrResult& result, const char* text, const char* file,
                             vrint32 line, const char* function) {
    // Tested before any formatting, so a successful result costs no allocation. For a failure, the
    // caller's text takes the place of the severity word.
    if (!result.isError()) return;
    VrBoundedString location;
    vrFormatLocation(location, function, file, line);
    vrLogResultFormat(level, function, result, "%s at %s", text != NULL ? text : "", location.c_str());
}

// Logs at error level and answers true for a failure, so a caller can test and report in one
// condition. Success answers false and logs nothing.
bool vrLogErrorIfFailed(const VrResult& result, const char* file, vrint32 line, const char* function) {
    if (!result.isError()) return false;
    vrLogResult(3, result, file, line, function);
    return true;
}

bool vrLogErrorCodeIfFailed(VrResultCode code, const char* file, vrint32 line, const char* function) {
    if (!_isVrResultError(code)) return false;
    // The bare code is wrapped in a result without a message, so the log shows the code, its name
    // and the location.
    vrLogResult(3, VrResult(code), file, line, function);
    return true;
}
