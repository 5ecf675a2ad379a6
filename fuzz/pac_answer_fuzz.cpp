// Reads arbitrary bytes as the PAC evaluator's output, and its answer (or the bytes themselves)
// as a FindProxyForURL answer: nothing is kept beyond the bounds, every entry is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JPacAnswer.h"

using namespace sockets::jinet;

namespace {

void checkAnswer(const std::string& answer) {
    TPacProxyList list;
    parsePacAnswer(answer, list);
    if (list.size() > kMaxPacEntries) abort();
    for (const PacProxyEntry& e : list) {
        if (e.port < -1 || e.port > 65535) abort();
        if (e.type == PacProxyEntry::eNone && (e.host.length() != 0 || e.port != -1)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    PacEvalOutput out;
    VrResult r = readPacEvalOutput(bytes, out);
    if (r.getCode() == VrError::eNoError) {
        if (out.answer.size() > kMaxPacAnswer) abort();
        checkAnswer(out.answer);
    } else if (!out.answer.empty()) {
        abort();
    }
    checkAnswer(bytes);
    return 0;
}
