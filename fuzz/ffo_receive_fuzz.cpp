// Feeds arbitrary bytes, cut into reads of arbitrary sizes, to the FFO group's unit scan, the
// core of CFFOGroup::receive. Checked against the stream as a whole: the partial count is the
// stream's length modulo 4, a read that completes no unit says so, and an echo comes only from
// the last whole unit a read completes, only with the marker 41 42.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FFOGroup.h"

using comm::io::ffo::CFFOGroup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first bytes give the cut sizes (1-1024), the rest is the stream.
    const size_t cutCount = 1 + data[0] % 8;
    if (size < 1 + cutCount) return 0;
    const uint8_t* cuts = data + 1;
    const uint8_t* stream = data + 1 + cutCount;
    const size_t length = size - 1 - cutCount;

    uint8_t partial[3] = {0, 0, 0};
    vruint32 partialCount = 0;
    size_t consumed = 0;
    for (size_t k = 0; consumed < length; ++k) {
        size_t n = 1 + (static_cast<size_t>(cuts[k % cutCount]) * 7) % 1024;
        if (n > length - consumed) n = length - consumed;
        vruint16 echo = 0xFFFF;
        CFFOGroup::UnitScan scan = CFFOGroup::scanUnits(partial, partialCount, stream + consumed, n, echo);
        const size_t before = consumed - consumed % 4;
        consumed += n;
        const size_t end = consumed - consumed % 4;
        if (partialCount != consumed % 4) abort();
        for (size_t i = 0; i < partialCount; ++i)
            if (partial[i] != stream[end + i]) abort();
        if (end == before) {
            if (scan != CFFOGroup::eNoWholeUnit) abort();
            continue;
        }
        const uint8_t* unit = stream + end - 4;
        const bool marked = unit[0] == 0x41 && unit[1] == 0x42;
        if (marked != (scan == CFFOGroup::eEcho)) abort();
        if (!marked && scan != CFFOGroup::eCorrupt) abort();
        if (marked && echo != static_cast<vruint16>(unit[2] | (unit[3] << 8))) abort();
    }
    return 0;
}
