#include "JLoopWaker.h"
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

JLoopWaker::JLoopWaker() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (_fd < 0) vrLog(3, NULL, "JScheduler", "Cannot create the loop wake-up descriptor, errno %d", errno);
}

JLoopWaker::~JLoopWaker() {
    if (_fd >= 0) close(_fd);
}

void JLoopWaker::wake() {
    if (_fd < 0) return;
    vruint64 one = 1;
    // EAGAIN means the counter is already far from zero: the loop is woken anyway.
    ssize_t written;
    do {
        written = write(_fd, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
}

void JLoopWaker::drain() {
    if (_fd < 0) return;
    vruint64 count;
    ssize_t got;
    do {
        got = read(_fd, &count, sizeof(count));
    } while (got < 0 && errno == EINTR);
}

}  // namespace jscheduler
}  // namespace sockets
