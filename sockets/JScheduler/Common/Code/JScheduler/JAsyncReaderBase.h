#pragma once
// Base of the asynchronous readers.
#include "IAsyncSourceReader.h"

namespace sockets {
namespace jscheduler {

// Carries an optional prefix-data block for the reader's consumer.
class JAsyncReaderBase : public IAsyncSourceReader {
public:
    VrResult getPrefixData(VrMemBlock& out) override;
    VrResult setPrefixData(const VrMemBlock& data) override;

private:
    VrMemBlock _prefixData;
};

}  // namespace jscheduler
}  // namespace sockets
