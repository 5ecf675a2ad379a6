/*
 * Keeps a time-out as a state plus a due time and answers from them whether it is up and what is
 * left. set chooses the state and reads the clock only for a positive time-out; in the other two
 * states the due time is not used. A finite deadline reads the clock again at each query, so its
 * answers change without another set.
 */
#include "VrDeadline.h"

#include "VrTime.h"

namespace {
class VrTimeBasedProvider : public IDeadlineTimeProvider {
public:
    vruint32 now() override { return VrTime::getMillisecondsSinceBoot(); }
};

const vruint32 kNoDueTime = 0xFFFFFFFFu;
}  // namespace

VrDeadline::VrDeadline() : _dueTime(kNoDueTime), _state(eDue), _provider(std::make_shared<VrTimeBasedProvider>()) {}

VrDeadline::VrDeadline(vrint32 timeoutMs)
    : _dueTime(kNoDueTime), _state(eDue), _provider(std::make_shared<VrTimeBasedProvider>()) {
    set(timeoutMs);
}

VrDeadline::VrDeadline(vrint32 timeoutMs, std::shared_ptr<IDeadlineTimeProvider> provider)
    : _dueTime(kNoDueTime), _state(eDue), _provider(provider ? std::move(provider) : std::make_shared<VrTimeBasedProvider>()) {
    set(timeoutMs);
}

void VrDeadline::set(vrint32 timeoutMs) {
    if (timeoutMs < 0) {
        _state = eInfinite;
    } else if (timeoutMs == 0) {
        _state = eDue;
    } else {
        // Unsigned addition wraps with the 32-bit clock.
        _dueTime = _provider->now() + static_cast<vruint32>(timeoutMs);
        _state = eFinite;
    }
}

vrint32 VrDeadline::differenceToNow() const {
    // Due 0x10 and now 0xFFFFFFF0 give 0x20, so 32 ms are left across the wrap; the other way
    // round gives -32, overdue.
    return static_cast<vrint32>(_dueTime - _provider->now());
}

bool VrDeadline::isExpired() const {
    switch (_state) {
        case eInfinite: return false;
        case eFinite: return differenceToNow() < 1;
        default: return true;
    }
}

vruint32 VrDeadline::getRemaining() const {
    switch (_state) {
        case eInfinite: return 0xFFFFFFFFu;
        case eFinite: {
            vrint32 left = differenceToNow();
            return left < 0 ? 0 : static_cast<vruint32>(left);
        }
        default: return 0;
    }
}
