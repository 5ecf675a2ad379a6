/*
 * Turns PAC text into data, and data into the evaluator's length-prefixed records. parsePacAnswer
 * cuts a proxy answer at semicolons, classifies each item's first word and splits the rest into
 * host and port. composePacEvalInput writes the request that opens a conversation, and
 * PacEvalReader takes the replies in pieces of whatever size, queueing questions for nextQuestion
 * and holding alerts and the answer or error until result is called. Its buffer carries an
 * unfinished record from one take to the next. readPacEvalOutput runs the same reader over a
 * complete output, and pacTextForLog makes script text fit for one log line.
 */
#include "JPacAnswer.h"

#include <strings.h>

#include <cstdio>

namespace sockets {
namespace jinet {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isSpace(s[a])) ++a;
    while (b > a && isSpace(s[b - 1])) --b;
    return s.substr(a, b - a);
}

PacProxyEntry::Type typeOf(const std::string& word) {
    const char* w = word.c_str();
    if (strcasecmp(w, "PROXY") == 0 || strcasecmp(w, "HTTP") == 0) return PacProxyEntry::eHttp;
    if (strcasecmp(w, "HTTPS") == 0) return PacProxyEntry::eHttps;
    if (strcasecmp(w, "SOCKS") == 0 || strcasecmp(w, "SOCKS4") == 0 || strcasecmp(w, "SOCKS5") == 0)
        return PacProxyEntry::eSocks;
    if (strcasecmp(w, "DIRECT") == 0) return PacProxyEntry::eNone;
    return PacProxyEntry::eOther;
}

vrint32 portOf(const std::string& text) {
    // The length check keeps the sum at 99999 or below, so vrint32 cannot overflow. "65535" is
    // accepted, "65536" and an empty text give -1, and "0" comes back as 0, leaving the caller to
    // judge it.
    if (text.empty() || text.size() > 5) return -1;
    vrint32 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : -1;
}

// "host:port", "[v6]:port", "host" or a bare IPv6 literal. Without a port, browsers take the
// word's default: 80 for PROXY and HTTP, 1080 for SOCKS.
void splitHostPort(const std::string& text, PacProxyEntry& entry) {
    std::string host;
    vrint32 port = -1;
    bool portGiven = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // An unclosed bracket, or text other than a colon after the closing one, leaves the entry
        // with an empty host and port -1.
        if (close == std::string::npos) return;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return;
            portGiven = true;
            port = portOf(text.substr(close + 2));
        }
    } else {
        size_t colon = text.find(':');
        // Exactly one colon separates host and port, as in "a:3128". With two or more, as in
        // "::1", the whole text is an IPv6 host and no port was given.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            // Set even when portOf then fails, so "a:x" keeps port -1 and does not fall back to
            // the default.
            portGiven = true;
            port = portOf(text.substr(colon + 1));
        } else {
            host = text;
        }
    }
    if (!portGiven && !host.empty()) {
        if (entry.type == PacProxyEntry::eHttp) port = 80;
        if (entry.type == PacProxyEntry::eSocks) port = 1080;
    }
    entry.host = host.c_str();
    entry.port = port;
}

}  // namespace

