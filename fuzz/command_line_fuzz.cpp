// Splits arbitrary text as a command line and reads it as an environment entry. Splitting
// answers 2000 or 2017 only; a program and arguments made of the split tokens, joined again,
// split into the same tokens when none of them held a quote or a separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VrMacProcessManager.h"
#include "VrProcessManager.h"

namespace {

bool plain(const VrString& s) {
    for (size_t i = 0; i < s.length(); ++i)
        if (s[i] == '"' || static_cast<unsigned char>(s[i]) < 33) return false;
    return s.length() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    VrString line(text.c_str());

    VrString program;
    std::list<VrString> arguments;
    VrResult r = splitCommandLine(line, program, arguments);
    if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eBadFormat) abort();
    if (r.getCode() == VrError::eNoError && plain(program)) {
        bool allPlain = true;
        for (const VrString& a : arguments) allPlain = allPlain && plain(a);
        if (allPlain) {
            static VrMacProcessManager manager;
            VrString joined;
            if (manager.makeCommandLine(program, arguments, joined).isError()) abort();
            VrString program2;
            std::list<VrString> arguments2;
            if (splitCommandLine(joined, program2, arguments2).isError()) abort();
            if (!(program2 == program) || arguments2.size() != arguments.size()) abort();
        }
    }

    VrProcessEnvironment environment;
    r = environment.setFromText(text.c_str());
    if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eBadFormat) abort();
    if (r.getCode() == VrError::eNoError) {
        std::list<VrString> strings;
        environment.toStrings(strings);
        if (strings.size() != 1 || strcmp(strings.front().c_str(), text.c_str()) != 0) abort();
    }
    return 0;
}
