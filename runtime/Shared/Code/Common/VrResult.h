/*
 * Gives operations one return value that holds a numeric code, a bounded message and a level.
 * Codes lie in separate numeric bands, and a single threshold at 2001 splits success from failure,
 * so a predicate's answer travels the same way as an error. VrResult keeps its text in a
 * VrBoundedString. A failure moves upward by building a new VrResult from the inner one, which is
 * what the macros at the end do while adding the source location, and the vrLog functions report
 * it where it stops.
 */
#pragma once
// Results and result codes: the value every fallible operation returns.
#include <cstdarg>
#include "VrTypes.h"

// A plain integer, so the compiler does not tell one group's codes from another's. The enums below
// are unscoped with this underlying type, which lets their values convert to it without a cast.
typedef vrint32 VrResultCode;

// Answers of predicates and comparisons (not errors).
namespace VrStatus {
// Both answers are nonzero and both lie below 2001, so neither a truth test nor VR_FAILED
// separates eNo from eYes. Compare the code with the wanted value.
enum : VrResultCode {
    eNo = 1000, eYes = 1001, eLessThan = 1002, eGreaterThan = 1003, eEqualTo = 1004,
    eInProgress = 1005, eTruncated = 1006, eNeedData = 1007
};
}
namespace VrHttpStatus {
// Each value is the HTTP status plus 1000: 204 becomes 1204, which stays below the failure
// threshold.
enum : VrResultCode {
    eOK = 1200, eCreated = 1201, eAccepted = 1202, eNonAuthoritative = 1203, eNoContent = 1204,
    eResetContent = 1205, ePartialContent = 1206
};
}
namespace VrNetworkStatus {
// All three count as success, so a partial flush has to be recognised by its value.
enum : VrResultCode { eFlushNone = 1500, eFlushSome = 1501, eFlushAll = 1502 };
}
namespace VrError {
// eNoError is 2000, one below the threshold. The namespaces let a name recur with another number:
// eNotFound is 2008 here and 13404 in VrHttpError, so qualify it when comparing.
enum : VrResultCode {
    eNoError = 2000, eSomeError = 2001, eNullPointer = 2002, eBadHandle = 2003, eNoMemory = 2004,
    eBadParameter = 2005, eNoAccess = 2006, eNotInitialized = 2007, eNotFound = 2008, eExists = 2009,
    eIOError = 2010, eTooMany = 2011, eBusy = 2012, eIncomplete = 2013, eEnd = 2014, eDiskFull = 2015,
    eBadIndex = 2016, eBadFormat = 2017, eNotImplemented = 2018, eBadStatus = 2019, eUnexpected = 2020,
    ePreconditionFailed = 2021, eVerifyFailed = 2022, eRPC = 2023, eTimeout = 2024, eBadProtocol = 2025,
    eInvalidType = 2026, eUserCanceled = 2028, eInUse = 2029, eWriteProtect = 2030, eNotReady = 2031,
    eExpected = 2032, eTooLong = 2033, eBadSequence = 2034, eBadState = 2035, eErrorCount = 2036
};
}
namespace VrThreadError {
enum : VrResultCode {
    eNotInitialized = 3000, eNotRunning = 3001, eCantJoinCurrent = 3002, eWaitFailed = 3003,
    eWaitAbandoned = 3005, eCanceled = 3006, eWaitObject = 3007
};
}
namespace VrProcessError {
enum : VrResultCode { eStillRunning = 3500, eCurrentProcess = 3501, eSignaled = 3502 };
}
namespace VrNetworkError {
enum : VrResultCode {
    eSocketError = 4000, eUnknownHost = 4001, eConnectError = 4002, eSSLError = 4003, eHTTPError = 4004,
    eAuthError = 4005
};
}
namespace VrMulticastError {
enum : VrResultCode { eFirst = 6000, eLast = 6018 };
}
namespace VrSecurityError {
enum : VrResultCode {
    eBadCertificate = 9000, eCertificateExpired = 9001, eBadAlgorithm = 9002, eBadKeySize = 9004,
    eBadBlockSize = 9005, eIntegrityFailed = 9006, eAuthFailed = 9007, eCertificateNotYetValid = 9008,
    eNotYetValid = 9009, eExpired = 9010
};
}
namespace VrWindowsSecurityError {
enum : VrResultCode { eDenyOnly = 10500, eDisabled = 10501, eRestricted = 10502, eNotAdmin = 10503 };
}
namespace VrDeviceError {
enum : VrResultCode {
    eDeviceError = 12000, eDeviceShutdown = 12001, eDeviceNotReady = 12002, eConnectionRefused = 12003,
    eConnectionTimeout = 12004, eConnectionReset = 12005, eConnectionExists = 12006,
    eConnectionAborted = 12007, eAddressInUse = 12008, eAddressUnreachable = 12009,
    eLostConnection = 12010, eUnableToInitialize = 12011
};
}
namespace VrCCLError {
enum : VrResultCode {
    eNullIpcAdapter = 12500, eDeadObject = 12501, eNotRetained = 12502, eServerException = 12503,
    eParamSerializationFailed = 12504, eParamUnserializationFailed = 12505, eIpcCallToInprocMethod = 12506,
    eMalwareClientAuthenticationFailed = 12507, eUnexpectedNilResult = 12511, eCease = 12521
};
}
namespace VrHttpError {
// From eMultipleChoices on, each value is the HTTP status plus 13000: 404 becomes 13404. Redirects
// and eNotModified (13304) are therefore failures to isError, and a caller that accepts them must
// test for them first.
enum : VrResultCode {
    eUnknownStatus = 13000, eMultipleChoices = 13300, ePermanentRedirect = 13301, eFound = 13302,
    eResponseRedirect = 13303, eNotModified = 13304, eUseProxy = 13305, eTempRedirect = 13307,
    eBadRequest = 13400, eUnauthorized = 13401, eForbidden = 13403, eNotFound = 13404,
    eNotAllowed = 13405, eNotAcceptable = 13406, eProxyAuthRequired = 13407, eRequestTimeout = 13408,
    eConflict = 13409, eGone = 13410, eLengthRequired = 13411, ePreconditionFailed = 13412,
    eRequestTooLarge = 13413, eRequestUriTooLong = 13414, eUnsupportedMediaType = 13415,
    eRangeNotSatisfiable = 13416, eExpectationFailed = 13417, eInternalServerError = 13500,
    eNotImplemented = 13501, eBadGateway = 13502, eServiceUnavailable = 13503, eGatewayTimeout = 13504,
    eVersionNotSupported = 13505
};
}

