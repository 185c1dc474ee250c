// The PostgreSQL driver: statements on a connection that the connector made, through bounded
// I/O, each read-only one in a transaction of its own; libpq's values read as the engine's.

#include "engine/driver.h"
#include "engine/error.h"
#include "engine/pgconnector.h"
#include "engine/pgcopy.h"
#include "engine/pgdiagnosis.h"
#include "engine/pgio.h"
#include "engine/pglibrary.h"
#include "engine/policy.h"

#include <atomic>
#include <functional>

namespace engine::detail {

namespace {

// libpq's type OIDs of the columns that do not read as plain text.
enum : Oid {
    ByteaOid = 17, Int8Oid = 20, Int2Oid = 21, Int4Oid = 23,
    Float4Oid = 700, Float8Oid = 701, BpcharOid = 1042, NumericOid = 1700,
};

static_assert(std::atomic<bool>::is_always_lock_free, "interrupt() sets it from a signal handler");

// Once a stop is asked for, nothing of the command is to be kept: the cancel request has this
// long (or the command's wait, where that is shorter) to bring the server's answer, and then
// the connection is given up. The server rolls back what it has not committed as it sees the
// connection go, and a frozen server, or a pooler that holds the statement, holds the stop no
// longer than this.
constexpr Clock::duration StopGrace = std::chrono::seconds(1);

Clock::duration stopBound(const Bounds &bounds)
{
    return std::min(bounds.each().value_or(Clock::duration::zero()), StopGrace);
}

class PgDriver final : public Driver, public ServerConnection
{
public:
    PgDriver(const AliasSettings &s, Access access, const Bounds &bounds, Resolver &resolver, HostOrder &order)
        : m_bounds(bounds),
          m_policy(Policy::of(access, bounds)),
          m_connector(s, access, bounds, resolver, order),
          m_wire(m_policy.oneDeadline ? std::optional<Deadline>(bounds.connecting()) : std::nullopt,
                 m_policy.interruptible ? &m_stop : nullptr, stopBound(bounds),
                 m_policy.interruptible ? bounds.stop() : nullptr, bounds.waiter())
    {
        const EnglishMessages english;
        m_wire.adopt(m_connector.connect(), m_connector.secret());
        if (m_policy.proveServing)
            proveServing();
    }

    // The waits see the flag within a slice and cancel the statement themselves.
    void interrupt() noexcept override { m_stop.store(true); }

    void query(const QString &sql, const Params &params, const RowSink &sink) override
    {
        const EnglishMessages english;
        std::vector<QByteArray> values;
        values.reserve(params.size());
        std::vector<bool> nulls;
        for (const auto &p : params) {
            values.push_back(p ? p->toUtf8() : QByteArray());
            nulls.push_back(!p);
        }
        const QByteArray text = sql.toUtf8();
        if (m_policy.readOnly) {
            readOnly([&](bool &delivered) { inTransaction({{text, values, nulls, &sink, nullptr, nullptr}}, delivered); });
            return;
        }
        // A statement of its own is a transaction of its own, which gets the session's settings
        // as any other; one within the caller's transaction has them from its BEGIN.
        if (pq().PQtransactionStatus(m_wire.conn()) == PQTRANS_IDLE) {
            bool delivered = false;
            inTransaction({{text, values, nulls, &sink, nullptr, nullptr}}, delivered);
            return;
        }
        direct(text, values, nulls, sink);
    }

    // BEGIN and the transaction's settings in one round trip.
    void begin() override
    {
        const EnglishMessages english;
        bool delivered = false;
        inTransaction({}, delivered, true);
    }

