/*
 * Checks result objects from the bare code up to the logged line: the names of codes, the mappings
 * from errno and HTTP status, the location text, the building and merging of messages, and the
 * length-limited string class. Wrapping a result adds a line to its message while code and level
 * pass through; recoding replaces the code and names the old one in the text. Trouble with a
 * message, such as excess length or a failed allocation, must not change the code. Two things
 * reach beyond a single object: registered name resolvers stay for the process, and a global size
 * makes a matching allocation fail once.
 */
#include "VrResult.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "VrFailingAllocTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace {

using vrtest::LogCapture;

// ---------------------------------------------------------------------------------------------
// Code names

struct NameCase {
    VrResultCode code;
    // Either the full name with its family prefix or the general text of the range.
    const char* name;
};

// The codes are written as numbers, so a constant whose value changed would be noticed here. Gaps
// in the numbering, such as 2027, 3004 and 9003, belong to the next test.
TEST(VrResultCodeName, NamesEveryCodeOfEveryFamily) {
    const std::vector<NameCase> cases = {
        {1000, "VrStatus::eNo"}, {1001, "VrStatus::eYes"}, {1002, "VrStatus::eLessThan"},
        {1003, "VrStatus::eGreaterThan"}, {1004, "VrStatus::eEqualTo"}, {1005, "VrStatus::eInProgress"},
        {1006, "VrStatus::eTruncated"}, {1007, "VrStatus::eNeedData"},
        {1200, "VrHttpStatus::eOK"}, {1201, "VrHttpStatus::eCreated"}, {1202, "VrHttpStatus::eAccepted"},
        {1203, "VrHttpStatus::eNonAuthoritative"}, {1204, "VrHttpStatus::eNoContent"},
        {1205, "VrHttpStatus::eResetContent"}, {1206, "VrHttpStatus::ePartialContent"},
        {1500, "VrNetworkStatus::eFlushNone"}, {1501, "VrNetworkStatus::eFlushSome"},
        {1502, "VrNetworkStatus::eFlushAll"},
        {2000, "VrError::eNoError"}, {2001, "VrError::eSomeError"}, {2002, "VrError::eNullPointer"},
        {2003, "VrError::eBadHandle"}, {2004, "VrError::eNoMemory"}, {2005, "VrError::eBadParameter"},
        {2006, "VrError::eNoAccess"}, {2007, "VrError::eNotInitialized"}, {2008, "VrError::eNotFound"},
        {2009, "VrError::eExists"}, {2010, "VrError::eIOError"}, {2011, "VrError::eTooMany"},
        {2012, "VrError::eBusy"}, {2013, "VrError::eIncomplete"}, {2014, "VrError::eEnd"},
        {2015, "VrError::eDiskFull"}, {2016, "VrError::eBadIndex"}, {2017, "VrError::eBadFormat"},
        {2018, "VrError::eNotImplemented"}, {2019, "VrError::eBadStatus"}, {2020, "VrError::eUnexpected"},
        {2021, "VrError::ePreconditionFailed"}, {2022, "VrError::eVerifyFailed"}, {2023, "VrError::eRPC"},
        {2024, "VrError::eTimeout"}, {2025, "VrError::eBadProtocol"}, {2026, "VrError::eInvalidType"},
        {2028, "VrError::eUserCanceled"}, {2029, "VrError::eInUse"}, {2030, "VrError::eWriteProtect"},
        {2031, "VrError::eNotReady"}, {2032, "VrError::eExpected"}, {2033, "VrError::eTooLong"},
        {2034, "VrError::eBadSequence"}, {2035, "VrError::eBadState"}, {2036, "VrError::eErrorCount"},
        {3000, "VrThreadError::eNotInitialized"}, {3001, "VrThreadError::eNotRunning"},
        {3002, "VrThreadError::eCantJoinCurrent"}, {3003, "VrThreadError::eWaitFailed"},
        {3005, "VrThreadError::eWaitAbandoned"}, {3006, "VrThreadError::eCanceled"},
        {3007, "VrThreadError::eWaitObject"},
        {3500, "VrProcessError::eStillRunning"}, {3501, "VrProcessError::eCurrentProcess"},
        {3502, "VrProcessError::eSignaled"},
        {4000, "VrNetworkError::eSocketError"}, {4001, "VrNetworkError::eUnknownHost"},
        {4002, "VrNetworkError::eConnectError"}, {4003, "VrNetworkError::eSSLError"},
        {4004, "VrNetworkError::eHTTPError"}, {4005, "VrNetworkError::eAuthError"},
        {9000, "VrSecurityError::eBadCertificate"}, {9001, "VrSecurityError::eCertificateExpired"},
        {9002, "VrSecurityError::eBadAlgorithm"}, {9004, "VrSecurityError::eBadKeySize"},
        {9005, "VrSecurityError::eBadBlockSize"}, {9006, "VrSecurityError::eIntegrityFailed"},
        {9007, "VrSecurityError::eAuthFailed"}, {9008, "VrSecurityError::eCertificateNotYetValid"},
        {9009, "VrSecurityError::eNotYetValid"}, {9010, "VrSecurityError::eExpired"},
        {10500, "VrWindowsSecurityError::eDenyOnly"}, {10501, "VrWindowsSecurityError::eDisabled"},
        {10502, "VrWindowsSecurityError::eRestricted"}, {10503, "VrWindowsSecurityError::eNotAdmin"},
        {12000, "VrDeviceError::eDeviceError"}, {12001, "VrDeviceError::eDeviceShutdown"},
        {12002, "VrDeviceError::eDeviceNotReady"}, {12003, "VrDeviceError::eConnectionRefused"},
        {12004, "VrDeviceError::eConnectionTimeout"}, {12005, "VrDeviceError::eConnectionReset"},
        {12006, "VrDeviceError::eConnectionExists"}, {12007, "VrDeviceError::eConnectionAborted"},
        {12008, "VrDeviceError::eAddressInUse"}, {12009, "VrDeviceError::eAddressUnreachable"},
        {12010, "VrDeviceError::eLostConnection"}, {12011, "VrDeviceError::eUnableToInitialize"},
        {12500, "VrCCLError::eNullIpcAdapter"}, {12501, "VrCCLError::eDeadObject"},
        {12502, "VrCCLError::eNotRetained"}, {12503, "VrCCLError::eServerException"},
        {12504, "VrCCLError::eParamSerializationFailed"}, {12505, "VrCCLError::eParamUnserializationFailed"},
        {12506, "VrCCLError::eIpcCallToInprocMethod"}, {12507, "VrCCLError::eMalwareClientAuthenticationFailed"},
        {12511, "VrCCLError::eUnexpectedNilResult"}, {12521, "VrCCLError::eCease"},
        {13000, "VrHttpError::eUnknownStatus"}, {13300, "VrHttpError::eMultipleChoices"},
        {13301, "VrHttpError::ePermanentRedirect"}, {13302, "VrHttpError::eFound"},
        {13303, "VrHttpError::eResponseRedirect"}, {13304, "VrHttpError::eNotModified"},
        {13305, "VrHttpError::eUseProxy"}, {13307, "VrHttpError::eTempRedirect"},
        {13400, "VrHttpError::eBadRequest"}, {13401, "VrHttpError::eUnauthorized"},
        {13403, "VrHttpError::eForbidden"}, {13404, "VrHttpError::eNotFound"},
        {13405, "VrHttpError::eNotAllowed"}, {13406, "VrHttpError::eNotAcceptable"},
        {13407, "VrHttpError::eProxyAuthRequired"}, {13408, "VrHttpError::eRequestTimeout"},
        {13409, "VrHttpError::eConflict"}, {13410, "VrHttpError::eGone"},
        {13411, "VrHttpError::eLengthRequired"}, {13412, "VrHttpError::ePreconditionFailed"},
        {13413, "VrHttpError::eRequestTooLarge"}, {13414, "VrHttpError::eRequestUriTooLong"},
        {13415, "VrHttpError::eUnsupportedMediaType"}, {13416, "VrHttpError::eRangeNotSatisfiable"},
        {13417, "VrHttpError::eExpectationFailed"}, {13500, "VrHttpError::eInternalServerError"},
        {13501, "VrHttpError::eNotImplemented"}, {13502, "VrHttpError::eBadGateway"},
        {13503, "VrHttpError::eServiceUnavailable"}, {13504, "VrHttpError::eGatewayTimeout"},
        {13505, "VrHttpError::eVersionNotSupported"},
    };
    for (const NameCase& c : cases) EXPECT_STREQ(c.name, vrResultCodeName(c.code)) << c.code;
}

