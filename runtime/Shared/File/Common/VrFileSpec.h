#pragma once
// Paths taken apart at "/" into a root, folders and a file name, and put together again.
// Works on text only; nothing here touches the file system.
#include <list>

#include "VrResult.h"
#include "VrString.h"

class VrFileSpec {
public:
    // Part codes of getPart and removePart.
    enum : vruint32 {
        eRoot = 0,         // the root followed by "/"
        eFolder = 1,       // the folders between root and file name, each followed by "/"
        eBaseName = 2,     // the file name up to its last "."
        eExtension = 3,    // the file name after its last "."
        eFileName = 4,
        eFolderPath = 5,   // root and folders, without the file name
        eLastElement = 6   // the file name, or the last folder of a folder path
    };

    // Answers of getPathRelation.
    enum : vrint32 { eUnrelated = 0, eSame = 1, eBInsideA = 2, eAInsideB = 3 };

    VrFileSpec();
    explicit VrFileSpec(const VrString& path);

    void parse(const VrString& path);
    // Every element but the file name followed by "/", then the file name.
    VrString rebuild() const;

    static VrString getPart(vruint32 part, const VrString& path);
    // 2000, or 2008 when the part is absent (the path is then unchanged). Codes of 7 and more
    // only normalise the path.
    static VrResult removePart(vruint32 part, VrString& path);
    static VrResult addTrailingSlash(VrString& path);
    // Every run of "/" becomes one.
    static VrResult collapseSlashes(VrString& path);
    // 1 when both are the same path (or both empty), 3 when a lies inside b, 2 when b lies inside
    // a, else 0. Whole elements are compared, case-sensitively, as Linux names them.
    static vrint32 getPathRelation(const VrString& a, const VrString& b);

    const std::list<VrString>& elements() const { return _elements; }
    bool isRooted() const { return _rooted; }
    bool hasFolder() const { return _hasFolder; }
    bool hasFileName() const { return _hasFileName; }

private:
    void updateFolderFlag();
    size_t folderCount() const;

    std::list<VrString> _elements;
    bool _rooted;
    bool _hasFolder;
    bool _hasFileName;
};

// Path of the running executable; 2001 with an emptied output when it cannot be read.
VrResult getExecutablePath(VrString& path);