    void commit() override
    {
        const EnglishMessages english;
        // Refused before it is sent (a connection given up), it did nothing.
        m_wire.queue(QByteArrayLiteral("COMMIT"), {}, {});
        try {
            m_wire.flush(m_bounds.wait());
            std::optional<Error> failure;
            bool delivered = false;
            while (const Result r = m_wire.next(m_bounds.wait()))
                take(r.get(), nullptr, failure, delivered);
            if (failure)
                throw *failure;
        } catch (const Error &e) {
            if (e.cause() == Error::Cause::Deadline || outcomeUnknown(e.sqlState(), m_wire.state() == PgWire::State::Lost))
                throw Error(e.message() + QStringLiteral(": the COMMIT was sent, and whether it took is not known"),
                            Error::Cause::CommitUnknown, e.sqlState());
            throw;
        }
    }

    std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) override
    {
        return startCopy(m_wire, [this] { return m_bounds.wait(); }, table, columns);
    }

    // Round trips cost: all values travel as one array parameter, in one statement.
    std::vector<bool> valuesPresent(const QString &table, const QString &column,
                                    const std::vector<QByteArrayView> &values) override
    {
        QByteArray array = "{";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                array += ',';
            array += '"';
            for (const char ch : values[i]) {
                if (ch == '\\' || ch == '"')
                    array += '\\';
                array += ch;
            }
            array += '"';
        }
        array += '}';
        std::vector<bool> present(values.size(), false);
        query(QStringLiteral("SELECT v.i FROM unnest($1::text[]) WITH ORDINALITY AS v(value, i)"
                             " WHERE EXISTS (SELECT 1 FROM %1 t WHERE t.%2 = v.value)")
                  .arg(quoteIdentifier(table), quoteIdentifier(column)),
              {QString::fromUtf8(array)}, [&](Row &&row) {
                  const qint64 i = row.at(0).toText().toLongLong();
                  if (i >= 1 && size_t(i) <= present.size())
                      present[size_t(i - 1)] = true;
                  return true;
              });
        return present;
    }

    // The catalogue's check and the rows' statement in one read transaction, sent in one flush:
    // one round trip, as a lookup of libpq's own makes. The rows' SELECT * names the table's
    // columns as the catalogue lists them (attnum order, dropped ones left out) in its
    // description, with the number of each; the catalogue's statement gives only what the
    // description cannot, the primary key, which costs a fresh server process far less than
    // reading the columns from the catalogue as well. When the rows' statement fails (no such
    // table, key or column, a value of the wrong type), the full catalogue is read after it, and
    // decides which error that is.
    KeyRows keyRows(const QString &table, const QString &column, const QString &key) override
    {
        if (!m_policy.readOnly)
            return Driver::keyRows(table, column, key);
        const EnglishMessages english;
        static const QByteArray keySql = QByteArrayLiteral(
            "SELECT i.indkey::text FROM pg_catalog.pg_index i"
            " WHERE i.indrelid = pg_catalog.to_regclass($1) AND i.indisprimary");
        const std::vector<QByteArray> keyValues = {quoteIdentifier(table).toUtf8()};
        const QByteArray rowsSql = (QStringLiteral("SELECT * FROM ") + quoteIdentifier(table) + QStringLiteral(" WHERE ")
                                    + quoteIdentifier(column) + QStringLiteral(" = $1"))
                                       .toUtf8();
        const std::vector<QByteArray> rowsValues = {key.toUtf8()};
        KeyRows r;
        std::optional<Error> rowsFailure;
        readOnly([&](bool &) {
            // Nothing of it has reached the caller: a host that could not serve it is passed over.
            r = {};
            rowsFailure.reset();
            QList<QByteArray> primaryKey;   // column numbers, in key order
            const RowSink keyRead = [&](Row &&row) {
                primaryKey = row.at(0).toText().toUtf8().split(' ');
                return true;
            };
            const RowSink found = [&](Row &&row) {
                r.rows.push_back(std::move(row));
                return true;
            };
            const Describe described = [&](const PGresult *result) {
                std::vector<ColumnInfo> columns;
                const int n = pq().PQnfields(result);
                for (int c = 0; c < n; ++c) {
                    const int number = pq().PQftablecol(result, c);
                    const int position = int(primaryKey.indexOf(QByteArray::number(number))) + 1;
                    columns.push_back({QString::fromUtf8(pq().PQfname(result, c)), QString(), position});
                }
                r.columns = std::move(columns);
            };
            bool taken = false;
            inTransaction({{keySql, keyValues, {false}, &keyRead, nullptr, nullptr},
                               {rowsSql, rowsValues, {false}, &found, &rowsFailure, &described}},
                              taken);
            if (rowsFailure && couldNotServe(*rowsFailure))
                throw *rowsFailure;
        });
        if (!rowsFailure)
            return r;
        // The catalogue says which of the caller's errors it is; where it shows the table, the
        // key and the column as asked, the statement's own failure is the error.
        KeyRows full;
        full.columns = readColumns(*this, table);
        full.failure = std::move(rowsFailure);
        return full;
    }

