#pragma once
// Re-coding a callee's failure for a stage report: the callee's message and code stay in the
// text, the stage's own line and code go on top. A result that is no failure passes unchanged.
#include "VrResult.h"

namespace sockets {
namespace jinet {

inline VrResult recodeStageFailure(const VrResult& inner, VrResultCode code, const char* text, const char* file,
                                   vrint32 line) {
    if (!inner.isError()) return inner;
    return VrResult(inner, code, text, file, line, NULL);
}

#define JINET_RECODE(inner, code, text) ::sockets::jinet::recodeStageFailure((inner), (code), (text), __FILE__, __LINE__)

}  // namespace jinet
}  // namespace sockets
