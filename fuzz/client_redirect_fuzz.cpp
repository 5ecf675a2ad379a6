// The client request's redirect check on arbitrary responses: a status picked by the first
// byte, then header lines "name: value". A location is either refused with the check's own code
// and text, or turned into an absolute URL that the URL parser takes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HttpClientRequestBase.h"
#include "JHttpUrl.h"

using comm::httpclient::HttpClientRequestBase;

namespace {
const vruint32 kStatuses[] = {301, 302, 303, 307, 304, 308, 200, 404};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    comm::http::HttpResponseInfo response;
    response.status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, strlen(text.c_str()));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            response.headers.push_back(std::make_pair(VrString(line.substr(0, colon).c_str()),
                                                      VrString(value == std::string::npos ? "" : line.substr(value).c_str())));
        }
        start = end + 1;
    }

    HttpClientRequestBase::RedirectTarget target;
    VrResult result;
    bool follow = HttpClientRequestBase::findRedirectTarget(response, target, result);
    if (!HttpClientRequestBase::isRedirectStatus(response.status) && (follow || result.getCode() != 2000)) abort();
    if (follow) {
        if (result.getCode() != 2000) abort();
        sockets::jhttp::JHttpUrlParser again(target.url);
        if (!again.isValid() || again.getHost().isEmpty() == VrStatus::eYes) abort();
        // One URL, one text: the loop check compares these.
        if (HttpClientRequestBase::normaliseUrl(target.url) != target.url) abort();
    } else {
        VrResultCode code = result.getCode();
        if (code != 2000 && code != 2025 && code != 2017) abort();
        if (code == 2017 && strcmp(result.getMessage(), "Malformed redirect location URL") != 0 &&
            strcmp(result.getMessage(), "Redirect location not absolute URL") != 0)
            abort();
    }
    (void)HttpClientRequestBase::normaliseUrl(VrString(text.c_str()));
    return 0;
}