// Probes the gaps inside families and both sides of range borders. 1099 still gets the status text
// while 1100 gets the general one, and 1599 and 1600 part in the same way. Zero and negative codes
// fall through to the general text.
TEST(VrResultCodeName, UnnamedCodesGiveTheirRangeText) {
    const std::vector<NameCase> cases = {
        {1008, "unrecognized status code"},         {1099, "unrecognized status code"},
        {1100, "unrecognized error code"},          {1199, "unrecognized error code"},
        {1207, "unrecognized error code"},          {1499, "unrecognized error code"},
        {1503, "network status code"},              {1599, "network status code"},
        {1600, "unrecognized error code"},          {1999, "unrecognized error code"},
        {2027, "unrecognized basic error code"},    {2037, "unrecognized basic error code"},
        {2999, "unrecognized basic error code"},    {3004, "unrecognized thread error code"},
        {3008, "unrecognized thread error code"},   {3499, "unrecognized thread error code"},
        {3503, "unrecognized error code"},          {3999, "unrecognized error code"},
        {4006, "network error code"},               {4999, "network error code"},
        {5000, "compression error code"},           {5999, "compression error code"},
        {6999, "multicast error code"},             {7000, "broker error code"},
        {7999, "broker error code"},                {8000, "rpc error code"},
        {8999, "rpc error code"},                   {9003, "security error code"},
        {9011, "security error code"},              {9999, "security error code"},
        {10000, "screen sharing error code"},       {10499, "screen sharing error code"},
        {10504, "windows security error code"},     {10999, "windows security error code"},
        {11000, "voip error code"},                 {11999, "voip error code"},
        {12012, "device error code"},               {12499, "device error code"},
        {12508, "component connection error code"}, {12512, "component connection error code"},
        {12520, "component connection error code"}, {12999, "component connection error code"},
        {13001, "unrecognized error code"},         {13306, "unrecognized error code"},
        {13402, "unrecognized error code"},         {13418, "unrecognized error code"},
        {20000, "unrecognized error code"},         {0, "unrecognized error code"},
        {-1, "unrecognized error code"},            {999, "unrecognized error code"},
    };
    for (const NameCase& c : cases) EXPECT_STREQ(c.name, vrResultCodeName(c.code)) << c.code;
}

// One code has only a range text, one is an unnamed basic code, and one already has a fixed name,
// so the three show where resolvers stand in the lookup. NULL means that this resolver has no name
// for the code.
const char* testMulticastNames(VrResultCode code) {
    if (code == 6005) return "VrMulticastError::eTestFive";
    if (code == 2998) return "VrError::eTestUnnamed";
    if (code == 2005) return "VrError::eShouldNotWin";
    return NULL;
}

// Registered ahead of the resolver above, to show that a NULL answer does not end the search.
const char* answersNothing(VrResultCode) { return NULL; }

// The resolver list is process-wide, so the whole before/after story is one test, and its
// resolver names only codes that no other test looks up.
TEST(VrResultCodeName, ResolversNameCodesOutsideTheFixedMapping) {
    // The state before registration, needed to show that the later change comes from the resolver.
    EXPECT_STREQ("multicast error code", vrResultCodeName(6005));
    // Registering NULL must do no harm: the lookups below would otherwise call through a null
    // pointer.
    vrRegisterResultCodeNameResolver(NULL);
    vrRegisterResultCodeNameResolver(answersNothing);
    EXPECT_STREQ("multicast error code", vrResultCodeName(6005));

    vrRegisterResultCodeNameResolver(testMulticastNames);
    EXPECT_STREQ("VrMulticastError::eTestFive", vrResultCodeName(6005));
    EXPECT_STREQ("VrError::eTestUnnamed", vrResultCodeName(2998));  // resolvers come before range texts
    EXPECT_STREQ("VrError::eBadParameter", vrResultCodeName(2005));  // the fixed names come first
    // The resolver answers NULL for this neighbour, so the range text still applies.
    EXPECT_STREQ("multicast error code", vrResultCodeName(6006));
}

// ---------------------------------------------------------------------------------------------
// Mappings

