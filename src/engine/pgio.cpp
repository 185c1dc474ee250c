#include "engine/pgio.h"

#include <map>

#ifdef _WIN32
#include <winsock2.h>
#define poll WSAPoll
#else
#include <poll.h>
#endif

#include <cerrno>
#include <system_error>

namespace engine::detail {

PgTraffic &pgTraffic()
{
    thread_local PgTraffic traffic;
    return traffic;
}

// A request to cancel the statement that the connection runs, sent to the server without
// blocking the waiting thread: through libpq's own cancel connection where the library has one
// (version 17 and later), whose socket the waits poll beside the connection's; otherwise on a
// thread of its own, which the waits do not wait for.
class PgWire::CancelRequest
{
public:
    explicit CancelRequest(PGconn *conn)
    {
        const CancelFunctions &cancel = pq().cancel;
        if (cancel.available()) {
            m_conn = cancel.create(conn);
            if (m_conn && cancel.start(m_conn) != 1)
                finish();
            return;
        }
        PGcancel *request = pq().PQgetCancel(conn);
        if (!request)
            return;
        try {
            startDetached([request] {
                char message[256];
                pq().PQcancel(request, message, int(sizeof message));
                pq().PQfreeCancel(request);
            });
        } catch (const std::system_error &) {
            pq().PQfreeCancel(request);   // no thread: the waits end by their bound all the same
        }
    }
    ~CancelRequest() { finish(); }
    CancelRequest(const CancelRequest &) = delete;
    CancelRequest &operator=(const CancelRequest &) = delete;

    // The socket to poll for the request, and for what; -1 when there is none to poll.
    int socket() const { return m_conn ? pq().cancel.socket(m_conn) : -1; }
    short events() const { return m_state == PGRES_POLLING_READING ? POLLIN : POLLOUT; }

    // Takes the request a step on, once its socket is ready.
    void advance()
    {
        if (!m_conn)
            return;
        m_state = pq().cancel.poll(m_conn);
        if (m_state == PGRES_POLLING_OK || m_state == PGRES_POLLING_FAILED)
            finish();
    }

private:
    void finish()
    {
        if (m_conn)
            pq().cancel.finish(m_conn);
        m_conn = nullptr;
    }

