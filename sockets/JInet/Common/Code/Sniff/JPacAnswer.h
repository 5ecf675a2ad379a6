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

// What the evaluator may write. The bounds count what the records carry, not their headers:
// at most 32 questions, alerts of 8 KiB in all (an empty one counted as one byte, so their
// number is bounded too), one answer of at most 64 KiB or one error text of at most 4 KiB.
const size_t kMaxPacAnswer = 64 * 1024;
const size_t kMaxPacAlertBytes = 8 * 1024;
const size_t kMaxPacErrorText = 4 * 1024;
const int kMaxPacQuestions = 32;
const size_t kMaxPacQuestionName = 253;

struct PacEvalOutput {
    std::vector<std::string> alerts;
    std::string answer;
    std::string error;
};

// A question the evaluator asks while its script runs: a name's addresses, or this machine's.
struct PacEvalQuestion {
    enum Kind { eName, eMine };
    Kind kind = eName;
    std::string name;
};

// Reads the evaluator's output as it arrives; keeps at most one record's bounded bytes beyond
// what it has taken.
class PacEvalReader {
public:
    // 2000 while the output keeps the rules; 2011 (too many) for a record or a count beyond its
    // bound; 2017 for bytes that are no record or anything after the last record. Once failed it
    // stays failed.
    VrResult take(const char* data, size_t size);
    // The next question not yet handed out; false when there is none.
    bool nextQuestion(PacEvalQuestion& out);
    // True once the answer or the error has come.
    bool finished() const { return _finished; }
    // 2000 with the answer; 2001 with the evaluator's error text; 2017 when it has not finished;
    // the failure of take when that failed.
    VrResult result(PacEvalOutput& out) const;

private:
    std::string _buffer;
    std::vector<PacEvalQuestion> _questions;
    size_t _nextQuestion = 0;
    int _asked = 0;
    size_t _alertBytes = 0;
    PacEvalOutput _output;
    VrResult _failure = VrResult(VrError::eNoError);
    bool _finished = false;
    bool _errored = false;
    bool _failed = false;
};

// The whole output at once, as PacEvalReader reads it.
VrResult readPacEvalOutput(const std::string& output, PacEvalOutput& out);

// Text from a script (alerts, errors) as one log line: at most 1024 bytes of it, control
// characters and backslashes escaped ("\n", "\x1b", "\\"), so it can never start a line of its
// own.
std::string pacTextForLog(const std::string& text);

}  // namespace jinet
}  // namespace sockets
