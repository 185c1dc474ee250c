#pragma once

// The engine's driver interface: a connection that runs a statement with bound parameters and
// hands back typed rows, and loads many rows into a table. Everything else (settings, the key of
// the default index, exact matching, type rules, the admin statements) lives above it, once.

#include "engine/clock.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/types.h"
#include "engine/value.h"

#include <QByteArrayView>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <vector>

namespace engine {

// Parameters of a statement; nullopt binds NULL.
using Params = std::vector<std::optional<QString>>;

} // namespace engine

namespace engine::detail {

// "name" with embedded quotes doubled.
QString quoteIdentifier(const QString &name);

using Row = std::vector<Value>;
// Receives one row; returns false to stop reading further rows.
using RowSink = std::function<bool(Row &&)>;

// What a database server says of itself and of the connection to it, for a driver whose
// database is a server (AliasSettings::hasServer()). Raises engine::Error.
class ServerConnection
{
public:
    // Whether the connection is encrypted.
    virtual bool encrypted() const = 0;
    // Whether the server is a standby (in recovery, taking no writes).
    virtual bool standby() = 0;
    virtual ConnectionSlots connectionSlots() = 0;

protected:
    ~ServerConnection() = default;
};

class Driver
{
public:
    virtual ~Driver() = default;

    // Runs `sql` with `params` bound as protocol parameters, written placeholder(1), (2), ...
    // in the text. Raises engine::Error with the driver's message on any failure.
    virtual void query(const QString &sql, const Params &params, const RowSink &sink) = 0;

    // A value to load: UTF-8 text, or an integer.
    using LoadValue = std::variant<QByteArrayView, qint64>;
    // Appends rows to some columns of a table (`table` as the SQL text that names it: quoted, or
    // temporaryTable()) within the current transaction, each as it is
    // added, so that the database works while the caller reads on. Nothing else may run on the
    // connection until finish(); destroyed unfinished, it abandons the statement (the caller
    // then rolls back). Raises engine::Error.
    class Loader
    {
    public:
        virtual ~Loader() = default;
        // The values need only last the call.
        virtual void add(const std::vector<LoadValue> &row) = 0;
        virtual void finish() = 0;
    };
    virtual std::unique_ptr<Loader> load(const QString &table, const QStringList &columns) = 0;

    // For each value (UTF-8 text), whether a row of `table` has it in `column` (by the
    // column's own comparison), found the way that costs this database least.
    virtual std::vector<bool> valuesPresent(const QString &table, const QString &column,
                                            const std::vector<QByteArrayView> &values) = 0;

    virtual QString placeholder(int n) const = 0;

    // The SQL text that names this connection's temporary table `name`, and no other table of
    // that name.
    virtual QString temporaryTable(const QString &name) const { return quoteIdentifier(name); }

    // A statement that yields one row per column of the table, in column order, with the
    // column's name, its 1-based position in the primary key (0 when not part of it) and its
    // declared type at the given positions of the row. No rows when there is no such table.
    struct CatalogueQuery
    {
        QString sql;
        Params params;
        int name, keyPosition, type;
    };
    virtual CatalogueQuery columnsQuery(const QString &table) const = 0;

    // A key lookup as one request: the table's columns and primary key as the catalogue has them
    // (a server's driver may take the names from the rows' own description), and every column of
    // the rows whose `column` equals `key` by the column's own comparison, in the catalogue's
    // order. A server gets the statements in one round trip, the rows' sent before the
    // catalogue's answer is read; so the rows' statement may fail where the catalogue shows no
    // such table or column, and the caller, who reads the catalogue first, decides what that
    // means. Raises engine::Error for a failure of the catalogue's statement, or of the
    // connection.
    struct KeyRows
    {
        std::optional<std::vector<ColumnInfo>> columns;   // nullopt: no such table
        std::vector<Row> rows;
        std::optional<Error> failure;                     // of the rows' statement
    };
    virtual KeyRows keyRows(const QString &table, const QString &column, const QString &key);

    // Asks the connection to end what it waits for or runs now (a statement, a lock), which then
    // fails with engine::Error. Only sets flags, which the connection's own waits look at: safe to
    // call from a signal handler or another thread.
    virtual void interrupt() noexcept {}

    // Begins a transaction (one that writes: the administration tool's). Raises engine::Error.
    virtual void begin() { query(QStringLiteral("BEGIN"), {}, {}); }

