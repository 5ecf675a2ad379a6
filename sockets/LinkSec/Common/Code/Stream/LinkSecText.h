#pragma once
// The TLS layer's own failure texts: "%s %s" with the log prefix "## SLS " and the source location
// (", file.cpp:line"), followed by OpenSSL's queued errors where OpenSSL was involved.
#include "LibraryMgr.h"
#include "VrResult.h"

namespace linksec {

// Process-wide prefix of the TLS layer's log lines and failure texts (ends in one blank).
extern const char* const kLinkSecLogPrefix;

// A result with the code and the LinkSec text.
VrResult makeLinkSecResult(VrResultCode code, const char* file, vrint32 line);
// A copy of inner (code and message) with the LinkSec text appended.
VrResult addLinkSecText(const VrResult& inner, const char* file, vrint32 line);

}  // namespace linksec

#define LINKSEC_RESULT(code) ::linksec::makeLinkSecResult((code), __FILE__, __LINE__)
#define LINKSEC_RESULT_SSL(code) ::wexcrypto::openssl::addOpenSslErrors(LINKSEC_RESULT(code))
#define LINKSEC_WRAP(inner) ::linksec::addLinkSecText((inner), __FILE__, __LINE__)