    QString placeholder(int n) const override { return u'$' + QString::number(n); }

    // pg_temp names the session's own temporary schema, and nothing else.
    QString temporaryTable(const QString &name) const override { return QStringLiteral("pg_temp.") + quoteIdentifier(name); }

    QString description() const override
    {
        const auto text = [](const char *v) { return QString::fromUtf8(v ? v : ""); };
        PGconn *conn = m_wire.conn();
        const QString host = text(pq().PQhost(conn));
        const QString address = text(pq().PQhostaddr(conn));
        return QStringLiteral("PostgreSQL server %1%2 port %3, database %4, user %5")
            .arg(host, address.isEmpty() || address == host ? QString() : QStringLiteral(" (%1)").arg(address),
                 text(pq().PQport(conn)), text(pq().PQdb(conn)), text(pq().PQuser(conn)));
    }

    ServerConnection *server() override { return this; }

    bool encrypted() const override { return pq().PQsslInUse(m_wire.conn()) == 1; }

    bool standby() override
    {
        if (m_recovering)
            return *m_recovering;
        // Servers since version 14 say so as the session starts; a pooler may not pass it on.
        if (const char *reported = pq().PQparameterStatus(m_wire.conn(), "in_hot_standby"))
            return QByteArrayView(reported) == "on";
        bool recovering = false;
        query(QStringLiteral("SELECT pg_catalog.pg_is_in_recovery()::int4"), {}, [&](Row &&row) {
            recovering = row.at(0).toInt32() == 1;
            return false;
        });
        return recovering;
    }

    ConnectionSlots connectionSlots() override
    {
        ConnectionSlots slots;
        query(QStringLiteral("SELECT pg_catalog.current_setting('max_connections')::int4,"
                             " pg_catalog.current_setting('superuser_reserved_connections')::int4,"
                             " (SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE backend_type = 'client backend')::int4"),
              {}, [&](Row &&row) {
                  slots = {row.at(0).toInt32(), row.at(1).toInt32(), row.at(2).toInt32()};
                  return false;
              });
        return slots;
    }

    CatalogueQuery columnsQuery(const QString &table) const override
    {
        // indkey is an int2vector, whose subscripts start at 0.
        return {QStringLiteral(
            "SELECT a.attname::text,"
            " COALESCE(array_position(i.indkey::int2[], a.attnum)"
            "          - array_lower(i.indkey::int2[], 1) + 1, 0)::int4,"
            " pg_catalog.format_type(a.atttypid, a.atttypmod)"
            " FROM pg_catalog.pg_attribute a"
            " LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid AND i.indisprimary"
            " WHERE a.attrelid = (SELECT c.oid FROM pg_catalog.pg_class c"
            "                     WHERE c.relname = $1::text"
            "                       AND c.relkind IN ('r', 'p', 'v', 'm', 'f')"
            "                       AND pg_catalog.pg_table_is_visible(c.oid))"
            "   AND a.attnum > 0 AND NOT a.attisdropped"
            " ORDER BY a.attnum"),
                {table}, 0, 1, 2};
    }

private:
    // A lookup whose host could not serve its read transaction (a pooler that lost its server,
    // a server shutting down, the connection dropped, its share of the deadline passed) reads
    // again from the next host of the list, which it may: it writes nothing, and the caller has
    // had no row yet (`attempt` says, through its argument, whether the caller has).
    void readOnly(const std::function<void(bool &delivered)> &attempt)
    {
        for (;;) {
            bool delivered = false;
            try {
                attempt(delivered);
                return;
            } catch (const Error &e) {
                if (!m_policy.passOverOnRead || delivered || m_bounds.connecting().passed() || !couldNotServe(e))
                    throw;
                m_wire.adopt(m_connector.connectNext(e.message(), e.cause() == Error::Cause::Deadline), m_connector.secret());
            }
        }
    }