TEST(VrResultMapping, ErrnoBySymbolicName) {
    struct Case {
        int errnum;
        VrResultCode code;
    };
    // Symbolic names are used because errno numbers differ between platforms. Several values share
    // one code, as EPERM, EACCES and EROFS do. Values without a code of their own, including
    // EAGAIN and numbers that are no errno at all, become eSomeError, so an unknown failure never
    // turns into a success.
    const std::vector<Case> cases = {
        {0, VrError::eNoError},         {EPERM, VrError::eNoAccess},       {EACCES, VrError::eNoAccess},
        {EROFS, VrError::eNoAccess},    {ENOENT, VrError::eNotFound},      {ESRCH, VrError::eNotFound},
        {ENXIO, VrError::eNotFound},    {EIO, VrError::eIOError},          {EBADF, VrError::eBadHandle},
        {ENOMEM, VrError::eNoMemory},   {EBUSY, VrError::eBusy},           {EEXIST, VrError::eExists},
        {EINVAL, VrError::eBadParameter}, {ENFILE, VrError::eTooMany},     {EMFILE, VrError::eTooMany},
        {EMLINK, VrError::eTooMany},    {ENOSPC, VrError::eDiskFull},      {ERANGE, VrError::eBadIndex},
        {ENAMETOOLONG, VrError::eTooLong}, {EILSEQ, VrError::eBadSequence},
        {EAGAIN, VrError::eSomeError},  {EPIPE, VrError::eSomeError},      {ENOTDIR, VrError::eSomeError},
        {ECONNREFUSED, VrError::eSomeError}, {-1, VrError::eSomeError},    {100000, VrError::eSomeError},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, vrErrorCodeFromErrno(c.errnum)) << c.errnum;
}

TEST(VrResultMapping, HttpStatus) {
    struct Case {
        int status;
        VrResultCode code;
    };
    // Known 2xx statuses map to 1000 plus the status, known ones from 300 up to 13000 plus the
    // status: 204 gives 1204 and 404 gives 13404. Everything else, including 207 inside the
    // success range, becomes 13000.
    const std::vector<Case> cases = {
        {200, 1200}, {201, 1201}, {204, 1204}, {206, 1206}, {199, 13000}, {207, 13000}, {100, 13000},
        {300, 13300}, {305, 13305}, {306, 13000}, {307, 13307}, {308, 13000}, {400, 13400},
        {401, 13401}, {402, 13000}, {403, 13403}, {404, 13404}, {417, 13417}, {418, 13000},
        {499, 13000}, {500, 13500}, {505, 13505}, {506, 13000}, {0, 13000}, {-200, 13000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, vrResultCodeFromHttpStatus(c.status)) << c.status;
    // Codes for successful statuses lie below 2000 and therefore pass the success rule. An
    // unlisted status counts as an error.
    EXPECT_FALSE(_isVrResultError(vrResultCodeFromHttpStatus(206)));
    EXPECT_TRUE(_isVrResultError(vrResultCodeFromHttpStatus(418)));
}

TEST(VrResultMapping, SuccessRule) {
    // The border is 2000, which is eNoError: codes up to it are no errors, codes above it are.
    // That makes a plain "no" answer (1000) a success, and zero and negative codes too.
    const std::vector<std::pair<VrResultCode, bool>> cases = {
        {0, false}, {-1, false}, {1000, false}, {1001, false}, {1999, false}, {2000, false},
        {2001, true}, {2005, true}, {13000, true},
    };
    for (const auto& c : cases) {
        // The free function and the method are checked against the same table, so they cannot
        // drift apart.
        EXPECT_EQ(c.second, _isVrResultError(c.first)) << c.first;
        EXPECT_EQ(c.second, VrResult(c.first).isError()) << c.first;
    }
    VrResult empty;
    // A default result holds 0 and not eNoError (2000), so comparing its code with eNoError fails
    // although it is no error. Use isError() for that question.
    EXPECT_EQ(0, empty.getCode());
    EXPECT_FALSE(empty.isError());
    EXPECT_STREQ("", empty.getMessage());
    EXPECT_EQ(0, empty.getLevel());
}

// ---------------------------------------------------------------------------------------------
// Locations

TEST(VrResultLocation, BaseNameAndLocationText) {
    struct Case {
        const char* function;
        const char* file;
        int line;
        const char* expected;
    };
    // The text is the function, a comma and a space, the lowercase base name, a colon and the
    // line. The separator is written even without a function, and a path ending in a slash has an
    // empty base name.
    const std::vector<Case> cases = {
        {NULL, "/src/runtime/Foo.cpp", 85, ", foo.cpp:85"},
        {NULL, "Bar.CPP", 1, ", bar.cpp:1"},
        {NULL, "dir/", 7, ", :7"},
        {NULL, NULL, 3, ", :3"},
        {"fn", "/a/B/MixedCase.Hpp", 12, "fn, mixedcase.hpp:12"},
        {NULL, "x.cpp", -4, ", x.cpp:-4"},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that the location replaces the old content instead of being
        // added to it.
        VrBoundedString out("stale text");
        vrFormatLocation(out, c.function, c.file, c.line);
        EXPECT_STREQ(c.expected, out.c_str());
    }
    VrBoundedString base;
    vrGetSourceFileBaseName(base, "/One/Two/ThreE.Cpp");
    EXPECT_STREQ("three.cpp", base.c_str());
}

TEST(VrResultLocation, LocationIsCutAtTwoHundredFiftyFiveCharacters) {
    std::string file(400, 'A');
    VrBoundedString out;
    vrFormatLocation(out, NULL, file.c_str(), 5);
    EXPECT_EQ(255u, out.getLength());
    // The separator uses 2 of the 255 characters, so 253 letters fit and the line number is lost.
    EXPECT_EQ(", " + std::string(253, 'a'), out.c_str());
}

// ---------------------------------------------------------------------------------------------
// Constructors and messages

TEST(VrResultMessage, FormatConstructorCutsAtTheLimit) {
    struct Case {
        size_t length;
        size_t expected;
    };
    // 65534 characters is the longest message; 65535 is already cut by one. 255 and 256 lie on
    // both sides of the 256-byte scratch buffer used for formatting, and a text that does not fit
    // in it must still arrive whole.
    const std::vector<Case> cases = {{0, 0}, {255, 255}, {256, 256}, {300, 300}, {65534, 65534},
                                     {65535, 65534}, {70000, 65534}};
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        // A different first character proves that an overlong text loses its end and not its
        // beginning.
        if (c.length > 0) text[0] = 'A';
        VrResult r(VrError::eBadFormat, "%s", text.c_str());
        EXPECT_EQ(VrError::eBadFormat, r.getCode());
        EXPECT_EQ(c.expected, strlen(r.getMessage())) << c.length;
        EXPECT_EQ(text.substr(0, c.expected), r.getMessage());
    }
    VrResult formatted(VrError::eNotFound, "key %s (%d)", "abc", 42);
    EXPECT_STREQ("key abc (42)", formatted.getMessage());
    // A NULL format gives an empty message, and the code is kept.
    VrResult empty(VrError::eNotFound, NULL);
    EXPECT_STREQ("", empty.getMessage());
    EXPECT_EQ(VrError::eNotFound, empty.getCode());
}

