// Parses arbitrary text as a "Set-Cookie" value from a few request hosts, stores what parses and
// reads the jar back: a stored cookie that fits the header must come back for its own host and path, and no cookie
// may ever be stored for a public suffix or sent to an unrelated address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpSetCookieParser.h"

using namespace comm::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VrString header(input.c_str());
    static const char* const hosts[] = {"www.example.co.uk", "10.0.0.1", "[::1]", "a.b.c"};
    HttpCookieManager jar;
    for (const char* host : hosts) {
        HttpSetCookieParser parser(host, "/dir");
        if (parser.parse(header).isError()) continue;
        const HttpCookieKey& key = parser.getKey();
        if (isPublicSuffix(key.domain)) abort();
        if (!isDomainMatch(key.domain, host)) abort();
        if (jar.setCookie(key, parser.getValue(), true).isError()) abort();
        VrString out;
        if (jar.getCookieHeader(host, key.path, true, true, out).isError()) abort();
        // A cookie longer than the header's bound is kept but never sent.
        bool fits = key.name.length() + 1 + parser.getValue().value.length() <= HttpCookieManager::kMaxCookieHeader;
        bool live = fits && (parser.getValue().session || parser.getValue().expires >= HttpCookieManager::now());
        if (live && out.find(key.name) == VrString::npos) abort();
    }
    VrString other;
    if (jar.getCookieHeader("192.0.0.1", "/", true, true, other).isError()) abort();
    if (other.length() != 0) abort();
    jar.purgeExpired();
    return 0;
}
