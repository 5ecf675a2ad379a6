// Parses arbitrary text as the uploader's command line and checks the option map against a
// plain model of the rules: leading " \n\r\t" and double quotes at both ends stripped, pieces
// split on "&", each at its first "=", pieces without "=" skipped, the last of a name kept. The
// stored command line parses to the same map. The line with its "File" made absolute parses to
// the same map but for "File": the folder before a relative value, or empty when refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "CommandLine.h"
#include "VrLog.h"
#include "ZelUploadMain.h"

namespace {

std::map<std::string, std::string> model(std::string text) {
    size_t start = text.find_first_not_of(" \n\r\t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) {
        text.clear();
    } else {
        size_t last = text.find_last_not_of('"');
        text = text.substr(first, last - first + 1);
    }
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(pos, end - pos);
        size_t eq = piece.find('=');
        if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
        pos = end + 1;
    }
    return out;
}

std::map<std::string, std::string> mapOf(const VrQueryString& options) {
    std::map<std::string, std::string> out;
    for (const auto& pair : options.getParameters()) out[pair.first.c_str()] = pair.second.c_str();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (vrLogSetDebugEnabled(false), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the command line is a C string

    VrQueryString options;
    parseCommandLine(options, text.c_str());
    std::map<std::string, std::string> parsed = mapOf(options);
    if (parsed != model(text)) abort();

    const char* arguments[] = {text.c_str()};
    storeCommandLine(1, arguments);
    if (strcmp(getStoredCommandLine(), text.c_str()) != 0) abort();
    VrQueryString stored;
    parseCommandLine(stored, NULL);
    if (mapOf(stored) != parsed) abort();

    // The folder comes from the input too: a blank-free first piece of it, "&" allowed.
    size_t cut = text.find_first_of(" \n\r\t");
    std::string folder = "/" + text.substr(0, cut == std::string::npos ? 0 : std::min<size_t>(cut, 40));
    bool refused = false;
    std::map<std::string, std::string> fixed = model(zeluploader::absoluteFileOption(text, folder, refused));
    std::map<std::string, std::string> expected = parsed;
    auto file = expected.find("File");
    if (file != expected.end() && !file->second.empty() && file->second[0] != '/') {
        if (folder.find('&') != std::string::npos)
            file->second.clear();
        else
            file->second = folder + (folder.back() == '/' ? "" : "/") + file->second;
    }
    if (fixed != expected) abort();
    return 0;
}
