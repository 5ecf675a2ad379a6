/*
 * Gives the process its own network namespace and reports how that went. The static in
 * enterOwnNetworkNamespace() runs enter() once and keeps its outcome, failure included, for later
 * callers.
 */
#include "VrOwnNetnsTestUtil.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vrtest {

namespace {

OwnNetnsOutcome enter() {
    OwnNetnsOutcome outcome;
    if (unshare(CLONE_NEWNET) != 0) {
        outcome.why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return outcome;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        outcome.why = std::string("socket: ") + strerror(errno);
        return outcome;
    }
    ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with lo down. SIOCSIFFLAGS sets the whole flag word, so the current
    // flags are read first and the two bits added.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) outcome.why = std::string("cannot bring lo up: ") + strerror(errno);
    ::close(fd);
    outcome.entered = up;
    return outcome;
}

}  // namespace

const OwnNetnsOutcome& enterOwnNetworkNamespace() {
    static const OwnNetnsOutcome outcome = enter();
    return outcome;
}

}  // namespace vrtest