    // One statement on its own, its answers waited for by waitBound().
    void direct(const QByteArray &text, const std::vector<QByteArray> &values, const std::vector<bool> &nulls,
                const RowSink &sink)
    {
        m_wire.queue(text, values, nulls);
        m_wire.flush(waitBound());
        std::optional<Error> failure;
        bool delivered = false;
        while (const Result r = m_wire.next(waitBound()))
            take(r.get(), &sink, failure, delivered);
        if (failure)
            throw *failure;
    }

    // The tool judges a host as a lookup does: a host serves once it has answered. A pooler takes
    // the login by itself, with no server behind it, and then holds the first statement (until its
    // query_wait_timeout) or refuses it ("server login has been failing"): such a host, like one
    // that is shutting down or drops the connection, is passed over for the next host of the
    // list, its answer waited for no longer than its share of connect_timeout (nor --wait). The
    // answer says whether the host is in recovery; a write passes a standby over as well (a
    // pooler may still speak for a server that is one now).
    void proveServing()
    {
        for (;;) {
            m_proving = true;
            std::optional<bool> recovering;
            try {
                // A function of the server's state alone, outside any transaction: it reads nothing
                // and leaves nothing behind, on a read-only session too.
                const EnglishMessages english;
                static const QByteArray sql = QByteArrayLiteral("SELECT pg_catalog.pg_is_in_recovery()::int4");
                const RowSink said = [&](Row &&row) {
                    recovering = row.at(0).toInt32() == 1;
                    return false;
                };
                try {
                    direct(sql, {}, {}, said);
                } catch (const Error &e) {
                    // A session that a client of a pooler left with a default isolation of
                    // serializable, which a standby refuses at the first snapshot (0A000): asked
                    // again in a transaction that names its own, as a read is.
                    if (!isolationRefused(e, false))
                        throw;
                    bool delivered = false;
                    pipeline({{sql, {}, {}, &said, nullptr}}, delivered, Framing::Named);
                }
            } catch (const Error &e) {
                m_proving = false;
                // A stop asked for ends the command here, whatever the host did.
                if (!couldNotServe(e) || m_stop.load() || (m_bounds.stop() && m_bounds.stop()->load()))
                    throw;
                m_wire.adopt(m_connector.connectNext(e.cause() == Error::Cause::Deadline
                                                         ? QStringLiteral("it took the connection and did not answer "
                                                                          "within %1 s")
                                                               .arg(secondsText(m_servingBy.span()))
                                                         : plainText(e.message()),
                                                     e.cause() == Error::Cause::Deadline),
                             m_connector.secret());
                continue;
            }
            m_proving = false;
            if (recovering && *recovering && m_policy.primaryOnly) {
                m_wire.adopt(m_connector.connectNext(QStringLiteral("server is in hot standby mode"), false),
                             m_connector.secret());
                continue;
            }
            m_recovering = recovering;
            return;
        }
    }

    bool couldNotServe(const Error &e) const
    {
        switch (m_wire.state()) {
        case PgWire::State::Lost:
        case PgWire::State::GivenUp:
            return true;
        case PgWire::State::Left:
            return false;   // this side's own failure: a value it could not read
        case PgWire::State::Open:
            break;
        }
        return !e.sqlState().isEmpty() && hostCouldNotServe(e.sqlState(), false);
    }

