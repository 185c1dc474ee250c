#include "engine/database.h"

#include "engine/driver.h"
#include "engine/error.h"
#include "engine/pgconnector.h"

#include <atomic>
#include <map>

namespace engine {

using detail::quoteIdentifier;

struct Database::Connection
{
    Connection(std::unique_ptr<detail::Driver> d, std::optional<DriverKind> k) : driver(std::move(d)), kind(k) {}

    std::unique_ptr<detail::Driver> driver;
    std::optional<DriverKind> kind;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> committing{false};

    bool sqlite() const { return kind == DriverKind::Sqlite; }
    bool postgresql() const { return kind == DriverKind::Postgresql; }
    void exec(const QString &sql, const Params &params = {}) { driver->query(sql, params, {}); }
    // The first column of the first row, as text.
    QString value(const QString &sql)
    {
        QString v;
        driver->query(sql, {}, [&](detail::Row &&row) {
            v = row.at(0).toText();
            return false;
        });
        return v;
    }
    qint64 count(const QString &sql) { return value(sql).toLongLong(); }
    // Runs an INSERT, UPDATE or DELETE; returns how many rows it changed.
    qint64 change(const QString &sql, const Params &params = {})
    {
        if (sqlite()) {
            exec(sql, params);
            return count(QStringLiteral("SELECT changes()"));
        }
        qint64 changed = 0;
        driver->query(QStringLiteral("WITH changed AS (%1 RETURNING 1) SELECT count(*) FROM changed").arg(sql), params,
                      [&](detail::Row &&row) {
                          changed = row.at(0).toText().toLongLong();
                          return false;
                      });
        return changed;
    }
    void requireUninterrupted() const
    {
        if (interrupted)
            throw Error(QStringLiteral("interrupted"));
    }

