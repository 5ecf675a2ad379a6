// Reads arbitrary bytes as the PAC evaluator's output, whole and in two pieces (the same either
// way), and its answer (or the bytes themselves) as a FindProxyForURL answer: nothing is kept
// beyond the bounds, every entry is well formed.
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
    // Read as it arrives, in two pieces, the output means the same.
    PacEvalReader reader;
    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    VrResult first = reader.take(bytes.data(), cut);
    if (!first.isError()) reader.take(bytes.data() + cut, size - cut);
    PacEvalOutput pieces;
    PacEvalQuestion question;
    int questions = 0;
    while (reader.nextQuestion(question)) {
        if (++questions > kMaxPacQuestions || question.name.size() > kMaxPacQuestionName) abort();
    }
    VrResult inPieces = reader.result(pieces);
    if (inPieces.getCode() != r.getCode() || pieces.answer != out.answer || pieces.error != out.error ||
        pieces.alerts != out.alerts)
        abort();
    checkAnswer(bytes);
    return 0;
}