    // Ends the current transaction with COMMIT. Raises engine::Error, with the cause
    // CommitUnknown when the COMMIT went to the database and no answer says whether it took.
    virtual void commit() { query(QStringLiteral("COMMIT"), {}, {}); }

    // Where the database is: a file, or server, port, database and user; never a password.
    virtual QString description() const = 0;

    // The server of the connection; null where the database is a file.
    virtual ServerConnection *server() { return nullptr; }
    // What server() says; nothing where there is no server.
    std::optional<bool> encrypted();
    std::optional<bool> standby();
    std::optional<ConnectionSlots> connectionSlots();
};

class Waiter;

// How long a connection to a server waits for it. A lookup has one deadline, the alias's
// connect_timeout, for everything from the first try to connect to the last answer; the
// administration tool connects within connect_timeout, then gives each answer and each send a
// deadline of its own, `each` from the moment that wait starts.
class Bounds
{
public:
    static Bounds lookup(const Deadline &all) { return Bounds(all, std::nullopt); }
    static Bounds perWait(const Deadline &connecting, Clock::duration each) { return Bounds(connecting, each); }
    // From now: the alias's connect_timeout, and for the tool `waitSeconds` for each wait after
    // it (by the system's clock).
    static Bounds lookup(const AliasSettings &settings, Clock &clock = Clock::system());
    static Bounds perWait(const AliasSettings &settings, int waitSeconds);

    const Deadline &connecting() const { return m_connecting; }
    // The deadline of a wait that starts now.
    Deadline wait() const { return m_each ? Deadline::after(*m_each, m_connecting.clock()) : m_connecting; }
    std::optional<Clock::duration> each() const { return m_each; }
    // The same bounds, with a flag that, once set (from a signal handler too), ends the connecting
    // within a slice of its waits: it then fails with engine::Error "interrupted".
    Bounds stoppedBy(const std::atomic<bool> *stop) const
    {
        Bounds b = *this;
        b.m_stop = stop;
        return b;
    }
    const std::atomic<bool> *stop() const { return m_stop; }
    // The same bounds, with every wait on a socket through `waiter` (the system's poll() when
    // none is given): a test's, which decides when a socket is ready and when a wait runs out.
    Bounds waitingWith(Waiter &waiter) const
    {
        Bounds b = *this;
        b.m_waiter = &waiter;
        return b;
    }
    Waiter &waiter() const;

private:
    Bounds(const Deadline &connecting, std::optional<Clock::duration> each) : m_connecting(connecting), m_each(each) {}

    Deadline m_connecting;
    std::optional<Clock::duration> m_each;
    const std::atomic<bool> *m_stop = nullptr;
    Waiter *m_waiter = nullptr;
};

// Connects to the database of the alias; without bounds, as the administration tool does by
// default. Raises engine::Error.
std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access, const Bounds &bounds);
std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access);

std::unique_ptr<Driver> connectSqlite(const AliasSettings &settings, Access access, const Bounds &bounds);
SqliteFiles inspectSqliteFiles(const QString &path);
class Resolver;
// Draws the host order of load_balance_hosts = random (pgconnector.h).
using HostOrder = std::mt19937;
// Connects to the alias's PostgreSQL server, looking host names up through `resolver` and
// drawing a random host order from `order` (the system's when null).
std::unique_ptr<Driver> connectPostgresql(const AliasSettings &settings, Access access, const Bounds &bounds,
                                          Resolver *resolver = nullptr, HostOrder *order = nullptr);

// The databases on the alias's PostgreSQL server whose names are the alias's dbname in
// another case. Raises engine::Error.
QStringList otherSpellingsPostgresql(const AliasSettings &settings);

// The table's columns from the catalogue; nullopt when there is no such table.
std::optional<std::vector<ColumnInfo>> readColumns(Driver &driver, const QString &table);

// "name" with embedded quotes doubled.
QString quoteIdentifier(const QString &name);

// SELECT of the named columns of the table, of the rows whose `keyColumn` equals the first
// parameter (written `placeholder`), in the order of `orderBy` when it names any columns.
QString keySelect(const QStringList &columns, const QString &table, const QString &keyColumn, const QString &placeholder,
                  const QStringList &orderBy = {});

} // namespace engine::detail