// A code of 2001 or more is a failure; 0, the status codes and 2000 are not.
inline bool _isVrResultError(VrResultCode code) { return code >= 2001; }
// Takes a bare code. VrResult has no conversion to one, so pass getCode() or use isError(). The
// leading :: finds the function from inside any namespace.
#define VR_FAILED(code) ( ::_isVrResultError(code) )

// Narrow, NUL-terminated text of at most 65534 characters. Empty strings share one static
// empty text, so an empty message costs no allocation.
class VrBoundedString {
public:
    // With its terminator the longest text takes 65535 bytes, the largest number a 16-bit count
    // can hold.
    static const vruint16 kMaxLength = 65534;

    VrBoundedString();
    explicit VrBoundedString(VrMemoryAllocator* allocator);
    VrBoundedString(const char* text);
    VrBoundedString(const VrBoundedString& other);
    VrBoundedString(const VrBoundedString& other, VrMemoryAllocator* allocator);
    VrBoundedString& operator=(const VrBoundedString& other);
    ~VrBoundedString();

    // The length is 16 bits wide, so a larger value is cut before the call: 65540 would arrive as
    // 4. Check a longer type against kMaxLength first, or use the measuring form.
    bool assign(const char* text, vruint16 length);
    bool append(const char* text, vruint16 length);
    bool prepend(const char* text, vruint16 length);
    // Convenience forms measuring the text (false for NULL or a text over the limit).
    bool assign(const char* text);
    bool append(const char* text);

    const char* c_str() const { return _data; }
    vruint16 getLength() const { return _length; }
    vruint16 getCapacity() const { return _capacity; }
    bool isEmpty() const { return _data[0] == '\0'; }
    void toLower();
    bool equals(const char* text) const;
    void clear();

private:
    // Empty strings point at shared static text, which must be neither written to nor released, so
    // ownership has to be known before either.
    bool ownsBuffer() const;
    char* allocate(size_t size);
    void release(char* p);
    bool overlaps(const char* text) const;
    bool takeSource(const char*& text, vruint16 length, bool copyAside, char*& aside) const;
    bool insert(const char* text, vruint16 length, bool atFront);

    VrMemoryAllocator* _allocator;
    // Must never be NULL, since isEmpty reads the first character unchecked. That test ignores
    // _length, so the two have to be changed together.
    char* _data;
    vruint16 _capacity;
    vruint16 _length;
};