TEST(VrResultMessage, TextConstructorAndPropagation) {
    // The arguments after the text are file, line and function. With a NULL function the location
    // begins with its separator, which is why a comma follows "at".
    VrResult fresh(VrError::eNoMemory, "Error returned", "/x/Foo.cpp", 85, NULL);
    EXPECT_EQ(VrError::eNoMemory, fresh.getCode());
    EXPECT_STREQ("Error returned at , foo.cpp:85", fresh.getMessage());

    VrResult inner(VrError::eNotFound);
    // Given a nonzero level so that the wrapped results below can show that it is passed on.
    inner.setLevel(3);
    VrResult once(inner, "Error returned", "/src/Foo.cpp", 85, NULL);
    EXPECT_EQ(VrError::eNotFound, once.getCode());
    EXPECT_EQ(3, once.getLevel());
    EXPECT_STREQ("Error returned at , foo.cpp:85", once.getMessage());

    // The second wrap adds its line below the first after a line break and a tab, so the message
    // reads from the origin outwards.
    VrResult twice(once, "Error occurred", "Bar.cpp", 12, NULL);
    EXPECT_EQ(VrError::eNotFound, twice.getCode());
    EXPECT_EQ(3, twice.getLevel());
    EXPECT_STREQ("Error returned at , foo.cpp:85\n\tError occurred at , bar.cpp:12", twice.getMessage());

    VrResult withMessage(VrError::eIOError, "disk said no");
    VrResult wrapped = VR_RESULT_WRAP(withMessage);
    // __LINE__ - 1 names the line with the macro, so these two statements have to stay directly
    // one after the other. The file name appears in lowercase.
    std::string expected = "disk said no\n\tError returned at , vrresult_test.cpp:" + std::to_string(__LINE__ - 1);
    EXPECT_EQ(expected, wrapped.getMessage());
}

TEST(VrResultMessage, ReturnIfFailedWrapsOnlyFailures) {
    // The macro returns from the function around it, so it needs a helper that returns a VrResult.
    // A local struct is the way to define one inside a test.
    struct Local {
        static VrResult pass(VrResult r, int* reached) {
            VR_RETURN_IF_FAILED(r);
            // Counts only the calls that got past the macro, which tells an early return from a
            // normal one.
            ++*reached;
            return VrResult(VrError::eNoError);
        }
    };
    int reached = 0;
    // eNo is a status and no error, so the macro lets it pass and the helper returns its own
    // eNoError.
    EXPECT_EQ(VrError::eNoError, Local::pass(VrResult(VrStatus::eNo), &reached).getCode());
    EXPECT_EQ(1, reached);
    VrResult failed = Local::pass(VrResult(VrError::eBusy), &reached);
    EXPECT_EQ(1, reached);
    EXPECT_EQ(VrError::eBusy, failed.getCode());
    // Compares the 38 characters up to the colon, so the check does not depend on the line number.
    EXPECT_EQ(0, strncmp("Error returned at , vrresult_test.cpp:", failed.getMessage(), 38));
}

TEST(VrResultMessage, Recoding) {
    VrResult inner(VrError::eNotFound, "no such key");
    inner.setLevel(2);

    struct Case {
        VrResultCode code;
        const char* expected;
        vrint8 level;
    };
    // Recoding to a success code drops message and level, because nothing of the failure should
    // remain. Recoding to an error keeps both and adds a line with the old code, 2008, and its
    // name, which would otherwise be lost.
    const std::vector<Case> cases = {
        {VrError::eNoError, "", 0},
        {VrStatus::eNo, "", 0},
        {0, "", 0},
        {VrError::eSomeError, "no such key\n\tError (2008) \"VrError::eNotFound\" returned at , foo.cpp:9", 2},
        {VrError::eIOError, "no such key\n\tError (2008) \"VrError::eNotFound\" returned at , foo.cpp:9", 2},
    };
    for (const Case& c : cases) {
        VrResult r(inner, c.code, "/p/Foo.cpp", 9, NULL);
        EXPECT_EQ(c.code, r.getCode());
        EXPECT_STREQ(c.expected, r.getMessage()) << c.code;
        EXPECT_EQ(c.level, r.getLevel()) << c.code;
    }

    // With a text, the new code is taken whatever its value.
    VrResult withText(inner, VrError::eNoError, "Lookup", "/p/Foo.cpp", 10, NULL);
    EXPECT_EQ(VrError::eNoError, withText.getCode());
    // Here the new code is a success too, but giving a text keeps the level and the old message,
    // unlike the recoding without text above.
    EXPECT_EQ(2, withText.getLevel());
    EXPECT_STREQ("no such key\n\tLookup, error (2008) \"VrError::eNotFound\" at , foo.cpp:10", withText.getMessage());

    VrResult bare(VrError::eTimeout);
    VrResult recoded(bare, VrError::eIOError, "Read", "r.cpp", 1, NULL);
    // The inner result had no message, so the new line comes first and no separator stands before
    // it.
    EXPECT_STREQ("Read, error (2024) \"VrError::eTimeout\" at , r.cpp:1", recoded.getMessage());
}

TEST(VrResultMessage, AppendRules) {
    VrResult failure(VrError::eNotFound, "inner text");
    // The appended result's message goes in brackets on its own line, after its code, name and the
    // place of the call.
    const std::string appended = "Appended: (2008) \"VrError::eNotFound\" at , foo.cpp:7\n\t[inner text]";

    struct Case {
        VrResult start;
        VrResult other;
        VrResultCode code;
        std::string message;
    };
    // Appending a success changes nothing, even if it has a message. A start that is no error
    // takes over the failure's code. A start that is already an error keeps its code, so the first
    // failure wins, and gains the text alone.
    const std::vector<Case> cases = {
        {VrResult(VrError::eNoError), VrResult(VrError::eNoError, "ok"), VrError::eNoError, ""},
        {VrResult(VrError::eBusy, "first"), VrResult(VrStatus::eYes, "yes"), VrError::eBusy, "first"},
        {VrResult(VrError::eNoError), failure, VrError::eNotFound, appended},
        {VrResult(), failure, VrError::eNotFound, appended},
        {VrResult(VrError::eBusy, "first"), failure, VrError::eBusy, "first\n\t" + appended},
    };
    for (const Case& c : cases) {
        // The table is const and append() changes its object, so each case works on a copy.
        VrResult r = c.start;
        r.append(c.other, "/src/Foo.cpp", 7, NULL);
        EXPECT_EQ(c.code, r.getCode());
        EXPECT_EQ(c.message, r.getMessage());
    }
}

