/*
 * Reads the stored proxy lists back into endpoints. parseStoredProxies() cuts the text at
 * semicolons, splits a token into host, port and optional flags, and calls found for the usable
 * ones in text order. Malformed tokens are passed over one by one, so a damaged entry does not
 * cost the rest of the list.
 */
#include "JStoredProxies.h"

namespace sockets {
namespace jinet {

namespace {

const char kTrim[] = " \t\r\n";

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(kTrim);
    if (start == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(kTrim);
    return text.substr(start, end + 1 - start);
}

}  // namespace

vrint64 readStoredNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    vrint64 value = 0;
    // Digits are added while the value is below 10^12, so it stays under 10^13 and cannot
    // overflow; later digits are passed over. "12x" gives 12, and "-+5" gives 0 because one sign
    // is accepted.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Saturates: anything this large is out of every range read here.
        if (value < 1000000000000LL) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

void parseStoredProxies(const std::string& text, vruint32 type, const std::function<void(const StoredProxy&)>& found) {
    size_t pos = 0;
    // When no semicolon is left, pos becomes size + 1 and the loop ends; an empty text gives one
    // empty token, which is skipped.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(pos, end - pos);
        pos = end + 1;
        if (token.empty()) continue;

        std::string host;
        std::string rest;  // after the colon that ends the host
        std::string lead = trimmed(token);
        if (!lead.empty() && lead[0] == '[') {
            // An IPv6 host keeps its colons inside the brackets.
            size_t close = lead.find(']');
            if (close == std::string::npos) continue;
            host = trimmed(lead.substr(1, close - 1));
            size_t colon = lead.find_first_not_of(kTrim, close + 1);
            if (colon == std::string::npos || lead[colon] != ':') continue;
            rest = lead.substr(colon + 1);
        } else {
            // The first colon ends the host, so an unbracketed "fe80::1:80" leaves ":1:80" as port
            // text, which reads as 0 and is rejected below.
            size_t colon = token.find(':');
            if (colon == std::string::npos) continue;
            host = trimmed(token.substr(0, colon));
            rest = token.substr(colon + 1);
        }
        size_t comma = rest.find(',');
        std::string portText = trimmed(comma == std::string::npos ? rest : rest.substr(0, comma));
        std::string flagsText = comma == std::string::npos ? std::string() : trimmed(rest.substr(comma + 1));
        vrint64 port = readStoredNumber(portText);
        // The range is checked before the cast to 16 bits, where 65616 would turn into port 80. A
        // NUL inside the host would cut it short in c_str() and name a different host.
        if (port < 1 || port > 65535 || host.empty() || host.find('\0') != std::string::npos) continue;
        StoredProxy proxy;
        proxy.endpoint = ProxyEndpoint(type, VrString(host.c_str()), static_cast<vruint16>(port));
        proxy.flags = static_cast<vruint32>(readStoredNumber(flagsText));
        found(proxy);
    }
}

}  // namespace jinet
}  // namespace sockets
