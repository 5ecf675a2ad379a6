#pragma once
// Small helpers of the HTTP engine: the content length of a header list, writing text into a
// byte store, statuses without a body and the growth rule of a response body buffer.
#include "JHttpHeaderInterpreter.h"
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpUtil {
public:
    static VrResult getContentLength(const THttpHeaderList* headers, vruint64& out);
    // The text's UTF-8 bytes, without a NUL, at the writer's position.
    static VrResult appendToStore(const VrString& text, VrMemWriter& out);
    static bool isNoBodyStatus(vrint32 status);
    // Makes room ahead of a read: doubling steps of at most 64 KiB, never past 1 MiB.
    static void growBuffer(VrMemBlock& buffer, vruint64 used);

    static const size_t kMaxBodyBuffer = 1048576;
};

}  // namespace jhttp
}  // namespace sockets