TEST(VrResultMessage, AppendFormat) {
    VrResult r(VrError::eBusy);
    // A NULL format is refused and the message stays as it was.
    EXPECT_FALSE(r.appendFormat(NULL));
    EXPECT_STREQ("", r.getMessage());
    EXPECT_TRUE(r.appendFormat("one %d", 1));
    EXPECT_TRUE(r.appendFormat("two"));
    // The separator goes between lines only: the first line on an empty message starts without
    // one.
    EXPECT_STREQ("one 1\n\ttwo", r.getMessage());

    // Never past 65533 characters, from an empty or a long message.
    std::string big(70000, 'y');
    VrResult fromEmpty(VrError::eBusy);
    EXPECT_TRUE(fromEmpty.appendFormat("%s", big.c_str()));
    // Appending stops at 65533 characters, one fewer than the format constructor allows.
    EXPECT_EQ(65533u, strlen(fromEmpty.getMessage()));

    VrResult fromLong(VrError::eBusy, "%s", std::string(65000, 'a').c_str());
    EXPECT_TRUE(fromLong.appendFormat("%s", std::string(1000, 'b').c_str()));
    std::string message = fromLong.getMessage();
    EXPECT_EQ(65533u, message.size());
    // After 65000 characters and the two of the separator there is room for 531 of the 1000 new
    // ones.
    EXPECT_EQ("\n\tbbb", message.substr(65000, 5));

    VrResult full(VrError::eBusy, "%s", std::string(65534, 'c').c_str());
    // True although nothing was added: a full message is not reported as a failure.
    EXPECT_TRUE(full.appendFormat("more"));
    EXPECT_EQ(65534u, strlen(full.getMessage()));  // already at the format limit: nothing added
    EXPECT_EQ(VrError::eBusy, full.getCode());

    // Close to the limit: a line goes in only with its separator, and the message stays within it.
    struct Case {
        // Length of the message before the call.
        size_t start;
        std::string tail;
    };
    // With the limit at 65533, a start of 65530 leaves room for the separator and one letter, and
    // 65531 for the separator alone. At 65532 one character is free, too few for the separator, so
    // nothing is added.
    const std::vector<Case> cases = {
        {65530, "\n\tm"}, {65531, "\n\t"}, {65532, ""}, {65533, ""},
    };
    for (const Case& c : cases) {
        VrResult r(VrError::eBusy, "%s", std::string(c.start, 'a').c_str());
        EXPECT_TRUE(r.appendFormat("more"));
        std::string m = r.getMessage();
        EXPECT_EQ(c.start + c.tail.size(), m.size()) << c.start;
        EXPECT_EQ(c.tail, m.substr(c.start)) << c.start;
    }
}

// Puts the same oversized text through formatting, wrapping, the text constructor and append(),
// since each of these builds its message in its own way. Two limits show up: 65534 for formatted
// texts and 65533 for appended ones.
TEST(VrResultMessage, SeventyThousandCharactersThroughEveryPath) {
    const std::string big(70000, 'z');
    VrResult formatted(VrError::eBusy, "%s", big.c_str());
    EXPECT_EQ(65534u, strlen(formatted.getMessage()));

    // The inner message already fills the limit, so the location line is dropped while the code
    // still passes on.
    VrResult wrapped(formatted, "Error returned", "/src/Foo.cpp", 85, NULL);
    EXPECT_EQ(65534u, strlen(wrapped.getMessage()));  // no room left for another line
    EXPECT_EQ(VrError::eBusy, wrapped.getCode());

    // The text itself uses up the space, so the location after it does not appear.
    VrResult located(VrError::eIOError, big.c_str(), "/src/Foo.cpp", 85, NULL);
    EXPECT_EQ(65534u, strlen(located.getMessage()));  // formatted like the format constructor

    VrResult merged(VrError::eNoError);
    merged.append(formatted, "/src/Foo.cpp", 86, NULL);
    std::string m = merged.getMessage();
    EXPECT_EQ(65533u, m.size());
    EXPECT_EQ(VrError::eBusy, merged.getCode());
    // The head is written out so that the number of letters after it follows from its length:
    // together they make exactly 65533.
    const std::string head = "Appended: (2012) \"VrError::eBusy\" at , foo.cpp:86\n\t[";
    EXPECT_EQ(head + std::string(65533 - head.size(), 'z'), m);  // cut before the closing bracket
}

TEST(VrResultMessage, MessageFailuresNeverChangeTheCode) {
    // No scratch buffer: the formatted text is empty, code and level stand.
    g_failNextNothrowArrayOfSize = 256;
    VrResult formatted(VrError::eNotFound, "key %s", "abc");
    // Back at 0 means that the forced failure really happened inside the constructor. Without this
    // check the test could pass when no allocation of that size was made.
    EXPECT_EQ(0u, g_failNextNothrowArrayOfSize);
    EXPECT_EQ(VrError::eNotFound, formatted.getCode());
    EXPECT_STREQ("", formatted.getMessage());

    VrResult inner(VrError::eBusy, "inner");
    inner.setLevel(3);
    g_failNextNothrowArrayOfSize = 256;
    // A line lost for want of memory still returns true, and the old message stays complete.
    EXPECT_TRUE(inner.appendFormat("line %d", 2));
    EXPECT_STREQ("inner", inner.getMessage());
    EXPECT_EQ(VrError::eBusy, inner.getCode());

    // The message buffer cannot grow: the wrapped result keeps the inner text, code and level.
    const std::string text = "Error returned at , foo.cpp:85";
    // The exact size of the buffer that the wrap asks for: 7 characters for "inner" and its
    // separator, 30 for the line and 1 for the terminator, 38 in all. It relies on the string
    // growing to the needed size without spare room.
    g_failNextNothrowArrayOfSize = strlen("inner\n\t") + text.size() + 1;
    VrResult wrapped(inner, "Error returned", "/src/Foo.cpp", 85, NULL);
    EXPECT_EQ(0u, g_failNextNothrowArrayOfSize);
    EXPECT_EQ(VrError::eBusy, wrapped.getCode());
    EXPECT_EQ(3, wrapped.getLevel());
    // Compares just the five letters of the inner text. Whether a separator follows them is left
    // open, but the new line itself must be absent.
    EXPECT_EQ(0, strncmp("inner", wrapped.getMessage(), 5));
    EXPECT_EQ(nullptr, strstr(wrapped.getMessage(), "Error returned"));
}

