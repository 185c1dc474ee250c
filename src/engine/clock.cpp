/*
 * Supplies the steady system clock and the deadlines measured on it or on another Clock. A
 * deadline keeps its clock and an end point, and works out the time left at each call, never below
 * zero.
 */
#include "engine/clock.h"

#include <algorithm>
#include <thread>

namespace engine {

namespace {

class SystemClock final : public Clock
{
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool waitUntil(std::condition_variable &changed, std::unique_lock<std::mutex> &lock, time_point until,
                   const std::function<bool()> &done) override
    {
        return changed.wait_until(lock, until, done);
    }

    void sleepUntil(time_point until) override { std::this_thread::sleep_until(until); }
};

} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

Deadline Deadline::after(Clock::duration span, Clock &clock)
{
    return Deadline(clock, clock.now() + span, span);
}

Clock::duration Deadline::left() const
{
    return std::max(m_at - m_clock->now(), Clock::duration::zero());
}

Deadline Deadline::share(std::ptrdiff_t parts) const
{
    const Clock::time_point now = m_clock->now();
    // With 9 s left, 3 parts give 3 s each; one part or fewer keeps the original end point
    // exactly.
    const Clock::duration part = std::max(m_at - now, Clock::duration::zero()) / std::max<std::ptrdiff_t>(parts, 1);
    return Deadline(*m_clock, parts <= 1 ? m_at : now + part, part);
}

int Deadline::pollMilliseconds(int cap) const
{
    // Rounded up, so 0.4 ms left gives 1 and not a zero wait before the deadline has passed.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left()).count();
    return int(std::clamp<long long>(ms, 0, cap));
}

QString secondsText(Clock::duration d)
{
    return QString::number(std::chrono::duration<double>(d).count(), 'f', 1);
}

} // namespace engine
