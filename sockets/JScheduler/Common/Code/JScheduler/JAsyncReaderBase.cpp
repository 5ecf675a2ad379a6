/*
 * Stores a prefix block for a reader and hands out its bytes on request; an empty block is
 * answered as eNotFound, with the caller's block left untouched.
 */
#include "JAsyncReaderBase.h"

namespace sockets {
namespace jscheduler {

VrResult JAsyncReaderBase::getPrefixData(VrMemBlock& out) {
    if (_prefixData.getSize() == 0) return VrResult(VrError::eNotFound);
    VrResult r = out.assign(_prefixData.getData(), _prefixData.getSize());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncReaderBase::setPrefixData(const VrMemBlock& data) {
    VrResult r = _prefixData.assign(data.getData(), data.getSize());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

}  // namespace jscheduler
}  // namespace sockets