TEST(VrResultMessage, FailedSystemCall) {
    struct Case {
        const char* method;
        int errnum;
        VrResultCode code;
        const char* methodText;
    };
    // The code follows the same errno mapping as above, so EAGAIN gives eSomeError here as well. A
    // NULL method leaves an empty pair of quotes.
    const std::vector<Case> cases = {
        {"fopen()", ENOENT, VrError::eNotFound, "fopen()"},
        {"localtime", EINVAL, VrError::eBadParameter, "localtime"},
        {NULL, EACCES, VrError::eNoAccess, ""},
        {"read()", EAGAIN, VrError::eSomeError, "read()"},
        {"mkdir", ENAMETOOLONG, VrError::eTooLong, "mkdir"},
    };
    for (const Case& c : cases) {
        VrResult r(c.method, c.errnum);
        EXPECT_EQ(c.code, r.getCode());
        EXPECT_EQ(0, r.getLevel());
        // The system's wording differs between platforms, so the expected text is put together
        // with strerror() at run time.
        std::string expected = std::string("Method \"") + c.methodText + "\" returned CRT error [" +
                               std::to_string(c.errnum) + "]. " + strerror(c.errnum);
        EXPECT_EQ(expected, r.getMessage());
    }

    // The header is cut to 255 characters; the system's text still follows it.
    const std::string longMethod(300, 'm');
    VrResult cut(longMethod.c_str(), EIO);
    EXPECT_EQ(VrError::eIOError, cut.getCode());
    // The opening takes 8 characters, which leaves 247 of the 300 letters. The closing quote and
    // the number are lost, but the code is still derived from the errno.
    EXPECT_EQ(("Method \"" + longMethod).substr(0, 255) + strerror(EIO), cut.getMessage());
}

TEST(VrResultMessage, CopyAssignAndSetCode) {
    VrResult a(VrError::eBusy, "text");
    a.setLevel(5);
    VrResult b(a);
    EXPECT_EQ(a.getCode(), b.getCode());
    EXPECT_EQ(5, b.getLevel());
    EXPECT_STREQ("text", b.getMessage());
    // Different addresses show that the copy does not share its buffer, so changing or destroying
    // one cannot affect the other.
    EXPECT_NE(a.getMessage(), b.getMessage());  // own buffer

    VrResult c;
    c = a;
    EXPECT_STREQ("text", c.getMessage());
    EXPECT_EQ(5, c.getLevel());
    // Assigns the object to itself through a reference; text and code must both survive.
    VrResult& self = c;
    c = self;
    EXPECT_STREQ("text", c.getMessage());
    EXPECT_EQ(VrError::eBusy, c.getCode());

    // Replaces the code alone. Message and level still describe the earlier failure.
    c.setCode(VrError::eEnd);
    EXPECT_EQ(VrError::eEnd, c.getCode());
    EXPECT_STREQ("text", c.getMessage());
    EXPECT_EQ(5, c.getLevel());

    // Bare codes share the empty text: no buffer of their own.
    EXPECT_EQ(VrResult(VrError::eNoError).getMessage(), VrResult(VrError::eBusy).getMessage());
}

// ---------------------------------------------------------------------------------------------
// VrBoundedString

TEST(VrBoundedString, ConstructionAndLimits) {
    VrBoundedString empty;
    EXPECT_NE(nullptr, empty.c_str());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(0u, empty.getLength());
    // The capacity includes the terminator, so even an empty string reports 1.
    EXPECT_EQ(1u, empty.getCapacity());
    // NULL is equal to an empty string, and a later test shows that it is not equal to one with
    // text.
    EXPECT_TRUE(empty.equals(NULL));
    EXPECT_TRUE(empty.equals(""));
    EXPECT_FALSE(empty.equals("a"));

    VrBoundedString fromNull(static_cast<const char*>(NULL));
    EXPECT_EQ(empty.c_str(), fromNull.c_str());  // the shared empty text

    // The longest text has 65534 characters, which with the terminator makes a capacity of 65535,
    // the largest 16-bit number. One character more would need 65536.
    std::string max(65534, 'm');
    std::string over(65535, 'o');
    VrBoundedString atMax(max.c_str());
    EXPECT_EQ(65534u, atMax.getLength());
    EXPECT_EQ(65535u, atMax.getCapacity());
    VrBoundedString tooLong(over.c_str());
    // A constructor has no result to return, so an overlong text leaves the string empty.
    EXPECT_TRUE(tooLong.isEmpty());

    VrBoundedString s("keep");
    // Here the refusal can be reported, and the old text is kept.
    EXPECT_FALSE(s.assign(over.c_str(), 65535));
    EXPECT_STREQ("keep", s.c_str());
    EXPECT_TRUE(s.assign(max.c_str(), 65534));
    EXPECT_EQ(65534u, s.getLength());
    // Adding a single character to a full string is refused as a whole, at either end.
    EXPECT_FALSE(s.append("z", 1));
    EXPECT_FALSE(s.prepend("z", 1));
    EXPECT_EQ(65534u, s.getLength());
}

TEST(VrBoundedString, AssignAppendPrependTable) {
    enum Op { kAssign, kAppend, kPrepend };
    struct Case {
        const char* start;
        Op op;
        const char* text;
        vruint16 length;
        bool ok;
        const char* expected;
    };
    // The length may be shorter than the text, and then it decides. NULL is treated differently by
    // operation: assign() empties the string and succeeds, while append() and prepend() refuse and
    // keep it. A text that begins with a zero byte adds nothing, whatever length is given.
    const std::vector<Case> cases = {
        {"abc", kAssign, "xyz", 2, true, "xy"},
        {"abc", kAssign, NULL, 5, true, ""},
        {"abc", kAssign, "xyz", 0, true, ""},
        {"abc", kAppend, "def", 3, true, "abcdef"},
        {"abc", kAppend, "def", 1, true, "abcd"},
        {"abc", kAppend, NULL, 3, false, "abc"},
        {"abc", kAppend, "\0def", 4, true, "abc"},    // a text beginning with NUL adds nothing
        {"abc", kAppend, "", 60000, true, "abc"},     // length not looked at
        {"", kAppend, "def", 3, true, "def"},
        {"abc", kPrepend, "xy", 2, true, "xyabc"},
        {"abc", kPrepend, NULL, 2, false, "abc"},
        {"abc", kPrepend, "\0xy", 3, true, "abc"},
        {"", kPrepend, "xy", 2, true, "xy"},
        {"", kAppend, "xy", 0, true, ""},             // nothing to add: the shared empty text stays untouched
        {"", kPrepend, "xy", 0, true, ""},
        {"abc", kAppend, "xy", 0, true, "abc"},
    };
    for (const Case& c : cases) {
        VrBoundedString s(c.start);
        // Starts as false, so an operation missing from the switch would fail the cases that
        // expect success.
        bool ok = false;
        switch (c.op) {
            case kAssign: ok = s.assign(c.text, c.length); break;
            case kAppend: ok = s.append(c.text, c.length); break;
            case kPrepend: ok = s.prepend(c.text, c.length); break;
        }
        EXPECT_EQ(c.ok, ok) << c.start << " op " << c.op;
        EXPECT_STREQ(c.expected, s.c_str()) << c.start << " op " << c.op;
        // The stored length is checked apart from the characters, since it is kept separately from
        // the terminator.
        EXPECT_EQ(strlen(c.expected), s.getLength());
    }
}

