#pragma once
// One TLS connection over the caller's memory buffers, and the factory that makes them.
#include <memory>
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace linksec {

class IConnection {
public:
    // Encrypts every remaining byte of plaintext into records appended to records.
    virtual VrResultCode protect(VrMemReader& plaintext, VrMemWriter& records) = 0;
    // Decrypts all of records, appending the application data to plaintext.
    virtual VrResultCode process(VrMemReader& records, VrMemWriter& plaintext) = 0;
    // 2000 done and peer accepted, 2013 more input needed, anything else a failure.
    virtual VrResult handshake(VrMemReader& input, VrMemWriter& output) = 0;
    // Writes the close-notify alert to output.
    virtual VrResult shutdown(VrMemWriter& output) = 0;
    virtual VrResult isPeerVerified(bool& out) = 0;
    // 1001 reused, 1000 not.
    virtual VrResult isSessionReused() = 0;
    virtual VrResult getProtocolVersion(vruint32& out) = 0;
    // 2 client, 1 server.
    virtual vruint32 getMode() = 0;
    virtual ~IConnection() {}
};

namespace stream {

class IBareConnMgr {
public:
    // host empty: certificate names are checked against the service-domain suffix, no SNI.
    virtual VrResult createConnection(const VrMemBlock& serverId, const VrString& host,
                                      std::shared_ptr<IConnection>& out) = 0;
    virtual vruint32 getMode() = 0;
    virtual ~IBareConnMgr() {}
};

}  // namespace stream
}  // namespace linksec