    // A lookup's waits end by its host's share of the deadline, the tool's each by its own; the
    // tool's first answer from a host by its share as well (proveServing).
    Deadline waitBound()
    {
        if (m_policy.oneDeadline)
            return m_connector.serveBy();
        if (m_proving)
            return m_servingBy = m_connector.serveBy().earliest(m_bounds.wait());
        return m_bounds.wait();
    }

    // One statement of a read transaction: its text and parameters, where its rows go, and
    // where its failure goes (null: it ends the transaction's caller with an error).
    using Describe = std::function<void(const PGresult *)>;
    struct Step
    {
        QByteArray sql;
        std::vector<QByteArray> values;
        std::vector<bool> nulls;
        const RowSink *sink;
        std::optional<Error> *failure;
        const Describe *describe = nullptr;   // given the statement's result, rows or none
    };

    // Every transaction begins with one statement that sets what it needs for itself alone
    // (set_config local to it, as SET LOCAL), whatever a session that a pooler hands on carries
    // from another client: a read-only one its read-only bound and statement timeout; every one
    // the search path and the role. The search path is the session's reset value, which the
    // server's, the database's and the role's own settings give and no client's SET changes,
    // with pg_temp explicitly last: the server searches the temporary schema first unless the
    // path names it, so that a temporary table of a name would stand in for the table, and a
    // session's own SET search_path would decide which table a name is. set_config with NULL
    // resets a setting (as SET LOCAL ... TO DEFAULT) and returns its value: the cheapest exact
    // way to the reset value, where a fresh server process reading pg_settings plans and builds
    // every setting's row, which costs it several times this whole statement. A reset value that
    // names pg_temp itself keeps it where it is, and the statement then refuses (pathFault).
    // The role goes back to the session's own, the alias's user, from what SET ROLE made it.
    // None of it outlives the transaction. The name of the table in each statement then finds
    // the same table in the catalogue's statements (to_regclass, pg_table_is_visible) as in
    // the rows'.
    QByteArray settingsStatement() const
    {
        static const QByteArray shared = QByteArrayLiteral(
            "pg_catalog.set_config('search_path',"
            " pg_catalog.textcat(pg_catalog.set_config('search_path', NULL, true), ', pg_temp'), true),"
            " pg_catalog.set_config('role', NULL, true)");
        static const QByteArray read = QByteArrayLiteral(
            "SELECT pg_catalog.set_config('transaction_read_only', 'on', true),"
            " pg_catalog.set_config('statement_timeout', $1, true), ") + shared;
        static const QByteArray write = QByteArrayLiteral("SELECT ") + shared;
        return m_policy.readOnly ? read : write;
    }

    // How a pipeline is made a transaction. A read of its own is the pipeline's implicit
    // transaction, which the server opens at its first statement and ends at its Sync, with no
    // BEGIN and no COMMIT sent; it takes the session's default isolation, which is asked for
    // again as Named where a standby refuses it. Named opens one with a BEGIN that names its
    // isolation, read-only from that BEGIN on a read-only session, and ends it with a COMMIT;
    // Callers opens the caller's, which stays open after the Sync.
    enum class Framing { Implicit, Named, Callers };

    // The BEGIN of a transaction that names its isolation rather than take the session's
    // default: a client of a pooler may have left that changed (to serializable, which a
    // standby refuses at the first snapshot, or to one that a write should not take).
    QByteArray beginStatement(Framing framing) const
    {
        static const QByteArray own = QByteArrayLiteral("BEGIN ISOLATION LEVEL READ COMMITTED");
        static const QByteArray read = QByteArrayLiteral("BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY");
        return m_policy.readOnly && framing == Framing::Named ? read : own;
    }

    // Whether the session's default isolation is what the server refused (0A000: serializable
    // on a standby), before any of the caller's rows: the read is asked again as Named.
    bool isolationRefused(const Error &e, bool delivered) const
    {
        return !delivered && e.sqlState() == u"0A000" && m_wire.state() == PgWire::State::Open;
    }

