// Reads arbitrary bytes as an INI file through the parser's own file path, then looks up keys:
// every entry sits in a section, and a lookup finds what it stored.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "JIniParser.h"

using namespace sockets::jinet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("ini", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    JIniParser parser;
    parser.parse(path);
    close(fd);
    for (const JIniSection& s : parser.sections) {
        for (const JIniEntry& e : s.entries) {
            VrString out;
            if (!s.getString(e.key.c_str(), "", out)) abort();
            vruint32 n = 0;
            s.getUInt(e.key.c_str(), 0, n);
            if (e.key.find("=") != VrString::npos) abort();
        }
    }
    return 0;
}
