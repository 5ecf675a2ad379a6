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
        if (close == std::string::npos) return;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return;
            portGiven = true;
            port = portOf(text.substr(close + 2));
        }
    } else {
        size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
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
        if (entry.type != PacProxyEntry::eNone) splitHostPort(trim(item.substr(gap)), entry);
        out.push_back(entry);
    }
}

namespace {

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

VrResult readPacEvalOutput(const std::string& output, PacEvalOutput& out) {
    out = PacEvalOutput();
    size_t pos = 0;
    const VrResult malformed(VrError::eBadFormat, "Malformed evaluator output");
    if (output.size() > kMaxPacEvalOutput) return malformed;
    while (pos < output.size()) {
        char kind = output[pos];
        size_t p = pos + 1;
        size_t length = 0;
        size_t digits = 0;
        while (p < output.size() && output[p] >= '0' && output[p] <= '9') {
            if (++digits > 6) return malformed;
            length = length * 10 + static_cast<size_t>(output[p] - '0');
            ++p;
        }
        if (digits == 0 || p >= output.size() || output[p] != ':') return malformed;
        ++p;
        if (length > output.size() - p) return malformed;
        std::string value = output.substr(p, length);
        pos = p + length;
        if (kind == 'A') {
            out.alerts.push_back(value);
            continue;
        }
        // The answer or the error is the last record.
        if (pos != output.size()) return malformed;
        if (kind == 'R') {
            if (value.size() > kMaxPacAnswer) return malformed;
            out.answer = value;
            return VrResult(VrError::eNoError);
        }
        if (kind == 'E') {
            out.error = value;
            return VrResult(VrError::eSomeError, "PAC evaluator failed");
        }
        return malformed;
    }
    return malformed;
}

}  // namespace jinet
}  // namespace sockets