    // Statements run in one transaction: a read of its own in the pipeline's implicit one, or,
    // where the session's default isolation is refused, in one that names its own; a write of
    // its own in one that names its own; with `begin`, the caller's.
    void inTransaction(const std::vector<Step> &steps, bool &delivered, bool begin = false)
    {
        if (begin || !m_policy.readOnly) {
            pipeline(steps, delivered, begin ? Framing::Callers : Framing::Named);
            return;
        }
        try {
            pipeline(steps, delivered, Framing::Implicit);
        } catch (const Error &e) {
            if (!isolationRefused(e, delivered))
                throw;
            pipeline(steps, delivered, Framing::Named);
        }
    }

    // Statements run in a transaction, sent whole in one round trip: as `framing` says, its
    // BEGIN, the settings, the statements and its COMMIT, or, after an error, a ROLLBACK after
    // the Sync; the settings and the statements alone in the implicit transaction, which the
    // Sync ends (after an error, rolled back); with Callers, the caller's transaction, begun by
    // the BEGIN before the settings, which stays open after the Sync. A read-only transaction
    // never waits for the client: a pooler in transaction mode holds a server connection for no
    // longer than the server works, even when the client's machine is too busy to answer at
    // once. (Each statement sees a snapshot of its own in one transaction as well: the
    // catalogue and the lookup see what they would see together.) A statement after one that
    // failed does not run.
    void pipeline(const std::vector<Step> &steps, bool &delivered, Framing framing)
    {
        PGconn *conn = m_wire.conn();
        if (pq().PQenterPipelineMode(conn) != 1)
            throw Error(m_wire.connectionError());
        PipelineGuard guard(m_wire);
        // The engine's own statements first: their rows are not the caller's.
        std::vector<Step> all;
        all.reserve(steps.size() + 3);
        if (framing != Framing::Implicit)
            all.push_back({beginStatement(framing), {}, {}, nullptr, nullptr});
        const std::vector<QByteArray> bound = statementBound();
        QString path;
        const RowSink pathRead = [&](Row &&row) {
            path = row.at(m_policy.readOnly ? 2 : 0).toText();
            return false;
        };
        all.push_back({settingsStatement(), bound, std::vector<bool>(bound.size(), false), &pathRead, nullptr});
        const size_t own = all.size();
        all.insert(all.end(), steps.begin(), steps.end());
        if (framing == Framing::Named)
            all.push_back({QByteArrayLiteral("COMMIT"), {}, {}, nullptr, nullptr});
        for (const Step &step : all)
            m_wire.queue(step.sql, step.values, step.nulls);
        if (pq().PQpipelineSync(conn) != 1)
            throw Error(m_wire.connectionError());
        m_wire.flush(waitBound());
        std::vector<std::optional<Error>> failures = answers(all, own, path, delivered);
        endPipeline(guard, failures, framing == Framing::Callers);
        for (size_t statement = 0; statement < all.size(); ++statement) {
            if (!failures[statement])
                continue;
            if (statement < own || !all[statement].failure)
                throw *failures[statement];
            *all[statement].failure = std::move(failures[statement]);
        }
    }

