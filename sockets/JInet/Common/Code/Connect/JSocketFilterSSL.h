#pragma once
// The socket filter of a TLS channel: every byte written is turned into TLS records by the
// connection that completed the handshake, every byte read has arrived as records and been
// decrypted and verified by it. Scheduler thread of the socket only.
#include <memory>

#include "JSocketPacketFilter.h"
#include "LinkSecConnection.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jinet {

class JSocketFilterSSL : public jscheduler::JSocketPacketFilter {
public:
    class SslPacketProcessor : public jscheduler::IPacketFilterProcessor {
    public:
        explicit SslPacketProcessor(const std::shared_ptr<linksec::IConnection>& connection);

        // protect: plain bytes in, records out; 2020 when the connection leaves plain bytes over.
        VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) override;
        // process: records in, plain bytes out; 2020 when the connection leaves record bytes over.
        VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) override;
        VrResultCode processBlock(const VrMemBlock& input, VrMemWriter& out);

    private:
        std::shared_ptr<linksec::IConnection> _connection;
    };

    // pendingInput: the unread rest of the last handshake read. Those bytes are records that came
    // behind the server's last handshake message, so they are processed here like any later
    // input; their plain bytes are handed out first.
    JSocketFilterSSL(const std::shared_ptr<linksec::IConnection>& connection, const VrMemReader& pendingInput);

    // After the plain bytes of the pending input, the end or failure met while processing it,
    // if any; otherwise the packet filter's reads.
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    // Yes while plain bytes are held or the end or failure met in the pending input is still to
    // be told: a close-notify right behind the server's Finished makes no descriptor readable.
    VrResultCode hasPendingInput() override;

private:
    // The pending input processed before the base is built (it takes the plain bytes).
    struct Early {
        VrMemStore plain;
        VrResult result;
    };
    static Early processPending(SslPacketProcessor* processor, const VrMemReader& pendingInput);

    JSocketFilterSSL(const std::shared_ptr<SslPacketProcessor>& processor, const VrMemReader& pendingInput);
    JSocketFilterSSL(const std::shared_ptr<SslPacketProcessor>& processor, const Early& early);
    JSocketFilterSSL(const JSocketFilterSSL&) = delete;
    JSocketFilterSSL& operator=(const JSocketFilterSSL&) = delete;

    // Plain bytes of the pending input not yet handed out, while an end or failure follows them.
    size_t _earlyLeft;
    // 2000, or the end (2014) or failure met while processing the pending input.
    VrResult _earlyResult;
};

typedef std::shared_ptr<JSocketFilterSSL> JSocketFilterSSLPtr;

}  // namespace jinet
}  // namespace sockets
