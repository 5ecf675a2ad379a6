// Reads arbitrary text as Firefox's profile list and walks it. The profile chosen is empty, a
// path under the folder, or a path the list wrote itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "JFirefoxSniffers.h"

using namespace sockets::jinet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    JIniParser parser;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) parser.parseLine(VrString(line.c_str()));
    std::string path;
    JSettingsFirefox::findProfile(parser.sections, "/ff", path);
    if (path.empty()) return 0;
    if (path.compare(0, 4, "/ff/") == 0) return 0;
    bool written = false;
    for (const JIniSection& s : parser.sections)
        for (const JIniEntry& e : s.entries)
            if (path == e.value.c_str()) written = true;
    if (!written) abort();
    return 0;
}
