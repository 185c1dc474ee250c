#pragma once

// Bounded I/O on one libpq connection: every send and every wait for an answer ends by a
// Deadline, a stop asked for from a signal handler or another thread cancels the statement from
// the waiting thread, and a pipeline that is left before its sync point leaves the connection
// marked broken.

#include "engine/clock.h"
#include "engine/error.h"
#include "engine/pgdiagnosis.h"
#include "engine/pglibrary.h"
#include "engine/waiter.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace engine::detail {

// What the PostgreSQL connections of this thread sent and waited for, counted, so that a test
// can tell how many times one lookup flushed its statements to the server and waited for it.
struct PgTraffic
{
    long flushes = 0;   // sends of what was queued
    long waits = 0;     // waits for the socket
};
PgTraffic &pgTraffic();

class PgWire
{
public:
    // `stop`, when given, is set to end what the connection waits for: the statement is then
    // cancelled, and every wait ends within `stopBound` of the moment that was seen. `alsoStop`,
    // when given, is a second such flag (the one a command set up before it had a connection).
    // `lookupDeadline`, for a lookup: the one deadline its messages name as connect_timeout.
    // `alsoStop`, when given, is a second such flag (the one a command set up before it had a
    // connection). Every wait on the socket is `waiter`'s.
    PgWire(std::optional<Deadline> lookupDeadline, const std::atomic<bool> *stop, Clock::duration stopBound,
           const std::atomic<bool> *alsoStop = nullptr, Waiter &waiter = Waiter::system());
    ~PgWire();
    PgWire(const PgWire &) = delete;
    PgWire &operator=(const PgWire &) = delete;

    // Takes over a connection that has connected, for bounded I/O; finishes the one it had.
    // Raises engine::Error.
    void adopt(PGconn *conn, Secret secret);
    PGconn *conn() const { return m_conn; }

    // Queues a statement with its parameters, written $1, $2, ... (UTF-8; nulls[i]: NULL).
    void queue(const QByteArray &sql, const std::vector<QByteArray> &values, const std::vector<bool> &nulls);
    // Sends what libpq holds, by `until`.
    void flush(const Deadline &until);
    // The next result, by `until`; null at the end of a statement's results.
    Result next(const Deadline &until);
    // Hands COPY data to libpq and sends it, by `until`; false when libpq refuses.
    bool putCopyData(const QByteArray &data, const Deadline &until);
    // Ends a COPY (in failure, with that message), by `until`; false when libpq refuses.
    bool endCopy(const char *failure, const Deadline &until);

    // How the connection stands. Given up and left are broken: the connection takes nothing more.
    enum class State { Open, Lost, GivenUp, Left };
    State state() const;
    bool broken() const { return m_state == State::GivenUp || m_state == State::Left; }
    // A pipeline was left before its sync point: its results are unread (on a connection that
    // is not lost already).
    void leftPipeline()
    {
        if (m_state == State::Open && state() != State::Lost)
            m_state = State::Left;
    }

    // libpq's text for the connection's last failure, the secret masked.
    QString connectionError() const;
    // The error of a result with its SQLSTATE. A row's fault is told by its kind and the column,
    // never in the server's words, which quote the row's values.
    Error resultError(const PGresult *r, bool aboutARow) const;

private:
    void refuseIfBroken() const;
    void waitFor(short events, const Deadline &until);
    [[noreturn]] void timedOut(const Deadline &until);
    [[noreturn]] void lost();
    bool stopAsked() const { return (m_stop && m_stop->load()) || (m_alsoStop && m_alsoStop->load()); }

    class CancelRequest;

    PGconn *m_conn = nullptr;
    Secret m_secret;
    std::optional<Deadline> m_lookupDeadline;
    const std::atomic<bool> *m_stop;
    const std::atomic<bool> *m_alsoStop;
    Clock::duration m_stopBound;
    Waiter &m_waiter;
    std::optional<Deadline> m_stopBy;   // once a stop was seen: when every wait ends
    std::unique_ptr<CancelRequest> m_cancel;
    State m_state = State::Open;
};

// Leaves the connection marked broken on every way out of a pipeline but the one that read it to
// its sync point, throws included.
class PipelineGuard
{
public:
    explicit PipelineGuard(PgWire &wire) : m_wire(wire) {}
    ~PipelineGuard()
    {
        if (!m_synced)
            m_wire.leftPipeline();
    }
    PipelineGuard(const PipelineGuard &) = delete;
    PipelineGuard &operator=(const PipelineGuard &) = delete;
    // The pipeline was read to its sync point and left.
    void synced() { m_synced = true; }

private:
    PgWire &m_wire;
    bool m_synced = false;
};

} // namespace engine::detail
