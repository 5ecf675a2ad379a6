#pragma once
// Small helpers shared by the unit tests.
#include <string>

namespace vrtest {
// A fresh, empty folder below TMPDIR (or /tmp) that is removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }
private:
    std::string _path;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
}