// Follows one buffer through shrinking and growing. Capacity is the text plus its terminator, with
// no spare room added; a shorter text leaves room behind, and later calls use it before a new
// buffer is taken.
TEST(VrBoundedString, GrowsToExactSizeAndReusesRoom) {
    VrBoundedString s("abcdefgh");
    EXPECT_EQ(9u, s.getCapacity());
    EXPECT_TRUE(s.assign("ab", 2));
    EXPECT_EQ(9u, s.getCapacity());  // fits: no new buffer
    EXPECT_TRUE(s.append("cdef", 4));
    EXPECT_EQ(9u, s.getCapacity());
    EXPECT_STREQ("abcdef", s.c_str());
    EXPECT_TRUE(s.prepend("01", 2));
    // 2 + 6 characters and the terminator need exactly 9. The next one makes 10, which forces a
    // new buffer.
    EXPECT_EQ(9u, s.getCapacity());
    EXPECT_STREQ("01abcdef", s.c_str());
    EXPECT_TRUE(s.prepend("Z", 1));
    EXPECT_EQ(10u, s.getCapacity());
    EXPECT_STREQ("Z01abcdef", s.c_str());
    EXPECT_TRUE(s.append("!", 1));
    EXPECT_EQ(11u, s.getCapacity());
    EXPECT_STREQ("Z01abcdef!", s.c_str());
}

TEST(VrBoundedString, SourceInsideOwnBuffer) {
    // Within the current text: copied aside, works for every operation.
    VrBoundedString a("0123456789");
    // The source overlaps the place it is written to, so it may not be destroyed while being
    // copied.
    EXPECT_TRUE(a.assign(a.c_str() + 2, 3));
    EXPECT_STREQ("234", a.c_str());

    VrBoundedString b("abc");
    // The text is its own source and has to grow, so the source lies in the buffer that is being
    // replaced.
    EXPECT_TRUE(b.append(b.c_str(), b.getLength()));
    EXPECT_STREQ("abcabc", b.c_str());

    VrBoundedString c("abcdef");
    EXPECT_TRUE(c.assign("abc", 3));  // room for 6 left behind
    EXPECT_TRUE(c.append(c.c_str() + 1, 2));
    EXPECT_STREQ("abcbc", c.c_str());
    // The string is "abcbc" in a buffer of 7. The character at index 3 is a b, and six characters
    // with the terminator just fit.
    EXPECT_TRUE(c.prepend(c.c_str() + 3, 1));  // fits in place: old text moves, source copied first
    EXPECT_STREQ("babcbc", c.c_str());

    VrBoundedString d("xy");
    EXPECT_TRUE(d.prepend(d.c_str(), 2));  // new buffer
    EXPECT_STREQ("xyxy", d.c_str());

    // Reaching past the current text into the spare room is refused.
    VrBoundedString e("abcdefgh");
    EXPECT_TRUE(e.assign("ab", 2));
    // The text has 2 characters, and the source would run from index 1 to 4. Those addresses lie
    // inside the buffer but beyond the terminator, where leftovers of the earlier text may remain.
    EXPECT_FALSE(e.append(e.c_str() + 1, 4));
    EXPECT_FALSE(e.prepend(e.c_str() + 1, 4));
    EXPECT_FALSE(e.assign(e.c_str() + 1, 4));
    EXPECT_STREQ("ab", e.c_str());

    VrBoundedString f("abc");
    // Assigning the string to itself must keep the text and not fail as an overlapping source.
    VrBoundedString& self = f;
    f = self;
    EXPECT_STREQ("abc", f.c_str());
}

TEST(VrBoundedString, LowerEqualsCopyClear) {
    VrBoundedString s("MiXeD 123 Ä");
    s.toLower();
    // The ASCII letters change, while the bytes of the character outside ASCII stay as they are.
    EXPECT_STREQ("mixed 123 Ä", s.c_str());
    EXPECT_TRUE(s.equals("mixed 123 Ä"));
    EXPECT_FALSE(s.equals("mixed"));
    EXPECT_FALSE(s.equals(NULL));
    EXPECT_FALSE(s.equals(""));

    VrBoundedString copy(s);
    EXPECT_STREQ(s.c_str(), copy.c_str());
    // Equal text at a different address: the copy has its own buffer.
    EXPECT_NE(s.c_str(), copy.c_str());
    VrBoundedString assigned;
    assigned = s;
    EXPECT_STREQ(s.c_str(), assigned.c_str());

    s.clear();
    EXPECT_TRUE(s.isEmpty());
    // clear() gives the buffer up, whereas assigning a shorter text would keep its capacity.
    EXPECT_EQ(1u, s.getCapacity());
    EXPECT_TRUE(s.assign("x"));
    // Without a length NULL is refused, while the form with a length takes it as a request to
    // empty the string.
    EXPECT_FALSE(s.assign(static_cast<const char*>(NULL)));
    EXPECT_FALSE(s.append(static_cast<const char*>(NULL)));
}

// Counts successful allocations and calls to free(), so that equal numbers at the end mean that no
// buffer was leaked or released twice. The failure flag works until it is cleared, and a failed
// request is not counted.
class CountingAllocator : public VrMemoryAllocator {
public:
    void* allocate(size_t size) override {
        if (failNext) return NULL;
        ++allocations;
        return new char[size];
    }
    void free(void* p) override {
        ++frees;
        delete[] static_cast<char*>(p);
    }
    bool failNext = false;
    int allocations = 0;
    int frees = 0;
};

