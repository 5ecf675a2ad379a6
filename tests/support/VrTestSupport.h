#pragma once
// Small helpers shared by the unit tests.
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace vrtest {

// The executable's one T (its peers, say), made on first use from args; NULL with the reason in
// why when making it threw, and it is not tried again. Later calls' args are ignored.
template <class T>
struct MadeOnce {
    static inline std::unique_ptr<T> made;
    static inline std::string failure;
};
template <class T, class... Args>
T* madeOnce(std::string& why, Args&&... args) {
    if (!MadeOnce<T>::made && MadeOnce<T>::failure.empty()) {
        try {
            MadeOnce<T>::made.reset(new T(std::forward<Args>(args)...));
        } catch (const std::exception& e) {
            MadeOnce<T>::failure = e.what();
        }
    }
    why = MadeOnce<T>::failure;
    return MadeOnce<T>::made.get();
}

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

// Writes data as the whole file with the given mode; false when that fails.
bool writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);

// Bytes no program loader takes (neither an ELF image nor a "#!" script).
inline const char* notAProgram() { return "\x01\x02 no format\n"; }

// Makes, at path (inside a test's temporary folder, never the system's /dev), a device node
// like /dev/full: every write fails with ENOSPC. false when this process may not make device
// nodes or the folder's file system does not open them (tests then skip).
bool makeFullDevice(const std::string& path);

// A loopback port held for as long as the object lives: bound with SO_REUSEADDR but not
// listening. The kernel gives it to no other port-0 bind and to no outgoing connection (so no
// connection can meet itself on it), while a server told to use it that binds with SO_REUSEADDR
// too (nginx, openssl s_server) still can. While nobody listens, a connection to it is refused.
// A port merely found free and closed again could be taken by anyone before the server binds it.
class ReservedPort {
public:
    // AF_INET (127.0.0.1) or AF_INET6 (::1); throws std::runtime_error when it cannot bind.
    explicit ReservedPort(int family = AF_INET);
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    unsigned short port() const { return _port; }

private:
    int _fd = -1;
    unsigned short _port = 0;
};
}
