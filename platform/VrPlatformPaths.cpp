/*
 * Finds the executable through procfs and the home folder through the environment, with the
 * password database as fallback.
 */
#include "VrPlatformPaths.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vrplatform {

bool executablePath(std::string& out) {
    out.clear();
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink does not say when it cut the target: a full buffer may be a cut one.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return false;
    // The length is passed because readlink adds no terminator.
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    if (home != NULL && home[0] == '/') return home;

    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to suggest; 4096 bytes then serve as a start.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        struct passwd entry;
        struct passwd* found = NULL;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles until it holds at least 1 MiB,
        // from 4096 after eight rounds; a further ERANGE ends in an empty answer.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == NULL || found->pw_dir == NULL) return std::string();
        return found->pw_dir;
    }
}

}  // namespace vrplatform
