#pragma once
// The byte source and sink behind the LinkSec BIO: OpenSSL reads TLS records from and writes them
// to memory that the connection hands over for the duration of one call, never a socket.
#include "VrMemBlock.h"
#include "VrResult.h"

namespace linksec {
namespace stream {
namespace openssl {

class ILinkSecIOCallback {
public:
    virtual ~ILinkSecIOCallback() {}
    // 2000 or 2013 with 0 bytes: nothing can move now, try later; any other code is a failure.
    virtual VrResult read(uint8_t* buffer, vruint32 length, vruint32& got) = 0;
    virtual VrResult write(const uint8_t* data, vruint32 length, vruint32& put) = 0;
};

class CIOCallback : public ILinkSecIOCallback {
public:
    CIOCallback() : _progress(false), _source(NULL), _sink(NULL) {}
    ~CIOCallback() override { clear(); }

    // Up to length unread bytes of the source; got 0 once it is exhausted. 2020 without a source.
    VrResult read(uint8_t* buffer, vruint32 length, vruint32& got) override;
    // All bytes through the sink. 2020 without a sink.
    VrResult write(const uint8_t* data, vruint32 length, vruint32& put) override;

    void setSource(VrMemReader* source) { _source = source; }
    void setSink(VrMemWriter* sink) { _sink = sink; }
    void clear() {
        _source = NULL;
        _sink = NULL;
    }

    // Set by the BIO whenever bytes moved; the connection clears it before each OpenSSL call.
    bool _progress;

private:
    CIOCallback(const CIOCallback&) = delete;
    CIOCallback& operator=(const CIOCallback&) = delete;

    VrMemReader* _source;
    VrMemWriter* _sink;
};

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
