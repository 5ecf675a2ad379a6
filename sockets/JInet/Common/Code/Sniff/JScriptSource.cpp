/*
 * Works out from a proxy script's URL what of it may be logged and whether it names a local file,
 * and reads such a file whole into a string. The path that isFileScriptUrl yields is the one
 * readLocalScript takes; an empty path fails to open and ends as eNotFound. No state is kept
 * between calls.
 */
#include "JScriptSource.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sockets {
namespace jinet {

VrString scriptUrlForLog(const VrString& url) {
    std::string text(url.c_str());
    size_t mark = text.find("://");
    size_t start = mark == std::string::npos ? 0 : mark + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    text.erase(start, at + 1 - start);
    return VrString(text.c_str());
}

bool isFileScriptUrl(const VrString& url, std::string& path) {
    path.clear();
    const char* text = url.c_str();
    if (strncasecmp(text, "file://", 7) != 0) return false;
    std::string rest(text + 7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return true;
    std::string host = rest.substr(0, slash);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) return true;
    path = rest.substr(slash);
    // A query or fragment is no part of a file's name.
    size_t end = path.find_first_of("?#");
    if (end != std::string::npos) path.erase(end);
    return true;
}

VrResult readLocalScript(const std::string& path, std::string& out) {
    out.clear();
    // Non-blocking: a FIFO named as a script must not hold the scheduler thread.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return VrResult(VrError::eNotFound, "Can't open proxy script file");
    struct stat st;
    // The open descriptor is checked, not the path, so the file examined is the one read even if
    // the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return VrResult(VrError::eBadParameter, "Proxy script is no regular file");
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            out.clear();
            return VrResult(VrError::eIOError, "Can't read proxy script file");
        }
        if (n == 0) break;
        // The bound is tested on bytes actually read, before they are appended, so a file that
        // grows during the read stays bounded too. Exactly 1048576 bytes pass; one more is
        // refused.
        if (out.size() + static_cast<size_t>(n) > kMaxProxyScriptSize) {
            close(fd);
            out.clear();
            return VrResult(VrError::eTooMany, "Proxy script too big");
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
