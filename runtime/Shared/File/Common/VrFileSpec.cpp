/*
 * Splits a path into elements at "/" plus flags for root, folders and file name, and answers
 * questions or makes edits through that form. getPart and removePart parse the given text into a
 * temporary object; removePart then changes the element list and lets rebuild write the text back.
 * The flags have to follow each change to the list, because rebuild uses _hasFileName to decide
 * whether the last element gets a slash. The slash helpers and getPathRelation work on the plain
 * text without parsing.
 */
#include "VrFileSpec.h"

#include <string>

#include "VrPlatformPaths.h"

VrFileSpec::VrFileSpec() : _rooted(false), _hasFolder(false), _hasFileName(false) {}

VrFileSpec::VrFileSpec(const VrString& path) : _rooted(false), _hasFolder(false), _hasFileName(false) {
    parse(path);
}

void VrFileSpec::parse(const VrString& path) {
    _elements.clear();
    _rooted = _hasFolder = _hasFileName = false;
    path.tokenize(_elements, "/");
    if (_elements.empty()) return;

    // A first element ending in ":" or a leading "//" makes a root, so "D:/a/b.txt" has the root
    // "D:", one folder and a file name.
    _rooted = _elements.front().endsWith(":") == VrStatus::eYes;
    if (path.startsWith("//") == VrStatus::eYes) {
        _elements.front().prepend("//");
        _rooted = true;
    }
    // A root alone ("D:", "//server") names no file.
    _hasFileName = path.endsWith("/") != VrStatus::eYes && _elements.size() > (_rooted ? 1u : 0u);
    // A single leading "/" is no root; it stays part of the first element, so "/usr/lib/" has the
    // folders "/usr" and "lib" and an empty eRoot part.
    if (!_rooted && path.startsWith("/") == VrStatus::eYes) _elements.front().prepend("/");
    updateFolderFlag();
}

size_t VrFileSpec::folderCount() const {
    // For "D:/a/b/c.txt" this is 4 - 1 - 1 = 2; the checks for zero keep the unsigned count from
    // wrapping.
    size_t n = _elements.size();
    if (_rooted && n > 0) --n;
    if (_hasFileName && n > 0) --n;
    return n;
}

void VrFileSpec::updateFolderFlag() {
    size_t beyondRoot = _elements.size() - (_rooted && !_elements.empty() ? 1 : 0);
    _hasFolder = beyondRoot != (_hasFileName ? 1u : 0u);
}

VrString VrFileSpec::rebuild() const {
    VrString out;
    size_t i = 0;
    const size_t last = _elements.size() - 1;
    for (const VrString& e : _elements) {
        out.append(e);
        if (!(_hasFileName && i == last)) out.append("/");
        ++i;
    }
    return out;
}

namespace {

// The file name's last dot, npos when it has none.
size_t lastDot(const VrString& name) {
    size_t pos = VrString::npos;
    for (size_t i = 0; i < name.length(); ++i)
        if (name[i] == '.') pos = i;
    return pos;
}

}  // namespace

VrString VrFileSpec::getPart(vruint32 part, const VrString& path) {
    VrFileSpec spec(path);
    const std::list<VrString>& el = spec._elements;
    VrString out;
    if (el.empty()) return out;
    const VrString* fileName = spec._hasFileName ? &el.back() : NULL;

    switch (part) {
        case eRoot:
            if (spec._rooted) out = el.front() + "/";
            break;
        case eFolder:
        case eFolderPath: {
            size_t i = 0;
            const size_t end = el.size() - (fileName != NULL ? 1 : 0);
            for (const VrString& e : el) {
                if (i >= end) break;
                // For "D:/a/b.txt" eFolder gives "a/" and eFolderPath gives "D:/a/"; the root is
                // skipped by its index.
                if (part == eFolderPath || !(spec._rooted && i == 0)) {
                    out.append(e);
                    out.append("/");
                }
                ++i;
            }
            break;
        }
        case eBaseName:
            if (fileName != NULL) {
                // The split is at the last dot: "a.tar.gz" has the base name "a.tar" and the
                // extension "gz".
                size_t dot = lastDot(*fileName);
                out = dot == VrString::npos ? *fileName : fileName->left(dot);
            }
            break;
        case eExtension:
            if (fileName != NULL) {
                size_t dot = lastDot(*fileName);
                if (dot != VrString::npos) out = fileName->substr(dot + 1);
            }
            break;
        case eFileName:
            if (fileName != NULL) out = *fileName;
            break;
        case eLastElement:
            if (el.size() > (spec._rooted ? 1u : 0u)) out = el.back();
            break;
        default:
            break;
    }
    return out;
}