TEST(VrBoundedString, AllocatorIsUsedAndFailuresAreReported) {
    CountingAllocator allocator;
    {
        VrBoundedString s(&allocator);
        EXPECT_TRUE(s.assign("abc"));
        EXPECT_TRUE(s.append("defg"));
        // "abc" needs 4 bytes and "abcdefg" needs 8, so each call takes a new buffer. Only the
        // second has an old one to release.
        EXPECT_EQ(2, allocator.allocations);
        EXPECT_EQ(1, allocator.frees);

        allocator.failNext = true;
        EXPECT_FALSE(s.append("more text"));  // append failure leaves the text
        EXPECT_STREQ("abcdefg", s.c_str());
        EXPECT_FALSE(s.prepend("more text", 9));
        EXPECT_STREQ("abcdefg", s.c_str());
        EXPECT_FALSE(s.assign("a much longer text"));  // assign failure leaves it empty
        EXPECT_TRUE(s.isEmpty());
        // Has to be cleared, because the copy below needs a buffer from the same allocator.
        allocator.failNext = false;

        // The temporary was made without this allocator. The copy takes its buffer from the one
        // passed in and not from its source's.
        VrBoundedString copy(VrBoundedString("copied"), &allocator);
        EXPECT_STREQ("copied", copy.c_str());
    }
    // Checked after the inner scope, so the buffers released by the destructors are included.
    EXPECT_EQ(allocator.allocations, allocator.frees);
}

// ---------------------------------------------------------------------------------------------
// Logged results

TEST(VrResultLog, LoggedTextsAndLevels) {
    // Records log lines while it exists, so it is created before the first call that logs.
    LogCapture capture;
    VrResult r(VrError::eNotFound, "the message");
    // This level matters to logFormat() alone here, as the other calls bring their own.
    r.setLevel(2);

    r.log(3, "prefix");
    r.log(1, NULL);
    r.logFormat("own %d", 7);
    r.logDebug("d");
    r.logInfo("i");
    r.logWarning("w");
    r.logError("e");
    r.logLevel5("five");
    r.logCritical("c");
    VrResult(VrError::eBusy).log(3, NULL);
    // Both the message and the prefix contain percent signs. Treated as a format they would read
    // arguments that were never passed, so they must appear unchanged in the log.
    VrResult(VrError::eBusy, "%s", "100% done %s").log(2, "50% %d");  // texts are never formats

    // A logged result is its code, its quoted name and, on a new line, its message. A result
    // without a message ends after the name.
    const std::string body = "(2008) \"VrError::eNotFound\"\n\tthe message";
    const std::vector<std::pair<vrint32, std::string>> expected = {
        {3, "prefix\n\t" + body}, {1, body},           {2, "own 7\n\t" + body}, {0, "d\n\t" + body},
        {1, "i\n\t" + body},      {2, "w\n\t" + body}, {3, "e\n\t" + body},     {5, "five\n\t" + body},
        {6, "c\n\t" + body},      {3, "(2012) \"VrError::eBusy\""},
        {2, "50% %d\n\t(2012) \"VrError::eBusy\"\n\t100% done %s"},
    };
    // Asserted first, since the loop reads the captured records by index.
    ASSERT_EQ(expected.size(), capture.records().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, capture.records()[i].level) << i;
        EXPECT_EQ(expected[i].second, capture.records()[i].message) << i;
    }
}

TEST(VrResultLog, FreeLogHelpers) {
    LogCapture capture;
    VrResult failure(VrError::eNotFound, "msg");
    // Set to 5 so that the helpers with a fixed or given level can be told from the one that uses
    // the result's own.
    failure.setLevel(5);
    VrResult success(VrError::eNoError, "fine");

    // The return value says whether the result was a failure, so callers can log and branch in one
    // step. The line is written at level 3, not at the result's 5.
    EXPECT_TRUE(vrLogErrorIfFailed(failure, "/src/Foo.cpp", 85, NULL));
    EXPECT_FALSE(vrLogErrorIfFailed(success, "/src/Foo.cpp", 86, NULL));
    EXPECT_TRUE(vrLogErrorCodeIfFailed(VrError::eBusy, "Foo.cpp", 87, NULL));
    EXPECT_FALSE(vrLogErrorCodeIfFailed(VrError::eNoError, "Foo.cpp", 88, NULL));
    vrLogResult(0, failure, "Foo.cpp", 1, NULL);
    vrLogResult(1, failure, "Foo.cpp", 2, NULL);
    vrLogResult(2, failure, "Foo.cpp", 3, NULL);
    // Levels 0 to 2 start with a word for their kind. Level 6 has none here, so its line begins
    // with the blank before "at".
    vrLogResult(6, failure, "Foo.cpp", 4, NULL);
    vrLogResultIfFailed(2, success, "Foo.cpp", 5, NULL);
    vrLogResultIfFailed(2, failure, "Foo.cpp", 6, NULL);
    vrLogResultTextIfFailed(3, success, "Read", "Foo.cpp", 7, NULL);
    vrLogResultTextIfFailed(3, failure, "Read", "Foo.cpp", 8, NULL);
    // A level of -1 stands for the result's own level, which is why this line is expected at 5.
    vrLogResultFormat(-1, NULL, failure, "own level %s", "x");
    // Without a text, the line is the result alone. The function name goes into the record's own
    // field and not into the message, as the last check confirms.
    vrLogResultText(1, "void f()", failure, NULL);

    const std::string body = "(2008) \"VrError::eNotFound\"\n\tmsg";
    const std::vector<std::pair<vrint32, std::string>> expected = {
        {3, "Error at , foo.cpp:85\n\t" + body},
        {3, "Error at , foo.cpp:87\n\t(2012) \"VrError::eBusy\""},
        {0, "Debug message at , foo.cpp:1\n\t" + body},
        {1, "Information at , foo.cpp:2\n\t" + body},
        {2, "Warning at , foo.cpp:3\n\t" + body},
        {6, " at , foo.cpp:4\n\t" + body},
        {2, "Warning at , foo.cpp:6\n\t" + body},
        {3, "Read at , foo.cpp:8\n\t" + body},
        {5, "own level x\n\t" + body},
        {1, body},
    };
    ASSERT_EQ(expected.size(), capture.records().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, capture.records()[i].level) << i;
        EXPECT_EQ(expected[i].second, capture.records()[i].message) << i;
    }
    EXPECT_EQ("void f()", capture.records().back().function);
}

}  // namespace