    pg_cancel_conn *m_conn = nullptr;
    PostgresPollingStatusType m_state = PGRES_POLLING_WRITING;
};

namespace {

class SystemWaiter final : public Waiter
{
public:
    int wait(pollfd *sockets, int count, const Deadline &until, int sliceMs) override
    {
        return poll(sockets, count, until.pollMilliseconds(sliceMs));
    }
};

} // namespace

Waiter &Waiter::system()
{
    static SystemWaiter waiter;
    return waiter;
}

PgWire::PgWire(std::optional<Deadline> lookupDeadline, const std::atomic<bool> *stop, Clock::duration stopBound,
               const std::atomic<bool> *alsoStop, Waiter &waiter)
    : m_lookupDeadline(std::move(lookupDeadline)), m_stop(stop), m_alsoStop(alsoStop), m_stopBound(stopBound),
      m_waiter(waiter)
{
}

PgWire::~PgWire()
{
    m_cancel.reset();
    if (m_conn)
        pq().PQfinish(m_conn);
}

void PgWire::adopt(PGconn *conn, Secret secret)
{
    m_cancel.reset();
    if (m_conn)
        pq().PQfinish(m_conn);
    m_conn = conn;
    m_secret = std::move(secret);
    m_state = State::Open;
    m_stopBy.reset();
    // Every send is waited for, with its bound, rather than blocking without one.
    if (pq().PQsetnonblocking(m_conn, 1) != 0)
        throw Error(QStringLiteral("cannot connect to PostgreSQL: %1").arg(connectionError()));
    // The server's messages from here on in libpq's usual words; each result has its code.
    pq().PQsetErrorVerbosity(m_conn, PQERRORS_DEFAULT);
}

PgWire::State PgWire::state() const
{
    if (m_state == State::Open && m_conn && pq().PQstatus(m_conn) == CONNECTION_BAD)
        return State::Lost;
    return m_state;
}

void PgWire::refuseIfBroken() const
{
    // A wait given up may have left the server at the last statement, and a second wait would
    // double the bound; a pipeline left half-read has results no statement would expect.
    if (m_state == State::GivenUp)
        throw Error(QStringLiteral("the connection to the PostgreSQL server was given up"), Error::Cause::Deadline);
    if (m_state == State::Left)
        throw Error(QStringLiteral("the connection to the PostgreSQL server was left in the middle of a statement's results"));
}

void PgWire::queue(const QByteArray &sql, const std::vector<QByteArray> &values, const std::vector<bool> &nulls)
{
    refuseIfBroken();
    const char *pointers[16];
    std::vector<const char *> many;
    const char **list = pointers;
    if (values.size() > std::size(pointers)) {
        many.resize(values.size());
        list = many.data();
    }
    for (size_t i = 0; i < values.size(); ++i)
        list[i] = i < nulls.size() && nulls[i] ? nullptr : values[i].constData();
    // Parameter types 0: the server takes the type of the column a parameter is compared with,
    // so the comparison can use the column's index.
    if (!pq().PQsendQueryParams(m_conn, sql.constData(), int(values.size()), nullptr, list, nullptr, nullptr, 0))
        throw Error(connectionError());
}

void PgWire::flush(const Deadline &until)
{
    refuseIfBroken();
    ++pgTraffic().flushes;
    for (;;) {
        const int rc = pq().PQflush(m_conn);
        if (rc == 0)
            return;
        if (rc < 0)
            lost();
        waitFor(POLLOUT, until);
    }
}

Result PgWire::next(const Deadline &until)
{
    refuseIfBroken();
    while (pq().PQisBusy(m_conn))
        waitFor(0, until);
    return wrap(pq().PQgetResult(m_conn));
}

bool PgWire::putCopyData(const QByteArray &data, const Deadline &until)
{
    for (;;) {
        const int sent = pq().PQputCopyData(m_conn, data.constData(), int(data.size()));
        if (sent < 0)
            return false;
        flush(until);
        if (sent == 1)
            return true;
    }
}

bool PgWire::endCopy(const char *failure, const Deadline &until)
{
    for (;;) {
        const int rc = pq().PQputCopyEnd(m_conn, failure);
        if (rc < 0)
            return false;
        flush(until);
        if (rc == 1)
            return true;
    }
}

void PgWire::waitFor(short events, const Deadline &until)
{
    // A stop, once seen, cancels the statement and bounds every wait from then on.
    if (!m_stopBy && stopAsked()) {
        m_stopBy = Deadline::after(m_stopBound, until.clock());
        m_cancel = std::make_unique<CancelRequest>(m_conn);
    }
    const Deadline bound = m_stopBy ? until.earliest(*m_stopBy) : until;
    if (bound.passed())
        timedOut(bound);
    pollfd pfd[2] = {};
    pfd[0].fd = pq().PQsocket(m_conn);
    pfd[0].events = short(events | POLLIN);
    int count = 1;
    if (m_cancel && m_cancel->socket() >= 0) {
        pfd[1].fd = m_cancel->socket();
        pfd[1].events = m_cancel->events();
        count = 2;
    }
    // A connection that may be stopped looks at its flag in slices: the signal that sets it may
    // come to another thread, or just before the wait began.
    ++pgTraffic().waits;
    const int ready = m_waiter.wait(pfd, count, bound, m_stop || m_alsoStop ? 100 : 60000);
    if (ready < 0 && errno != EINTR) {
        m_state = State::GivenUp;
        throw Error(QStringLiteral("waiting for the PostgreSQL server failed"));
    }
    if (count == 2 && pfd[1].revents)
        m_cancel->advance();
    if (ready > 0 && (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) && !pq().PQconsumeInput(m_conn))
        lost();
}

void PgWire::timedOut(const Deadline &until)
{
    m_state = State::GivenUp;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(until.span());
    if (!m_lookupDeadline)
        throw Error(QStringLiteral("the PostgreSQL server did not answer within %1 s")
                        .arg(whole == until.span() ? QString::number(whole.count()) : secondsText(until.span())),
                    Error::Cause::Deadline);
    if (until.at() < m_lookupDeadline->at())
        throw Error(QStringLiteral("the PostgreSQL server did not answer within its share (%1 s) of connect_timeout")
                        .arg(secondsText(until.span())),
                    Error::Cause::Deadline);
    throw Error(QStringLiteral("the PostgreSQL server did not answer within the %1 s of connect_timeout")
                    .arg(secondsText(m_lookupDeadline->span())),
                Error::Cause::Deadline);
}

void PgWire::lost()
{
    throw Error(connectionError(), Error::Cause::ConnectionLost);
}

QString PgWire::connectionError() const
{
    return m_secret.masked(QString::fromUtf8(pq().PQerrorMessage(m_conn)).trimmed());
}

Error PgWire::resultError(const PGresult *r, bool aboutARow) const
{
    const auto field = [&](int code) { return QString::fromUtf8(pq().PQresultErrorField(r, code)); };
    const QString state = field(PG_DIAG_SQLSTATE);
    // Only a data or integrity refusal is a row's doing (and, in a load, a row too large for the
    // table's limits); a server that went away mid-load gives no code, 57P0x or 08xxx.
    const bool rowCaused = state.startsWith(QStringLiteral("22")) || state.startsWith(QStringLiteral("23"))
        || (aboutARow && state.startsWith(QStringLiteral("54")));
    if (rowCaused) {
        static const std::map<QString, const char *> kinds = {
            {QStringLiteral("23505"), "a key that the table already has, by its own comparison"},
            {QStringLiteral("23502"), "no value where the column needs one"},
            {QStringLiteral("23514"), "a value that a check constraint refuses"},
            {QStringLiteral("23503"), "a value that a foreign key refuses"},
            {QStringLiteral("22001"), "a value too long for its column"},
            {QStringLiteral("22003"), "a number out of the range of its column"},
            {QStringLiteral("22P02"), "a value that the column's type does not take"},
            {QStringLiteral("22021"), "text that is not valid in the database's encoding"},
            {QStringLiteral("22P05"), "a character that the database's encoding cannot hold"},
        };
        const auto kind = kinds.find(state);
        QString message = QStringLiteral("the server refused a row: %1 (SQLSTATE %2")
                              .arg(QLatin1StringView(kind != kinds.end() ? kind->second : "a value it does not take"),
                                   state.isEmpty() ? QStringLiteral("none") : state);
        if (const QString constraint = field(PG_DIAG_CONSTRAINT_NAME); !constraint.isEmpty())
            message += QStringLiteral(", constraint ") + constraint;
        message += u')';
        const QString column = field(PG_DIAG_COLUMN_NAME);
        return Error(message, Error::Cause::RowRefused, state).at(0, column);
    }
    const bool lostConnection = state.isEmpty() || state.startsWith(QStringLiteral("08")) || state == u"57P01"
        || state == u"57P02" || state == u"57P03";
    return Error(m_secret.masked(QString::fromUtf8(pq().PQresultErrorMessage(r)).trimmed()),
                 state == u"25006"  ? Error::Cause::ReadOnlyServer
                 : lostConnection ? Error::Cause::ConnectionLost
                                  : Error::Cause::Other,
                 state);
}

} // namespace engine::detail
