#pragma once
// The PAC evaluator's conversation and answers: the input handed to "pac-eval", the reader of
// what it writes back, and the reader of a FindProxyForURL answer ("PROXY a:3128; DIRECT").
// Both readers take outside input: they bound what they keep and never trust a length.
#include <string>
#include <vector>

#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

struct PacProxyEntry {
    // None: DIRECT. Other: a word we do not use (FTP, ...).
    enum Type { eNone = 0, eHttp = 1, eHttps = 2, eSocks = 3, eOther = 4 };
    Type type = eNone;
    VrString host;      // without brackets; empty when the entry names none
    // -1 when it is no number up to 65535, or when the entry names none and its word has no
    // default (80 for PROXY and HTTP, 1080 for SOCKS)
    vrint32 port = -1;
};

typedef std::vector<PacProxyEntry> TPacProxyList;

// PROXY and HTTP give eHttp, HTTPS eHttps, SOCKS, SOCKS4 and SOCKS5 eSocks, DIRECT eNone, any
// other word eOther; words without regard to case, empty items skipped, at most kMaxPacEntries.
const size_t kMaxPacEntries = 256;
void parsePacAnswer(const std::string& answer, TPacProxyList& out);

struct PacEvalRequest {
    std::string script;
    std::string url;
    std::string host;
    vrint64 time = 0;       // seconds since 1970 (UTC)
    vrint64 utcOffset = 0;  // seconds east of UTC of the local time
};

std::string composePacEvalInput(const PacEvalRequest& request);

// What the evaluator may write: its alerts and one answer or error, 64 KiB of answer at most.
const size_t kMaxPacAnswer = 64 * 1024;
const size_t kMaxPacEvalOutput = kMaxPacAnswer + 8 * 1024 + 64;

struct PacEvalOutput {
    std::vector<std::string> alerts;
    std::string answer;
    std::string error;
};

// 2000 with the answer; 2001 with the evaluator's error text; 2017 for output that is not a
// whole conversation (a record cut short, a bad length, anything after the last record).
VrResult readPacEvalOutput(const std::string& output, PacEvalOutput& out);

}  // namespace jinet
}  // namespace sockets
