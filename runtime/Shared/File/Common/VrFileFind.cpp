/*
 * Translates the wildcard pattern into a regular expression, tests the folder's entries against it
 * in one pass and keeps the matches in a list. getFirst does all of that work; getNext then just
 * steps _position through the list, and starts a search itself when none is open. _started,
 * _position and _current describe the open search together and are reset together. After a
 * successful getFirst, close must come before another getFirst, which otherwise answers eExists.
 */
#include "VrFileFind.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "VrFile.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrUTF8String.h"

namespace {

// Characters that mean something in an extended expression; "*", "?" and "." never reach here
// as literals. "]" and "}" are literal outside brackets and braces.
const char kRegexSpecials[] = "\\^$|+()[{";

void appendLiteral(VrString& expression, const VrString& literal) {
    for (size_t i = 0; i < literal.length(); ++i) {
        char c = literal[i];
        if (strchr(kRegexSpecials, c) != NULL) expression.append("\\");
        char one[2] = {c, '\0'};
        expression.append(one);
    }
}

}  // namespace

void wildcardToRegex(const VrString& pattern, VrWildcardRegex& regex) {
    VrString& expr = regex.expression;
    expr = "^";
    regex.hasDot = false;
    VrString previous;
    const size_t length = pattern.length();
    size_t pos = 0;
    while (pos < length) {
        size_t special = pattern.findFirstOf("*?.", pos);
        if (special != pos) {
            VrString literal = pattern.substr(pos, special == VrString::npos ? VrString::npos : special - pos);
            appendLiteral(expr, literal);
            previous = literal;
            if (special == VrString::npos) break;
            pos = special;
        }
        char c = pattern[pos];
        if (c == '*') {
            expr.append(".*");
            while (pos < length && pattern[pos] == '*') ++pos;
            previous = "*";
        } else if (c == '?') {
            size_t run = 0;
            while (pos < length && pattern[pos] == '?') {
                ++pos;
                ++run;
            }
            const bool atEnd = pos >= length;
            const bool nextIsStar = !atEnd && pattern[pos] == '*';
            if (!(previous == "*") && !nextIsStar) {
                const char* each = atEnd && !(previous == ".") ? "." : ".?";
                for (size_t i = 0; i < run; ++i) expr.append(each);
            }
            previous = VrString('?', run);
        } else {
            expr.append("\\.");
            regex.hasDot = true;
            ++pos;
            previous = ".";
        }
    }
    // Names without a dot are tested with one appended, so a dotless pattern needs it too: "abc"
    // becomes "^abc\.$". A final ".*" already takes in that dot, and "*.*" matches "readme"
    // through it.
    if (!regex.hasDot && expr.endsWith(".*") != VrStatus::eYes) expr.append("\\.");
    expr.append("$");
}

VrString VrFileFind::matchingName(const char* name) {
    VrString out(name);
    if (strchr(name, '.') == NULL || strcmp(name, ".") == 0) out.append(".");
    return out;
}

// _names is declared before _position, so end() is taken from a constructed list. The slash added
// here lets getAttributes join folder and name directly.
VrFileFind::VrFileFind(const VrString& folder, const VrString& pattern)
    : _folder(folder), _pattern(pattern), _position(_names.end()), _started(false) {
    // An empty folder stays empty, so that it is refused instead of becoming the root.
    if (_folder.length() > 0) VrFileSpec::addTrailingSlash(_folder);
}

VrFileFind::~VrFileFind() {
    VrResult r = close();
    if (r.isError()) vrLog(3, "VrFileFind::~VrFileFind()", NULL, "%s", r.getMessage());
}

VrResult VrFileFind::getFirst(VrString& name) {
    if (_folder.length() == 0 || _pattern.length() == 0)
        return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (_started && !_names.empty()) return VR_RESULT_NEW(VrError::eExists);
    // State is cleared before anything can fail, so after a failed search getNext starts afresh.
    _names.clear();
    _position = _names.end();
    _current.clear();
    _started = false;

    VrUTF8String systemFolder;
    VR_RETURN_IF_FAILED(VrFile::toSystemPath(_folder, systemFolder));
    DIR* dir = opendir(systemFolder.c_str());
    if (dir == NULL) return VR_RESULT_WRAP(VrResult("opendir()", errno));

    VrWildcardRegex regex;
    wildcardToRegex(_pattern, regex);
    int rc = regcomp(&regex.compiled, regex.expression.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        closedir(dir);
        return VR_RESULT_WRAP(VrResult("regcomp()", rc));
    }
    while (struct dirent* entry = readdir(dir)) {
        VrString candidate = matchingName(entry->d_name);
        // The padded form is only tested; the list gets the name as the folder has it.
        if (regexec(&regex.compiled, candidate.c_str(), 0, NULL, 0) == 0) _names.push_back(VrString(entry->d_name));
    }
    closedir(dir);
    regfree(&regex.compiled);

    if (_names.empty())
        return VrResult(VrError::eNotFound, "VrFileFind::getFirst() - No files found matching the specified pattern");
    _started = true;
    _position = _names.begin();
    _current = *_position;
    name = _current;
    return VrResult(VrError::eNoError);
}

VrResult VrFileFind::getNext(VrString& name) {
    if (!_started || _names.empty()) return getFirst(name);
    // Stepping past end() is undefined, so once the list is used up, further calls answer eEnd
    // again rather than restarting.
    if (_position != _names.end()) ++_position;
    if (_position == _names.end()) {
        _current.clear();
        return VrResult(VrError::eEnd, "VrFileFind::getNext() - No more files to find");
    }
    _current = *_position;
    name = _current;
    return VrResult(VrError::eNoError);
}

VrResult VrFileFind::getAttributes(vruint32& attributes) {
    if (!_started) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrResult r = VrFile::getAttributes(_folder + _current, attributes);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrFileFind::close() {
    _names.clear();
    // Clearing the list has invalidated an iterator to one of its names, so it goes back to end().
    _position = _names.end();
    _current.clear();
    _started = false;
    return VrResult(VrError::eNoError);
}
