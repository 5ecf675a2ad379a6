#pragma once
// A request body written by the caller and pulled by the library, one piece at a time. The
// library calls it from a reader thread of its own, one call at a time.
#include <memory>
#include "VrMemBlock.h"
#include "VrObjectId.h"
#include "VrResult.h"

namespace comm {
namespace http {

class CHttpBodyReaderRpcBase : public VrObjectId<void> {};

class IHttpBodyReader : public CHttpBodyReaderRpcBase {
public:
    virtual VrResult getSize(vruint64& size) = 0;
    // The next bytes of the body, at most maxBytes of them, in data; 2014 once nothing is left.
    virtual VrResult read(vruint32 maxBytes, VrMemBlock& data) = 0;
    virtual VrResult rewind() = 0;
};

typedef std::shared_ptr<IHttpBodyReader> IHttpBodyReaderPtr;

}  // namespace http
}  // namespace comm
