#pragma once

// The clock that the SQLite driver's waits for another connection's lock read and sleep by. The
// real one unless a test installs its own, which lets a test check the bound of a wait without
// waiting it out.

#include <chrono>

namespace engine::detail {

class LockWaitClock
{
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LockWaitClock() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// Installs `clock` for every later wait of every SQLite connection; nullptr puts the real one
// back. Not for use while a connection waits.
void setLockWaitClock(LockWaitClock *clock);

} // namespace engine::detail
