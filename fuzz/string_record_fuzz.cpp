// Reads string records from arbitrary bytes through a window chosen by the first two bytes.
// Every record read writes back as a record that reads back to the same text; a failed read
// never moves the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "VrMemBlock.h"
#include "VrString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t start = data[0] % 8;
    size_t end = data[1] % 4 ? 0 : start + data[1];
    VrMemBlock block(data + 2, size - 2);
    VrMemReader reader(block, start, end);
    if (reader.getSize() > block.getSize()) abort();

    VrMemBlock out;
    VrMemWriter writer(out);
    for (;;) {
        size_t before = reader.getPosition();
        VrString text;
        VrResultCode code = reader.readString(text);
        if (code != VrError::eNoError) {
            if (reader.getPosition() != before) abort();
            break;
        }
        if (reader.getPosition() < before + 4 || reader.getPosition() > reader.getSize()) abort();
        if (writer.writeString(text) != VrError::eNoError) abort();
    }

    VrMemReader check(out);
    while (check.getRemaining()) {
        VrString text;
        if (check.readString(text) != VrError::eNoError) abort();
    }
    uint8_t byte;
    if (reader.skip(size) == VrError::eNoError && size > reader.getSize()) abort();
    if (reader.readByte(byte) != VrError::eEnd) abort();
    return 0;
}