    // The settings statement's parameter: a read-only transaction's statement timeout, in
    // milliseconds, which is what is left of the host's share for a lookup (at least 1), and the
    // command's bound for each wait; nothing for a transaction that writes.
    std::vector<QByteArray> statementBound() const
    {
        if (!m_policy.readOnly)
            return {};
        const auto boundMs = m_policy.oneDeadline
            ? std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(m_connector.serveBy().left()).count())
            : std::chrono::duration_cast<std::chrono::milliseconds>(*m_bounds.each()).count();
        return {QByteArray::number(boundMs)};
    }

    // The answers of a pipeline's statements (`all`, the engine's own before `own`), read in
    // order: each statement's rows to its sink once the settings took as they should, and its
    // failure, the first of its results that failed. `path` is the search path that the
    // settings' statement read, once its answer is in.
    std::vector<std::optional<Error>> answers(const std::vector<Step> &all, size_t own, const QString &path, bool &delivered)
    {
        std::vector<std::optional<Error>> failures(all.size());
        bool settled = true;   // the settings took, as they should: the caller's rows may be read
        for (size_t statement = 0; statement < all.size(); ++statement) {
            const Step &step = all[statement];
            bool ours = false;
            while (const Result r = m_wire.next(waitBound())) {
                if (step.describe && settled && !failures[statement] && pq().PQresultStatus(r.get()) == PGRES_TUPLES_OK)
                    (*step.describe)(r.get());
                take(r.get(), settled ? step.sink : nullptr, failures[statement], statement < own ? ours : delivered);
            }
            if (statement == own - 1 && !failures[statement]) {
                if (const std::optional<QString> fault = pathFault(path)) {
                    failures[statement] = Error(*fault);
                    settled = false;
                }
            }
        }
        return failures;
    }

    // A pipeline's end: its Sync read and the pipeline left, or else the first of the
    // statements' failures raised (the connection's error where none failed); then a
    // transaction of its own that failed rolled back.
    void endPipeline(PipelineGuard &guard, const std::vector<std::optional<Error>> &failures, bool begin)
    {
        PGconn *conn = m_wire.conn();
        const auto first = [&]() -> std::optional<Error> {
            for (const std::optional<Error> &f : failures) {
                if (f)
                    return f;
            }
            return std::nullopt;
        };
        const Result sync = m_wire.next(waitBound());
        if (!sync || pq().PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC)
            throw first().value_or(Error(m_wire.connectionError()));
        if (pq().PQexitPipelineMode(conn) != 1)
            throw first().value_or(Error(m_wire.connectionError()));
        guard.synced();
        // A transaction of its own that failed stays open, aborted, after the Sync: it ends here,
        // so that the session serves the next statement (or the next client of a pooler).
        if (!begin && pq().PQtransactionStatus(conn) == PQTRANS_INERROR) {
            try {
                direct(QByteArrayLiteral("ROLLBACK"), {}, {}, RowSink());
            } catch (const Error &) {
                // The failure that aborted it is what the caller is told.
            }
        }
    }

    // Why a search path, as the settings' statement set it, leaves a temporary table a way to
    // stand in for a table: pg_temp (the name, or the name quoted; the server folds the case
    // of a name that is not) before a schema that is not pg_temp. Nothing when it does not.
    static std::optional<QString> pathFault(const QString &path)
    {
        QStringList names;
        QString name;
        bool quoted = false, wasQuoted = false;
        for (qsizetype i = 0; i <= path.size(); ++i) {
            const QChar c = i < path.size() ? path[i] : QChar(u',');
            if (quoted) {
                if (c == u'"' && i + 1 < path.size() && path[i + 1] == u'"') {
                    name += c;
                    ++i;
                } else if (c == u'"') {
                    quoted = false;
                } else {
                    name += c;
                }
            } else if (c == u'"') {
                quoted = wasQuoted = true;
            } else if (c == u',') {
                names << (wasQuoted ? name : name.trimmed().toLower());
                name.clear();
                wasQuoted = false;
            } else if (!c.isSpace() || !name.isEmpty()) {
                name += c;
            }
        }
        // The server searches a schema where the path first names it.
        while (!names.isEmpty() && names.last() == u"pg_temp")
            names.removeLast();
        if (!names.contains(QStringLiteral("pg_temp")))
            return std::nullopt;
        return QStringLiteral("the search_path that the server, the database or the role sets (%1) names pg_temp: "
                              "a temporary table could stand in for a table; remove pg_temp from it")
            .arg(path.left(path.size() - qsizetype(sizeof(", pg_temp") - 1)));
    }

    void take(const PGresult *r, const RowSink *sink, std::optional<Error> &failure, bool &delivered)
    {
        const ExecStatusType status = pq().PQresultStatus(r);
        if (status == PGRES_PIPELINE_ABORTED)
            return;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            if (!failure)
                failure = m_wire.resultError(r, false);
            return;
        }
        if (!sink || !*sink || failure)
            return;
        const int rows = pq().PQntuples(r);
        const int columns = pq().PQnfields(r);
        for (int i = 0; i < rows; ++i) {
            Row row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row.push_back(read(r, i, c));
            delivered = true;
            if (!(*sink)(std::move(row)))
                break;
        }
    }

    static Value read(const PGresult *result, int row, int column)
    {
        if (pq().PQgetisnull(result, row, column))
            return Value();
        const char *data = pq().PQgetvalue(result, row, column);
        const int length = pq().PQgetlength(result, row, column);
        switch (pq().PQftype(result, column)) {
        case Int2Oid:
        case Int4Oid:
        case Int8Oid:
            return Value::integer(QByteArray::fromRawData(data, length).toLongLong());
        case Float4Oid:
        case Float8Oid:
        case NumericOid:
            return Value::real(QString::fromUtf8(data, length));
        case ByteaOid: {
            size_t size = 0;
            unsigned char *bytes = pq().PQunescapeBytea(reinterpret_cast<const unsigned char *>(data), &size);
            if (!bytes)
                throw Error(QStringLiteral("cannot decode a bytea value"));
            QByteArray blob(reinterpret_cast<const char *>(bytes), qsizetype(size));
            pq().PQfreemem(bytes);
            return Value::blob(std::move(blob));
        }
        case BpcharOid: {
            // char(n) pads with blanks; the padding is not part of the value.
            QString text = textFromUtf8(QByteArrayView(data, length));
            qsizetype end = text.size();
            while (end > 0 && text[end - 1] == u' ')
                --end;
            text.truncate(end);
            return Value::text(std::move(text));
        }
        default:
            return Value::text(textFromUtf8(QByteArrayView(data, length)));
        }
    }

    Bounds m_bounds;
    Policy m_policy;
    bool m_proving = false;               // the first statement on a host: proveServing
    Deadline m_servingBy = m_bounds.connecting();   // the bound proveServing waited by
    std::optional<bool> m_recovering;     // what the host said of itself as it served
    std::atomic<bool> m_stop{false};   // set by interrupt()
    PgConnector m_connector;
    PgWire m_wire;
};

} // namespace

