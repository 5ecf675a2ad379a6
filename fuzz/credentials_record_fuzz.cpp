// Feeds arbitrary bytes to the reader of the stored proxy credentials records. Whatever it
// takes must be written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "JCredentialsStore.h"

using namespace sockets::jinet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VrMemBlock block(data, size);
    TCredentialsMap entries;
    JCredentialsStore::readRecords(block, entries);
    for (const auto& entry : entries) {
        if (!entry.first.isValid() || !entry.second.remember) abort();
        if (!entry.second.credentials.password.isSensitive()) abort();
    }
    VrMemBlock written;
    if (JCredentialsStore::writeRecords(entries, written).isError()) abort();
    const uint8_t zero = 0;
    if (written.write(&zero, 1, written.getSize()).isError()) abort();
    TCredentialsMap again;
    JCredentialsStore::readRecords(written, again);
    if (again.size() != entries.size()) abort();
    for (auto a = entries.begin(), b = again.begin(); a != entries.end(); ++a, ++b) {
        if (!(a->first == b->first) || !(a->second.credentials == b->second.credentials)) abort();
    }
    return 0;
}
