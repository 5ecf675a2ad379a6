#pragma once
// Client sessions of the HTTP client library as an application makes them: the "https" factory
// registered, an HTTP session from the session provider, a client session over it; and a
// redirect handler that answers what the test tells it and records what it was asked; a body
// reader over fixed bytes.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpClientSession.h"
#include "HttpSessionProvider.h"
#include "HttpsIoProviders.h"
#include "IHttpBodyReader.h"
#include "VrMemBlock.h"

namespace vrtest {

// A body reader over fixed bytes; one that does not rewind cannot go back once it handed out bytes.
class BytesReader : public comm::http::IHttpBodyReader {
public:
    BytesReader(const std::string& data, bool rewinds) : _data(data), _rewinds(rewinds) {}
    VrResult getSize(vruint64& size) override {
        size = _data.size();
        return VrResult(VrError::eNoError);
    }
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override {
        if (_offset >= _data.size()) return VrResult(VrError::eEnd);
        size_t n = std::min<size_t>(maxBytes, _data.size() - _offset);
        data.assign(_data.data() + _offset, n);
        _offset += n;
        return VrResult(VrError::eNoError);
    }
    VrResult rewind() override {
        if (_offset != 0 && !_rewinds) return VrResult(VrError::eNotImplemented, "one way only");
        _offset = 0;
        return VrResult(VrError::eNoError);
    }

private:
    std::string _data;
    bool _rewinds;
    size_t _offset = 0;
};

// Owns its HTTP session (ownsSession true) unless told otherwise.
inline comm::httpclient::IHttpClientSessionPtr makeClientSession(bool ownsSession = true,
                                                                 comm::http::IHttpSessionOpaquePtr* sessionOut = NULL) {
    comm::http::HttpSessionProvider::registerIoProviderFactory("https",
                                                               std::make_shared<comm::http::HttpsIoProviderFactory>());
    comm::http::IHttpSessionOpaquePtr session;
    if (comm::http::HttpSessionProvider().createSession(0, session).isError()) return NULL;
    if (sessionOut != NULL) *sessionOut = session;
    comm::httpclient::IHttpClientSessionPtr client;
    if (comm::httpclient::HttpClientSessionProvider().createSession(session, ownsSession, client).isError()) return NULL;
    return client;
}

inline VrMemBlock memBlock(const std::string& text) {
    VrMemBlock block;
    block.assign(text.data(), text.size());
    return block;
}

class RecordingRedirectHandler : public comm::httpclient::IHttpRedirectHandler {
public:
    explicit RecordingRedirectHandler(VrResultCode answer) : _answer(answer) {}
    VrResult approveRedirect(vruint32 status, const VrString& location) override {
        std::lock_guard<std::mutex> lock(_mutex);
        asked.push_back(std::make_pair(status, std::string(location.c_str())));
        return VrResult(_answer);
    }
    std::vector<std::pair<vruint32, std::string>> questions() {
        std::lock_guard<std::mutex> lock(_mutex);
        return asked;
    }

private:
    VrResultCode _answer;
    std::mutex _mutex;
    std::vector<std::pair<vruint32, std::string>> asked;
};

}  // namespace vrtest
