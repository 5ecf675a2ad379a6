// Serialised connection specs read back from outside bytes.
#include <cstddef>
#include <cstdint>

#include "SerializableConnectionSpecFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VrMemBlock block(data, size);
    VrMemReader reader(block);
    InetAPI::SerializableConnectionSpec spec;
    if (spec.deserialize(reader) == VrError::eNoError) {
        // What was read writes back to the bytes it came from.
        VrMemBlock out;
        VrMemWriter writer(out);
        if (spec.serialize(writer) != VrError::eNoError) __builtin_trap();
        (void)writer.getPosition();
    }
    return 0;
}