std::unique_ptr<Driver> connectPostgresql(const AliasSettings &settings, Access access, const Bounds &bounds,
                                          Resolver *resolver, HostOrder *order)
{
    return std::make_unique<PgDriver>(settings, access, bounds, resolver ? *resolver : Resolver::system(),
                                      order ? *order : systemHostOrder());
}

QStringList otherSpellingsPostgresql(const AliasSettings &settings)
{
    const QString wanted = settings.valueOr(QStringLiteral("dbname"), {});
    if (wanted.isEmpty())
        return {};
    // The server's catalogue of databases, read in one that every server has.
    std::unique_ptr<Driver> driver;
    for (const QString &maintenance : {QStringLiteral("postgres"), QStringLiteral("template1")}) {
        AliasSettings other = settings;
        other.values[QStringLiteral("dbname")] = maintenance;
        try {
            driver = connectPostgresql(other, Access::ReadOnly, Bounds::perWait(other, other.connectTimeout()));
            break;
        } catch (const Error &e) {
            if (e.cause() != Error::Cause::NoDatabase)
                throw;
        }
    }
    QStringList names;
    if (!driver)
        return names;
    driver->query(QStringLiteral("SELECT datname::text FROM pg_catalog.pg_database"
                                 " WHERE lower(datname) = lower($1::text) AND datname <> $1::text AND datallowconn ORDER BY 1"),
                  {wanted}, [&](Row &&row) {
                      names << row.at(0).toText();
                      return true;
                  });
    return names;
}

} // namespace engine::detail