    // Begins a transaction that writes, as the driver begins one.
    void beginWrite() { driver->begin(); }
    // Commits; an interrupt that comes once the commit has begun leaves it to finish, and the
    // write then ends as the database says, committed or not at all.
    void commitWrite()
    {
        committing = true;
        if (interrupted) {
            committing = false;
            throw Error(QStringLiteral("interrupted"));
        }
        // Sent and not confirmed (CommitUnknown), the server may have written it all.
        driver->commit();
    }
    void rollbackQuietly() noexcept
    {
        try {
            exec(QStringLiteral("ROLLBACK"));
        } catch (const Error &) {
            // The connection is gone; nothing was committed.
        }
    }
};

const QString Database::UserTable = QStringLiteral("user_info");
const QString Database::NameColumn = QStringLiteral("姓名");
const QString Database::NumberColumn = QStringLiteral("学生证号");
const QString Database::LevelColumn = QStringLiteral("等级");

Database::Database(const AliasSettings &settings, Access access, int waitSeconds, const std::atomic<bool> *stop)
    : m_connection(std::make_unique<Connection>(
          detail::connect(settings, access, detail::Bounds::perWait(settings, waitSeconds).stoppedBy(stop)),
          settings.driver.kind()))
{
}

Database::~Database() = default;

QString Database::description() const
{
    return m_connection->driver->description();
}

std::optional<bool> Database::encrypted() const
{
    return m_connection->driver->encrypted();
}

std::optional<bool> Database::standby()
{
    return m_connection->driver->standby();
}

std::optional<ConnectionSlots> Database::connectionSlots()
{
    return m_connection->driver->connectionSlots();
}

QStringList Database::otherSpellings(const AliasSettings &settings)
{
    return settings.driver.kind() == DriverKind::Postgresql ? detail::otherSpellingsPostgresql(settings) : QStringList();
}

QStringList Database::serviceFiles(bool guarded)
{
    return detail::serviceFiles(guarded);
}

AliasSettings Database::withService(const AliasSettings &settings)
{
    return settings.driver.kind() == DriverKind::Postgresql ? detail::withService(settings) : settings;
}

std::optional<std::vector<ColumnInfo>> Database::columns(const QString &table)
{
    return detail::readColumns(*m_connection->driver, table);
}

qint64 Database::rowCount(const QString &table)
{
    qint64 count = 0;
    m_connection->driver->query(QStringLiteral("SELECT count(*) FROM %1").arg(quoteIdentifier(table)), {},
                    [&](detail::Row &&row) {
                        count = row.at(0).toText().toLongLong();
                        return false;
                    });
    return count;
}

void Database::readRow(const QString &table)
{
    m_connection->driver->query(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(quoteIdentifier(table)), {},
                                [](detail::Row &&) { return false; });
}

void Database::scan(const QString &table, const QStringList &columns,
                    const std::function<void(const std::vector<Value> &)> &visit, bool ordered)
{
    QStringList quoted;
    for (const QString &c : columns)
        quoted << quoteIdentifier(c);
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(quoted.join(QStringLiteral(", ")), quoteIdentifier(table));
    if (ordered && !quoted.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + quoted.front();
    m_connection->driver->query(sql, {}, [&](detail::Row &&row) {
                        visit(row);
                        return true;
                    });
}

void Database::interrupt() noexcept
{
    m_connection->interrupted = true;
    if (!m_connection->committing)
        m_connection->driver->interrupt();
}

SqliteFiles Database::sqliteFiles(const AliasSettings &settings)
{
    if (settings.driver.kind() != DriverKind::Sqlite)
        return {};
    return detail::inspectSqliteFiles(settings.databasePath());
}

bool Database::leaveWriteAheadLog()
{
    if (!m_connection->sqlite()
        || m_connection->value(QStringLiteral("PRAGMA main.journal_mode")) != u"wal")
        return false;
    try {
        return m_connection->value(QStringLiteral("PRAGMA main.journal_mode = DELETE")) == u"delete";
    } catch (const Error &) {
        return false;   // another connection has it open
    }
}

QStringList Database::missingPrivileges(const QString &table, const QStringList &privileges)
{
    // SQLite has no privileges of its own: the file's permissions decide.
    if (!m_connection->postgresql() || privileges.isEmpty())
        return {};
    QString sql = QStringLiteral("SELECT ");
    Params params = {quoteIdentifier(table)};
    for (const QString &p : privileges) {
        if (params.size() > 1)
            sql += QStringLiteral(", ");
        params.emplace_back(p);
        sql += QStringLiteral("has_table_privilege(%1::text, %2::text)")
                   .arg(m_connection->driver->placeholder(1), m_connection->driver->placeholder(int(params.size())));
    }
    QStringList missing;
    m_connection->driver->query(sql, params, [&](detail::Row &&row) {
        for (qsizetype i = 0; i < privileges.size(); ++i) {
            if (row.at(size_t(i)).toText() != u"t")
                missing << privileges[i];
        }
        return false;
    });
    return missing;
}

QString Database::role()
{
    if (!m_connection->postgresql())
        return {};
    return m_connection->value(QStringLiteral("SELECT current_user::text"));
}

std::optional<Database::RoleReach> Database::roleReach(const QString &table)
{
    if (!m_connection->postgresql())
        return std::nullopt;
    static const QStringList beyondSelect = {QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE"),
                                             QStringLiteral("TRUNCATE"), QStringLiteral("REFERENCES"), QStringLiteral("TRIGGER")};
    const QString p1 = m_connection->driver->placeholder(1);
    QString sql = QStringLiteral("SELECT ");
    for (const QString &p : beyondSelect)
        sql += QStringLiteral("CASE WHEN pg_catalog.has_table_privilege(%1::text, '%2') THEN 't' ELSE 'f' END, ").arg(p1, p);
    sql += QStringLiteral(
               "CASE WHEN (SELECT pg_catalog.pg_has_role(c.relowner, 'USAGE') FROM pg_catalog.pg_class c"
               "           WHERE c.oid = pg_catalog.to_regclass(%1::text)) THEN 't' ELSE 'f' END,"
               " CASE WHEN pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMP') THEN 't' ELSE 'f' END,"
               " CASE WHEN d.datacl IS NULL OR EXISTS (SELECT 1 FROM pg_catalog.aclexplode(d.datacl) a"
               "      WHERE a.grantee = 0 AND a.privilege_type = 'TEMPORARY') THEN 't' ELSE 'f' END,"
               " d.datname::text"
               " FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()")
               .arg(p1);
    RoleReach r;
    m_connection->driver->query(sql, {quoteIdentifier(table)}, [&](detail::Row &&row) {
        for (qsizetype i = 0; i < beyondSelect.size(); ++i) {
            if (row.at(size_t(i)).toText() == u"t")
                r.privileges << beyondSelect[i];
        }
        const size_t n = size_t(beyondSelect.size());
        r.owner = row.at(n).toText() == u"t";
        r.temporary = row.at(n + 1).toText() == u"t";
        r.publicTemporary = row.at(n + 2).toText() == u"t";
        r.database = row.at(n + 3).toText();
        return false;
    });
    return r;
}

std::optional<Database::TableCreation> Database::tableCreation()
{
    if (!m_connection->postgresql())
        return std::nullopt;
    TableCreation t;
    m_connection->driver->query(
        // The schema a CREATE TABLE would use: the first of the search path that exists, but
        // never the session's temporary schema, which the pinned path names last and which
        // current_schema() gives (and makes) only when no other schema of the path exists.
        QStringLiteral("SELECT COALESCE(s.name, ''), COALESCE(s.owner, ''), pg_catalog.pg_get_userbyid(d.datdba)::text,"
                       " CASE WHEN s.name IS NOT NULL AND pg_catalog.has_schema_privilege(s.name, 'CREATE')"
                       "      THEN 't' ELSE 'f' END"
                       " FROM pg_catalog.pg_database d"
                       " LEFT JOIN (SELECT n.nspname::text AS name, pg_catalog.pg_get_userbyid(n.nspowner)::text AS owner"
                       "            FROM pg_catalog.pg_namespace n"
                       "            WHERE n.nspname = pg_catalog.current_schema()"
                       "              AND n.oid <> pg_catalog.pg_my_temp_schema()) s ON true"
                       " WHERE d.datname = pg_catalog.current_database()"),
        {}, [&](detail::Row &&row) {
            t = {row.at(0).toText(), row.at(1).toText(), row.at(2).toText(), row.at(3).toText() == u"t"};
            return false;
        });
    return t;
}

RemoveOutcome Database::removeUsers(const std::vector<QByteArray> &names, bool dryRun)
{
    Connection &c = *m_connection;
    RemoveOutcome outcome;
    c.beginWrite();
    struct Rollback
    {
        Connection &c;
        bool open = true;
        ~Rollback()
        {
            if (open)
                c.rollbackQuietly();
        }
    } rollback{c};
    std::vector<QByteArrayView> views(names.begin(), names.end());
    const std::vector<bool> present = c.driver->valuesPresent(UserTable, NameColumn, views);
    for (size_t i = 0; i < names.size(); ++i) {
        if (!present[i])
            outcome.missing.push_back(names[i]);
    }
    if (!outcome.missing.empty())
        return outcome;
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = %3")
                            .arg(quoteIdentifier(UserTable), quoteIdentifier(NameColumn), c.driver->placeholder(1));
    if (dryRun) {
        outcome.removed = qint64(names.size());
        return outcome;
    }
    for (const QByteArray &name : names) {
        c.requireUninterrupted();
        outcome.removed += c.change(sql, {QString::fromUtf8(name)});
    }
    c.commitWrite();
    rollback.open = false;
    return outcome;
}

bool Database::createUserTable()
{
    if (columns(UserTable))
        return false;
    m_connection->exec(QStringLiteral("CREATE TABLE %1(%2 text, %3 text, %4 integer, PRIMARY KEY(%2))")
             .arg(quoteIdentifier(UserTable), quoteIdentifier(NameColumn),
                  quoteIdentifier(NumberColumn), quoteIdentifier(LevelColumn)));
    return true;
}

namespace {

QStringList columns()
{
    return {Database::NameColumn, Database::NumberColumn, Database::LevelColumn};
}

// The line of the file that each row of a load came from: one line a row, but where a record
// spans lines or lines are left out.
class RowLines
{
public:
    void add(int line)
    {
        ++m_rows;
        if (line != m_last + 1)
            m_jumps[m_rows] = line;
        m_last = line;
    }
    int lineOf(qint64 row) const
    {
        auto it = m_jumps.upper_bound(row);
        if (it == m_jumps.begin())
            return 0;
        --it;
        return int(it->second + (row - it->first));
    }

private:
    std::map<qint64, int> m_jumps;   // row -> its line, where it is not the line after the last
    qint64 m_rows = 0;
    int m_last = 0;
};

// Runs a step of the load; a row that the server refuses is told by its line in the file.
template <typename Step>
void atLines(const RowLines &lines, Step &&step)
{
    try {
        step();
    } catch (const Error &e) {
        if (e.cause() != Error::Cause::RowRefused || e.row() <= 0)
            throw;
        const int line = lines.lineOf(e.row());
        throw Error(QStringLiteral("line %1%2: %3")
                        .arg(line)
                        .arg(e.column().isEmpty() ? QString() : QStringLiteral(", column ") + e.column(), e.message()),
                    e.cause(), e.sqlState())
            .at(line, e.column());
    }
}

const QString StagingTable = QStringLiteral("logingate_import");
const QString LineColumn = QStringLiteral("line");

// The statements of an import into a table with rows, which compare its records with those
// staged: "u" is the user table, "s" the staging table.
struct Statements
{
    // `staging`: the SQL text that names the staging table.
    explicit Statements(const QString &staging)
    {
        const QString name = quoteIdentifier(Database::NameColumn);
        const QString number = quoteIdentifier(Database::NumberColumn);
        const QString level = quoteIdentifier(Database::LevelColumn);
        const QString u = quoteIdentifier(Database::UserTable), s = staging;
        const QString line = quoteIdentifier(LineColumn);
        const QString inTable = QStringLiteral("EXISTS (SELECT 1 FROM %1 u WHERE u.%2 = s.%2)").arg(u, name);
        const QString inFile = QStringLiteral("EXISTS (SELECT 1 FROM %1 s WHERE s.%2 = %3.%2)").arg(s, name, u);
        // As the gate reads a record: NULL as empty text or 0, an integer as its digits.
        const QString differs = QStringLiteral("(COALESCE(CAST(u.%1 AS text), '') <> COALESCE(CAST(s.%1 AS text), '')"
                                               " OR COALESCE(CAST(u.%2 AS text), '0') <> COALESCE(CAST(s.%2 AS text), '0'))")
                                    .arg(number, level);
        create = QStringLiteral("CREATE TEMPORARY TABLE %1 AS SELECT %2, %3, %4, 0 AS %5 FROM %6 WHERE 1 = 0")
                     .arg(s, name, number, level, line, u);
        index = QStringLiteral("CREATE INDEX temp.logingate_import_name ON %1(%2)").arg(s, name);
        analyse = QStringLiteral("ANALYZE %1").arg(s);
        drop = QStringLiteral("DROP TABLE %1").arg(s);

        countExisting = QStringLiteral("SELECT count(*) FROM %1 s WHERE %2").arg(s, inTable);
        firstExisting = QStringLiteral("SELECT s.%1, s.%2 FROM %3 s WHERE %4 ORDER BY s.%1").arg(line, name, s, inTable);
        countAdded = QStringLiteral("SELECT count(*) FROM %1 s WHERE NOT %2").arg(s, inTable);
        firstAdded = QStringLiteral("SELECT s.%1, s.%2 FROM %3 s WHERE NOT %4 ORDER BY s.%1").arg(line, name, s, inTable);
        countUpdated = QStringLiteral("SELECT count(*) FROM %1 s JOIN %2 u ON u.%3 = s.%3 WHERE %4").arg(s, u, name, differs);
        firstUpdated = QStringLiteral("SELECT s.%1, s.%2 FROM %3 s JOIN %4 u ON u.%2 = s.%2 WHERE %5 ORDER BY s.%1")
                           .arg(line, name, s, u, differs);
        countRemoved = QStringLiteral("SELECT count(*) FROM %1 WHERE NOT %2").arg(u, inFile);
        firstRemoved = QStringLiteral("SELECT %1 FROM %2 WHERE NOT %3 ORDER BY %1").arg(name, u, inFile);

        remove = QStringLiteral("DELETE FROM %1 WHERE NOT %2").arg(u, inFile);
        update = QStringLiteral("UPDATE %1 AS u SET %2 = s.%2, %3 = s.%3 FROM %4 s WHERE u.%5 = s.%5 AND %6")
                     .arg(u, number, level, s, name, differs);
        insert = QStringLiteral("INSERT INTO %1(%2, %3, %4) SELECT s.%2, s.%3, s.%4 FROM %5 s WHERE NOT %6")
                     .arg(u, name, number, level, s, inTable);
    }
    QString create, index, analyse, drop;
    // The first* statements name every record of their kind; first() bounds them.
    QString countExisting, firstExisting, countAdded, firstAdded, countUpdated, firstUpdated, countRemoved, firstRemoved;
    QString remove, update, insert;
};

} // namespace

struct UserImport::State
{
    State(Database::Connection &c, ImportMode mode, bool dryRun, size_t named)
        : db(c), mode(mode), dryRun(dryRun), named(named), staging(c.driver->temporaryTable(StagingTable)), sql(staging),
          values(4)
    {
    }

    const std::vector<detail::Driver::LoadValue> &valuesOf(const UserRecord &r);
    // One of the first* statements, bound to the records to name.
    QString first(const QString &sql) const
    {
        return named == SIZE_MAX ? sql : sql + QStringLiteral(" LIMIT %1").arg(named);
    }
    // The first few records that `sql` selects, as (line, name).
    std::vector<ImportOutcome::Line> lines(const QString &sql);
    void finishLoading();

    Database::Connection &db;
    ImportMode mode;
    bool dryRun;
    size_t named;           // how many of each kind to name
    QString staging;        // the SQL text that names the staging table
    Statements sql;
    // Where the import stands; the transaction is open in every stage but Closed.
    enum class Stage {
        Closed,    // not begun yet, or refused and rolled back, or committed
        Direct,    // the table had no rows: the records go straight in
        Staged,    // the records go into the staging table, to be compared with the table's
        Naming,    // a bad record in an Add of staged records: only the names already there are left to tell
    };
    Stage stage = Stage::Closed;
    bool open() const { return stage != Stage::Closed; }
    bool empty() const { return stage == Stage::Direct; }     // the records go straight into the table
    bool writing() const { return stage == Stage::Direct || stage == Stage::Staged; }   // no bad record yet
    std::unique_ptr<detail::Driver::Loader> loader;   // into the table, or into the staging table
    RowLines loaded;        // the lines of the rows through it
    qint64 records = 0;     // the records taken
    std::vector<detail::Driver::LoadValue> values;
    ImportOutcome outcome;
};

UserImport::UserImport(Database &db, ImportMode mode, bool dryRun, size_t named)
    : d(std::make_unique<State>(*db.m_connection, mode, dryRun, named))
{
    d->db.beginWrite();
    // Into an empty table, as on a first import, no name can be there yet, and none can go.
    bool empty = true;
    d->db.driver->query(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(quoteIdentifier(Database::UserTable)), {},
                        [&](detail::Row &&) {
                            empty = false;
                            return false;
                        });
    d->stage = empty ? State::Stage::Direct : State::Stage::Staged;
    if (empty) {
        if (!dryRun)
            d->loader = d->db.driver->load(quoteIdentifier(Database::UserTable), columns());
        return;
    }
    d->db.exec(d->sql.create);
    d->loader = d->db.driver->load(d->staging, columns() << LineColumn);
}

UserImport::~UserImport()
{
    d->loader.reset();   // first: the connection takes no other statement while it loads
    if (d->open())
        d->db.rollbackQuietly();
}

const std::vector<detail::Driver::LoadValue> &UserImport::State::valuesOf(const UserRecord &r)
{
    values.resize(empty() ? 3 : 4);
    values[0] = QByteArrayView(r.name);
    values[1] = QByteArrayView(r.number);
    values[2] = qint64(r.level);
    if (!empty())
        values[3] = qint64(r.line);
    return values;
}

void UserImport::add(UserRecord record)
{
    d->db.requireUninterrupted();
    if (d->empty() && d->dryRun && d->outcome.firstAdded.size() < d->named)
        d->outcome.firstAdded.push_back({record.line, record.name});
    ++d->records;
    if (!d->loader)
        return;
    d->loaded.add(record.line);
    atLines(d->loaded, [&] { d->loader->add(d->valuesOf(record)); });
}

void UserImport::stopWriting()
{
    using Stage = State::Stage;
    if (d->stage == Stage::Closed || d->stage == Stage::Naming)
        return;
    // Only names already in the table are left to tell, which only an Add refuses for.
    if (d->stage == Stage::Staged && d->mode == ImportMode::Add) {
        d->stage = Stage::Naming;
        return;
    }
    d->loader.reset();
    d->db.rollbackQuietly();
    d->stage = Stage::Closed;
}

void UserImport::State::finishLoading()
{
    if (!loader)
        return;
    const std::unique_ptr<detail::Driver::Loader> l = std::move(loader);
    atLines(loaded, [&] { l->finish(); });
}

std::vector<ImportOutcome::Line> UserImport::State::lines(const QString &sql)
{
    std::vector<ImportOutcome::Line> found;
    db.driver->query(first(sql), {}, [&](detail::Row &&row) {
        found.push_back({row.at(0).toInt32(), row.at(1).toText().toUtf8()});
        return true;
    });
    return found;
}

ImportOutcome UserImport::apply()
{
    ImportOutcome &o = d->outcome;
    if (!d->open())
        return o;
    d->finishLoading();
    d->db.requireUninterrupted();
    if (d->empty()) {
        o.added = d->records;
        return o;
    }
    const Statements &sql = d->sql;
    d->db.exec(d->db.sqlite() ? sql.index : sql.analyse);
    if (d->mode == ImportMode::Add) {
        o.existing = d->db.count(sql.countExisting);
        if (o.existing > 0) {
            o.firstExisting = d->lines(sql.firstExisting);
            return o;
        }
    }
    if (!d->writing())
        return o;
    if (d->dryRun) {
        o.added = d->db.count(sql.countAdded);
        o.firstAdded = d->lines(sql.firstAdded);
        if (d->mode != ImportMode::Add) {
            o.updated = d->db.count(sql.countUpdated);
            o.firstUpdated = d->lines(sql.firstUpdated);
        }
        if (d->mode == ImportMode::Sync) {
            o.removed = d->db.count(sql.countRemoved);
            d->db.driver->query(d->first(sql.firstRemoved), {}, [&](detail::Row &&row) {
                o.firstRemoved.push_back(std::move(row.at(0)));
                return true;
            });
        }
    } else {
        if (d->mode == ImportMode::Sync)
            o.removed = d->db.change(sql.remove);
        d->db.requireUninterrupted();
        if (d->mode != ImportMode::Add)
            o.updated = d->db.change(sql.update);
        d->db.requireUninterrupted();
        o.added = d->db.change(sql.insert);
        // A server keeps a temporary table with its session, which a pooler hands on to the
        // next client; SQLite drops it with the connection.
        if (!d->db.sqlite())
            d->db.exec(sql.drop);
    }
    o.unchanged = d->records - o.added - o.updated;
    return o;
}

void UserImport::commit()
{
    d->db.commitWrite();
    d->stage = State::Stage::Closed;
}

} // namespace engine
