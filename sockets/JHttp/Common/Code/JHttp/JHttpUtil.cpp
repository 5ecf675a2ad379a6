#include "JHttpUtil.h"
#include <cstring>

namespace sockets {
namespace jhttp {

VrResult JHttpUtil::getContentLength(const THttpHeaderList* headers, vruint64& out) {
    return JHttpHeaderInterpreter(headers).getContentLength(out);
}

VrResult JHttpUtil::appendToStore(const VrString& text, VrMemWriter& out) {
    // VrString already holds UTF-8 bytes; they go out as they are.
    VrResultCode code = out.write(text.c_str(), text.length());
    if (VR_FAILED(code)) return VR_RESULT_WRAP(VrResult(code));
    return VrResult(VrError::eNoError);
}

bool JHttpUtil::isNoBodyStatus(vrint32 status) { return status == 204 || status == 205 || status == 304; }

void JHttpUtil::growBuffer(VrMemBlock& buffer, vruint64 used) {
    vruint64 size = buffer.getSize();
    if (size > used && size - used > 2048) return;
    vruint64 step = size;
    if (2 * size < 4096) step = 4096 - size;
    if (step > 65536) step = 65536;
    if (size >= kMaxBodyBuffer) return;
    if (step > kMaxBodyBuffer - size) step = kMaxBodyBuffer - size;
    if (step == 0) return;
    buffer.resize(static_cast<size_t>(size + step));
}

}  // namespace jhttp
}  // namespace sockets
