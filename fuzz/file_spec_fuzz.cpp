// Takes arbitrary paths apart. A normalised path parses back to itself, every part and removal
// stays within the path's length, a path is the same as itself, and a wildcard pattern made of
// the same bytes always compiles.
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VrFileFind.h"
#include "VrFileSpec.h"
#include "VrString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the string type stops at NUL
    VrString path(text.c_str());

    VrString normal(path);
    if (VrFileSpec::removePart(7, normal).getCode() != VrError::eNoError) abort();
    VrString again(normal);
    VrFileSpec::removePart(7, again);
    if (!(again == normal)) abort();

    for (vruint32 part = 0; part < 8; ++part) {
        if (VrFileSpec::getPart(part, path).length() > path.length() + 1) abort();
        VrString removed(path);
        VrResult r = VrFileSpec::removePart(part, removed);
        if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eNotFound) abort();
        if (removed.length() > path.length() + 1) abort();
    }
    if (VrFileSpec::getPathRelation(path, path) != 1) abort();

    VrWildcardRegex regex;
    wildcardToRegex(path, regex);
    if (path.length() > 0) {
        if (regcomp(&regex.compiled, regex.expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) abort();
        regfree(&regex.compiled);
    }
    return 0;
}
