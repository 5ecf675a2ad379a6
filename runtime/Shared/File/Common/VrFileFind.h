#pragma once
// Lists the names in one folder that match a wildcard pattern of "*" and "?", find-first /
// find-next style. The folder is read once; the caller walks a snapshot of the matching names.
#include <regex.h>

#include <list>

#include "VrResult.h"
#include "VrString.h"

// A wildcard pattern turned into an anchored POSIX extended expression.
struct VrWildcardRegex {
    regex_t compiled;
    VrString expression;
    bool hasDot;
};

// Builds the expression of a pattern (the literal parts escaped) into regex.expression and
// regex.hasDot; nothing is compiled.
void wildcardToRegex(const VrString& pattern, VrWildcardRegex& regex);

class VrFileFind {
public:
    VrFileFind(const VrString& folder, const VrString& pattern);
    ~VrFileFind();
    VrFileFind(const VrFileFind&) = delete;
    VrFileFind& operator=(const VrFileFind&) = delete;

    VrResult getFirst(VrString& name);
    VrResult getNext(VrString& name);
    // Attributes (VrFile::getAttributes) of the current name.
    VrResult getAttributes(vruint32& attributes);
    VrResult close();

    // The name a pattern is matched against: a name without a dot (and "." itself) gets one.
    static VrString matchingName(const char* name);

private:
    VrString _folder;
    VrString _pattern;
    std::list<VrString> _names;
    std::list<VrString>::const_iterator _position;
    VrString _current;
    bool _started;
};