void parsePacAnswer(const std::string& answer, TPacProxyList& out) {
    out.clear();
    size_t start = 0;
    // start may equal the size, where substr still gives an empty string: "DIRECT;" ends with such
    // an item, which is skipped. After the last item start is size + 1, which ends the loop.
    while (start <= answer.size() && out.size() < kMaxPacEntries) {
        size_t end = answer.find(';', start);
        if (end == std::string::npos) end = answer.size();
        std::string item = trim(answer.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        size_t gap = 0;
        while (gap < item.size() && !isSpace(item[gap])) ++gap;
        PacProxyEntry entry;
        entry.type = typeOf(item.substr(0, gap));
        // Text after DIRECT is ignored. The type must be set before this call because the default
        // port depends on it.
        if (entry.type != PacProxyEntry::eNone) splitHostPort(trim(item.substr(gap)), entry);
        out.push_back(entry);
    }
}

namespace {

// The length counts bytes and stands before the value, so the value needs no escaping: 'H' with
// "a.com" gives "H5:a.com".
void appendRecord(std::string& out, char kind, const std::string& value) {
    char head[32];
    snprintf(head, sizeof(head), "%c%zu:", kind, value.size());
    out += head;
    out += value;
}

}  // namespace

std::string composePacEvalInput(const PacEvalRequest& request) {
    std::string out;
    appendRecord(out, 'U', request.url);
    appendRecord(out, 'H', request.host);
    appendRecord(out, 'T', std::to_string(request.time));
    appendRecord(out, 'Z', std::to_string(request.utcOffset));
    appendRecord(out, 'S', request.script);
    return out;
}

// Consumes whole records only. pos moves past a record once its payload is complete, so a break on
// a partial one leaves its bytes, header included, to be parsed again when more data arrives.
VrResult PacEvalReader::take(const char* data, size_t size) {
    if (_failed) return _failure;
    _buffer.append(data, size);
    size_t pos = 0;
    const VrResult malformed(VrError::eBadFormat, "Malformed evaluator output");
    const VrResult tooBig(VrError::eTooMany, "PAC evaluator answer too big");
    VrResult verdict(VrError::eNoError);
    while (pos < _buffer.size()) {
        if (_finished) {
            verdict = malformed;
            break;
        }
        char kind = _buffer[pos];
        if (kind != 'A' && kind != 'N' && kind != 'M' && kind != 'R' && kind != 'E') {
            verdict = malformed;
            break;
        }
        size_t p = pos + 1;
        size_t length = 0;
        size_t digits = 0;
        bool bad = false;
        while (p < _buffer.size() && _buffer[p] >= '0' && _buffer[p] <= '9') {
            // Six digits hold length to 999999, far from overflow. Leading zeros count too, so a
            // seven-digit "0000005" is malformed.
            if (++digits > 6) {
                bad = true;
                break;
            }
            length = length * 10 + static_cast<size_t>(_buffer[p] - '0');
            ++p;
        }
        if (bad) {
            verdict = malformed;
            break;
        }
        if (p >= _buffer.size()) break;  // the header goes on
        if (digits == 0 || _buffer[p] != ':') {
            verdict = malformed;
            break;
        }
        // Each bound is checked on the header, before the payload is waited for.
        size_t bound = kind == 'A'   ? kMaxPacAlertBytes - _alertBytes
                       : kind == 'N' ? kMaxPacQuestionName
                       : kind == 'M' ? 0
                       : kind == 'R' ? kMaxPacAnswer
                                     : kMaxPacErrorText;
        // The remaining alert allowance cannot wrap below zero, because a cost is added only after
        // it passed this bound. With 8190 bytes used the bound is 2, so an alert of 3 bytes is
        // refused.
        size_t cost = kind == 'A' && length == 0 ? 1 : length;
        if (cost > bound || ((kind == 'N' || kind == 'M') && _asked >= kMaxPacQuestions)) {
            verdict = kind == 'M' && length != 0 ? malformed : tooBig;
            break;
        }
        ++p;
        // Comparing with what is left avoids adding an unchecked length to p, which is at most the
        // buffer size here.
        if (length > _buffer.size() - p) break;  // the payload goes on
        std::string value = _buffer.substr(p, length);
        pos = p + length;
        if (kind == 'A') {
            _alertBytes += cost;
            _output.alerts.push_back(value);
        } else if (kind == 'N' || kind == 'M') {
            // Counts questions over the whole conversation; handing them out does not lower it.
            ++_asked;
            PacEvalQuestion question;
            question.kind = kind == 'N' ? PacEvalQuestion::eName : PacEvalQuestion::eMine;
            question.name = value;
            _questions.push_back(question);
        } else if (kind == 'R') {
            _output.answer = value;
            _finished = true;
        } else {
            _output.error = value;
            _errored = true;
            _finished = true;
        }
    }
    _buffer.erase(0, pos);
    if (verdict.isError()) {
        // The first failure is kept and returned by each later take and by result, and questions
        // still queued are no longer handed out.
        _failed = true;
        _failure = verdict;
        _buffer.clear();
    }
    return verdict;
}

bool PacEvalReader::nextQuestion(PacEvalQuestion& out) {
    if (_failed || _nextQuestion >= _questions.size()) return false;
    out = _questions[_nextQuestion++];
    return true;
}

VrResult PacEvalReader::result(PacEvalOutput& out) const {
    // Cleared first, so a failed or unfinished conversation yields no partial output. An error
    // record still fills it with the alerts and error text, although the code returned is
    // eSomeError.
    out = PacEvalOutput();
    if (_failed) return _failure;
    if (!_finished || !_buffer.empty()) return VrResult(VrError::eBadFormat, "Malformed evaluator output");
    out = _output;
    return _errored ? VrResult(VrError::eSomeError, "PAC evaluator failed") : VrResult(VrError::eNoError);
}

VrResult readPacEvalOutput(const std::string& output, PacEvalOutput& out) {
    PacEvalReader reader;
    VrResult r = reader.take(output.data(), output.size());
    if (r.isError()) {
        out = PacEvalOutput();
        return r;
    }
    return reader.result(out);
}

std::string pacTextForLog(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    const size_t shown = text.size() < 1024 ? text.size() : 1024;
    std::string out;
    out.reserve(shown);
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, so bytes from 0x80 up are not taken for control characters and pass unchanged,
        // and the shift gives a valid index into kHex. The limit is on input bytes; with each one
        // escaped as four characters, 1024 become 4096.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace jinet
}  // namespace sockets
