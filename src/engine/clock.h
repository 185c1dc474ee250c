#pragma once

// The time as the engine reads it, and a deadline by it. Everything in the engine that waits for
// something outside (a server, a name, a pause before trying again) waits until a Deadline, and
// reads the time through its Clock: the system's steady clock, or in tests one that they move
// forward, so that a bound is tested without waiting for it.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace engine {

class Clock
{
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits on `changed`, with `lock` held around each test of `done`, until `done()` holds or
    // the clock reaches `until`. Returns done().
    virtual bool waitUntil(std::condition_variable &changed, std::unique_lock<std::mutex> &lock, time_point until,
                           const std::function<bool()> &done) = 0;
    // Returns once the clock has reached `until`.
    virtual void sleepUntil(time_point until) = 0;

    // The system's steady clock.
    static Clock &system();
};

// When a wait must end, by a clock, with the span it was set for (which messages quote).
class Deadline
{
public:
    // `span` from now.
    static Deadline after(Clock::duration span, Clock &clock = Clock::system());

    Clock &clock() const { return *m_clock; }
    Clock::time_point at() const { return m_at; }
    Clock::duration span() const { return m_span; }
    // The time left, never less than zero.
    Clock::duration left() const;
    bool passed() const { return m_clock->now() >= m_at; }
    // A share of the time left, for one of `parts` waits in a row: from now, the time left
    // divided among them; the last has all of it.
    Deadline share(std::ptrdiff_t parts) const;
    // The earlier of the two.
    Deadline earliest(const Deadline &other) const { return other.m_at < m_at ? other : *this; }
    // The time left in whole milliseconds for poll(), rounded up and at most `cap`.
    int pollMilliseconds(int cap = 60000) const;

private:
    Deadline(Clock &clock, Clock::time_point at, Clock::duration span) : m_clock(&clock), m_at(at), m_span(span) {}

    Clock *m_clock;
    Clock::time_point m_at;
    Clock::duration m_span;
};

// Seconds with one decimal, as the messages give them.
QString secondsText(Clock::duration d);

} // namespace engine