VrResult VrFileSpec::removePart(vruint32 part, VrString& path) {
    VrFileSpec spec(path);
    std::list<VrString>& el = spec._elements;
    const size_t beyondRoot = el.size() - (spec._rooted && !el.empty() ? 1 : 0);

    switch (part) {
        case eRoot:
            if (!spec._rooted) return VrResult(VrError::eNotFound);
            el.pop_front();
            spec._rooted = false;
            break;
        case eFolder: {
            if (spec.folderCount() == 0) return VrResult(VrError::eNotFound);
            auto first = el.begin();
            if (spec._rooted) ++first;
            auto last = el.end();
            if (spec._hasFileName) --last;
            // The range stops short of both root and file name, so "D:/a/b/c.txt" becomes
            // "D:/c.txt".
            el.erase(first, last);
            break;
        }
        case eBaseName: {
            if (!spec._hasFileName) return VrResult(VrError::eNotFound);
            VrString& name = el.back();
            size_t dot = lastDot(name);
            // A name such as ".profile" has no base name to remove. "a.txt" keeps its dot and
            // becomes ".txt", while a name without a dot goes as a whole, which leaves a folder
            // path.
            if (dot == 0 || name.length() == 0) return VrResult(VrError::eNotFound);
            if (dot == VrString::npos) {
                el.pop_back();
                spec._hasFileName = false;
            } else {
                name = name.substr(dot);
            }
            break;
        }
        case eExtension: {
            if (!spec._hasFileName) return VrResult(VrError::eNotFound);
            VrString& name = el.back();
            size_t dot = lastDot(name);
            if (dot == VrString::npos) return VrResult(VrError::eNotFound);
            name = name.left(dot);
            // A name like ".txt" has nothing left, and an empty element must not stay in the list
            // as a file name.
            if (name.length() == 0) {
                el.pop_back();
                spec._hasFileName = false;
            }
            break;
        }
        case eFileName:
            if (!spec._hasFileName) return VrResult(VrError::eNotFound);
            el.pop_back();
            spec._hasFileName = false;
            break;
        case eFolderPath:
            if (spec._hasFileName) {
                VrString name = el.back();
                el.clear();
                el.push_back(name);
            } else {
                el.clear();
            }
            // The root went with the folders: "D:/a/b.txt" leaves "b.txt" and "D:/a/" leaves an
            // empty path.
            spec._rooted = false;
            break;
        case eLastElement:
            if (beyondRoot == 0) return VrResult(VrError::eNotFound);
            el.pop_back();
            // What is left is folders or the root, so rebuild must end it with a slash:
            // "D:/a/b.txt" and "D:/a/b/" both become "D:/a/".
            spec._hasFileName = false;
            break;
        default:
            break;
    }
    spec.updateFolderFlag();
    path = spec.rebuild();
    return VrResult(VrError::eNoError);
}

VrResult VrFileSpec::addTrailingSlash(VrString& path) {
    if (path.endsWith("/") != VrStatus::eYes) path.append("/");
    return VrResult(VrError::eNoError);
}

VrResult VrFileSpec::collapseSlashes(VrString& path) {
    const VrString twice("//"), once("/");
    for (;;) {
        size_t before = path.length();
        VrResult r = path.replaceAll(twice, once);
        if (r.isError()) return VR_RESULT_WRAP(r);
        // One pass may leave new pairs, as "////" can turn into "//" first, so passes repeat until
        // one no longer changes the length.
        if (path.length() == before) return VrResult(VrError::eNoError);
    }
}

namespace {

// One run of slashes becomes one "/", and a trailing "/" goes unless it is all there is, so that
// "/a//b/" and "/a/b" compare as the same path.
std::string normalisedForRelation(const VrString& path) {
    std::string out;
    for (size_t i = 0; i < path.length(); ++i) {
        char c = path[i];
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// True when inner lies below outer: outer is a prefix that ends at an element boundary.
bool liesInside(const std::string& inner, const std::string& outer) {
    // Requiring a longer inner rules out equal paths and makes inner[outer.size()] a valid index.
    if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    // "/a/bc" is not inside "/a/b" because the next byte is "c"; an outer of "/" already ends at a
    // boundary.
    return outer.back() == '/' || inner[outer.size()] == '/';
}

}  // namespace

vrint32 VrFileSpec::getPathRelation(const VrString& a, const VrString& b) {
    const bool aEmpty = a.length() == 0, bEmpty = b.length() == 0;
    if (aEmpty && bEmpty) return eSame;
    if (aEmpty || bEmpty) return eUnrelated;
    // Neither result is empty here, which liesInside needs for outer.back().
    std::string na = normalisedForRelation(a), nb = normalisedForRelation(b);
    if (na == nb) return eSame;
    if (liesInside(na, nb)) return eAInsideB;
    if (liesInside(nb, na)) return eBInsideA;
    return eUnrelated;
}

VrResult getExecutablePath(VrString& path) {
    std::string found;
    if (!vrplatform::executablePath(found)) {
        path.clear();
        return VrResult(VrError::eSomeError);
    }
    path = found.c_str();
    return VrResult(VrError::eNoError);
}
