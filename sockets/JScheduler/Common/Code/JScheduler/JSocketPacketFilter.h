#pragma once
// A filter that passes every outgoing and every received block through a processor (the
// TLS layer's record processing is one).
#include <memory>

#include "JSocketFilter.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jscheduler {

class IPacketFilterProcessor {
public:
    virtual ~IPacketFilterProcessor() {}
    // Consumes all of data and writes the transformed bytes through out.
    virtual VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) = 0;
    // Writes the bytes decoded from raw through out; 2014 when the stream has ended.
    virtual VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) = 0;
};

class JSocketPacketFilter : public JSocketFilter {
public:
    // received: bytes already received and processed, handed out first.
    JSocketPacketFilter(const std::shared_ptr<IPacketFilterProcessor>& processor, const VrMemStore& received);

    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    // Bytes that came before the end are delivered with success; the read after them answers 2014.
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;
    // Decoded bytes not yet taken, or an end of stream a processor found (a TLS close_notify
    // with the connection left open).
    VrResultCode hasPendingInput() override;

private:
    static const size_t kBlockSize = 4096;
    // Raw bytes taken from below per read: a bulk transfer needs few calls into the processor.
    static const size_t kRawReadSize = 65536;

    VrResult sendOutput();
    size_t takeInput(uint8_t* buffer, size_t length);

    VrMemStore _rawInput;
    VrMemStore _input;
    size_t _inputPos;
    std::shared_ptr<IPacketFilterProcessor> _processor;
    bool _inputEnded;
    VrMemStore _output;
    size_t _outputSent;
};

}  // namespace jscheduler
}  // namespace sockets
