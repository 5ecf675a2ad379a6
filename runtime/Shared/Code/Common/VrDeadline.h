#pragma once
// By when something must be done: a 32-bit due time in milliseconds since boot, or already due,
// or never. Comparisons use the signed 32-bit difference between the due time and now, so a
// deadline set before the millisecond count wraps expires correctly after the wrap.
#include <memory>
#include "VrTypes.h"

// The clock of a deadline.
class IDeadlineTimeProvider {
public:
    virtual ~IDeadlineTimeProvider() {}
    virtual vruint32 now() = 0;
};

class VrDeadline {
public:
    enum State : vruint32 { eDue = 0, eFinite = 1, eInfinite = 2 };

    // Already due.
    VrDeadline();
    // Negative: never; 0: already due; positive: due timeoutMs from now.
    explicit VrDeadline(vrint32 timeoutMs);
    // The same on a given clock (tests put the clock where they need it).
    VrDeadline(vrint32 timeoutMs, std::shared_ptr<IDeadlineTimeProvider> provider);

    void set(vrint32 timeoutMs);
    bool isExpired() const;
    // Infinite: 0xFFFFFFFF (the "no time-out" of runtime waits); due: 0; finite: what is left,
    // 0 once expired.
    vruint32 getRemaining() const;

    State getState() const { return static_cast<State>(_state); }
    vruint32 getDueTime() const { return _dueTime; }

private:
    vrint32 differenceToNow() const;

    vruint32 _dueTime;
    vruint32 _state;
    std::shared_ptr<IDeadlineTimeProvider> _provider;
};
