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
    // Raw bytes taken from below per read: several full records (16 KiB of data each), so one
    // system call and one pass through the connection serve several records.
    static const size_t kReadSize = 65536;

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
        // Reused for every write: the connection reads plain bytes from a block.
        VrMemStore _plain;
    };

    // pendingInput: the unread rest of the last handshake read. Those bytes are records that came
    // behind the server's last handshake message, so they are processed here like any later input.
    JSocketFilterSSL(const std::shared_ptr<linksec::IConnection>& connection, const VrMemReader& pendingInput);

    // Plain bytes of the pending input first; then the end or failure found in them, if any;
    // then the packet filter's reads.
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;

private:
    JSocketFilterSSL(const std::shared_ptr<SslPacketProcessor>& processor, const VrMemReader& pendingInput);
    JSocketFilterSSL(const JSocketFilterSSL&) = delete;
    JSocketFilterSSL& operator=(const JSocketFilterSSL&) = delete;

    std::shared_ptr<SslPacketProcessor> _sslProcessor;
    VrMemStore _early;
    size_t _earlyPos;
    // 2000, or the end (2014) or failure met while processing the pending input.
    VrResult _earlyResult;
};

typedef std::shared_ptr<JSocketFilterSSL> JSocketFilterSSLPtr;

}  // namespace jinet
}  // namespace sockets