class VrResult {
public:
    VrResult();
    // Not explicit, so a function returning VrResult can simply return a code such as
    // VrError::eNoMemory.
    VrResult(VrResultCode code);
    // The attribute counts the hidden this as argument 1, which makes the format number 3 and its
    // first value number 4.
    VrResult(VrResultCode code, const char* format, ...) VR_PRINTF_FORMAT(3, 4);
    // Overload resolution prefers this to the variadic form whenever the arguments fit. A format
    // call whose values are a string, an integer and a string, in that order, therefore lands
    // here, and its values are taken as file, line and function.
    VrResult(VrResultCode code, const char* text, const char* file, vrint32 line, const char* function);
    VrResult(const VrResult& inner, const char* text, const char* file, vrint32 line, const char* function);
    VrResult(const VrResult& inner, VrResultCode code, const char* file, vrint32 line, const char* function);
    VrResult(const VrResult& inner, VrResultCode code, const char* text, const char* file, vrint32 line,
             const char* function);
    VrResult(const char* method, vrint32 errnum);
    VrResult(const VrResult& other);
    VrResult& operator=(const VrResult& other);

    VrResultCode getCode() const { return _code; }
    // Replaces the code alone; the message and level stay as they were.
    void setCode(VrResultCode code) { _code = code; }
    const char* getMessage() const { return _message.c_str(); }
    vrint8 getLevel() const { return _level; }
    void setLevel(vrint8 level) { _level = level; }
    bool isError() const { return _isVrResultError(_code); }
    bool isSuccess() const { return !_isVrResultError(_code); }

    bool appendFormat(const char* format, ...) VR_PRINTF_FORMAT(2, 3);
    // The 0 tells the compiler that the values sit in a va_list and cannot be checked against the
    // format.
    bool appendFormatV(const char* format, va_list args) VR_PRINTF_FORMAT(2, 0);
    void append(const VrResult& other, const char* file, vrint32 line, const char* function);

    void log(vrint32 level, const char* prefix) const;
    void logFormat(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logDebug(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logInfo(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logWarning(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logError(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logLevel5(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);
    void logCritical(const char* format, ...) const VR_PRINTF_FORMAT(2, 3);

    // Called on the result built for a failed parameter check; a hook that does nothing.
    bool onParameterCheckFailed() { return true; }

private:
    void logAtV(vrint32 level, const char* format, va_list args) const VR_PRINTF_FORMAT(3, 0);

    VrBoundedString _message;
    VrResultCode _code;
    vrint8 _level;
};

const char* vrResultCodeName(VrResultCode code);
// The resolver hands back a bare pointer, so its text must outlive the call; a string literal
// does.
void vrRegisterResultCodeNameResolver(const char* (*resolver)(VrResultCode));
VrResultCode vrErrorCodeFromErrno(vrint32 errnum);
VrResultCode vrResultCodeFromHttpStatus(vrint32 status);
void vrGetSourceFileBaseName(VrBoundedString& out, const char* path);
// The function comes before the file here, while the VrResult constructors take it last. Both are
// const char*, so a swapped pair still compiles.
void vrFormatLocation(VrBoundedString& out, const char* function, const char* file, vrint32 line);

void vrLogResult(vrint32 level, const VrResult& result, const char* file, vrint32 line, const char* function);
void vrLogResultFormat(vrint32 level, const char* function, const VrResult& result, const char* format, ...)
    VR_PRINTF_FORMAT(4, 5);
void vrLogResultText(vrint32 level, const char* function, const VrResult& result, const char* prefix);
void vrLogResultIfFailed(vrint32 level, const VrResult& result, const char* file, vrint32 line,
                         const char* function);
void vrLogResultTextIfFailed(vrint32 level, const VrResult& result, const char* text, const char* file,
                             vrint32 line, const char* function);

// Passing failures upward: "Error returned" with this source location.
#define VR_RESULT_WRAP(inner) VrResult((inner), "Error returned", __FILE__, __LINE__, NULL)
// Expands to the same text as VR_RESULT_WRAP; the argument's type picks the constructor, a code
// starting a new result and a VrResult wrapping an inner one. Both pass NULL as the function, so
// code receiving a location must accept that.
#define VR_RESULT_NEW(code) VrResult((code), "Error returned", __FILE__, __LINE__, NULL)
// Evaluates the expression once and keeps it in a local, so a call with side effects is not
// repeated. With 2004 the enclosing function returns the wrapped result; with 1000 execution goes
// on and the code is dropped. The do/while makes it one statement, usable in an unbraced if.
#define VR_RETURN_IF_FAILED(expr)                                                              \
    do {                                                                                       \
        VrResult _vr_r = (expr);                                                               \
        if (_vr_r.isError()) return VrResult(_vr_r, "Error returned", __FILE__, __LINE__, NULL); \
    } while (0)
bool vrLogErrorIfFailed(const VrResult& result, const char* file, vrint32 line, const char* function);
bool vrLogErrorCodeIfFailed(VrResultCode code, const char* file, vrint32 line, const char* function);
// Also accepts a bare code, which converts to a temporary VrResult.
#define VR_LOG_ERROR_IF_FAILED(result) vrLogErrorIfFailed((result), __FILE__, __LINE__, NULL)
