#pragma once
// Every removal of the uploader goes through here: from a descriptor of a trusted folder (the
// deletion root) down, one path element at a time with openat(O_NOFOLLOW | O_DIRECTORY), and
// unlinkat on the last descriptor. A folder swapped for a link while this runs stops the walk;
// nothing outside the root is reached, however the path's folders change meanwhile.
#include <sys/stat.h>

#include <string>

#include "VrResult.h"

namespace zelremoval {

// The path of an existing entry below root as elements under it: the entry's folder resolved
// (links and ".." followed, as they are now), the entry's own name kept as it is. False when the
// folder is not the root or below it, or the name is empty, "." or "..".
bool relativeBelow(const std::string& realRoot, const std::string& path, std::string& relative);

// A folder reached from the root by descriptors; its descriptor and its parent's stay open.
class RootedFolder {
public:
    RootedFolder() {}
    ~RootedFolder() { close(); }
    RootedFolder(const RootedFolder&) = delete;
    RootedFolder& operator=(const RootedFolder&) = delete;

    // Opens realRoot, then each element of relative (no "..", "." or empty ones), never through
    // a link; an empty relative is the root itself, which cannot remove itself. 2005 for a
    // relative path that could climb, 2008 when an element is missing, 2006 when one is a link
    // or no folder, 2010 on other failures.
    VrResult open(const std::string& realRoot, const std::string& relative);
    int fd() const { return _fd; }

    // The entry name inside this folder as a regular file or a link (the link itself), only when
    // it still is the file described by expected (device, inode, size, modification time), when
    // given: 2035 when it is another or has changed, 2005 for a folder or another kind, 2008
    // when it is gone. With linkTarget, a link is compared by what it leads to (a queued link to
    // the file that was sent) and is removed itself.
    VrResult removeEntry(const std::string& name, const struct stat* expected = nullptr, bool linkTarget = false);
    // This folder itself when it is empty (rmdir): 2012 when it still holds entries.
    VrResult removeSelfIfEmpty();
    // Everything in this folder and the folder itself; a link is removed, never followed.
    // Entries that cannot be removed stay (2010).
    VrResult removeSelfAndContents();

private:
    void close();

    int _parent = -1;
    int _fd = -1;
    std::string _name;
};

// The same identity as expected: same file, same size and modification time.
bool sameFile(const struct stat& now, const struct stat& expected);

// Removes the regular file or link at path when it lies below realRoot (see relativeBelow):
// 2005 otherwise, and the results of RootedFolder. With expected, only while the file (for a
// link, the file it leads to) is still that one: 2035 when it changed.
VrResult removeFileBelow(const std::string& realRoot, const std::string& path, const struct stat* expected = nullptr);
// The real path of an existing folder strictly below realRoot as elements under it; false
// otherwise.
bool relativeFolderBelow(const std::string& realRoot, const std::string& folder, std::string& relative);
// Removes the folder at path and everything in it when it lies strictly below realRoot.
VrResult removeFolderBelow(const std::string& realRoot, const std::string& folder);

}  // namespace zelremoval
