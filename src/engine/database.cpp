#include "engine/database.h"

#include "engine/driver.h"
#include "engine/error.h"

#include <atomic>
#include <map>

namespace engine {

using detail::quoteIdentifier;

struct Database::Connection
{
    Connection(std::unique_ptr<detail::Driver> d, QString name) : driver(std::move(d)), driverName(std::move(name)) {}

    std::unique_ptr<detail::Driver> driver;
    QString driverName;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> committing{false};

    void exec(const QString &sql) { driver->query(sql, {}, {}); }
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
    void requireUninterrupted() const
    {
        if (interrupted)
            throw Error(QStringLiteral("interrupted"));
    }
};

const QString Database::UserTable = QStringLiteral("user_info");
const QString Database::NameColumn = QStringLiteral("姓名");
const QString Database::NumberColumn = QStringLiteral("学生证号");
const QString Database::LevelColumn = QStringLiteral("等级");

namespace {
const QString ImportTable = QStringLiteral("logingate_import");
}

Database::Database(const AliasSettings &settings, Access access, int waitSeconds)
    : m_connection(std::make_unique<Connection>(
          detail::connect(settings, access, detail::Bounds::perWait(settings, waitSeconds)), settings.driver))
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
    return settings.driver == u"postgresql" ? detail::otherSpellingsPostgresql(settings) : QStringList();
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

void Database::scan(const QString &table, const QStringList &columns,
                    const std::function<void(const std::vector<Value> &)> &visit)
{
    QStringList quoted;
    for (const QString &c : columns)
        quoted << quoteIdentifier(c);
    m_connection->driver->query(QStringLiteral("SELECT %1 FROM %2").arg(quoted.join(QStringLiteral(", ")),
                                                            quoteIdentifier(table)),
                    {}, [&](detail::Row &&row) {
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
    if (settings.driver != u"sqlite")
        return {};
    return detail::inspectSqliteFiles(settings.databasePath());
}

bool Database::leaveWriteAheadLog()
{
    if (m_connection->driverName != u"sqlite"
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
    if (m_connection->driverName != u"postgresql" || privileges.isEmpty())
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
    if (m_connection->driverName != u"postgresql")
        return {};
    return m_connection->value(QStringLiteral("SELECT current_user::text"));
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
// Records per round into a table that has rows: the presence check and the copy of one chunk
// each take one statement.
constexpr size_t ImportChunk = 16384;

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
}

struct UserImport::State
{
    State(Database::Connection &c, bool replace) : db(c), replace(replace), values(3) {}

    void flush();
    // Loads the records through a loader of its own.
    void load(const QString &table, const std::vector<const UserRecord *> &records);
    const std::vector<detail::Driver::LoadValue> &valuesOf(const UserRecord &r);

    Database::Connection &db;
    bool replace;
    bool writing = true;
    bool open = false;      // the transaction is open
    // Into an empty table, every record goes in as it comes, through one loader.
    std::unique_ptr<detail::Driver::Loader> loader;
    RowLines streamed;   // the lines of the rows through it
    std::vector<UserRecord> chunk;
    std::vector<detail::Driver::LoadValue> values;
    ImportOutcome outcome;
};

UserImport::UserImport(Database &db, bool replace)
    : d(std::make_unique<State>(*db.m_connection, replace))
{
    d->db.exec(QStringLiteral("BEGIN"));
    d->open = true;
    // Into an empty table, as on a first import, no name can be there yet.
    bool empty = true;
    d->db.driver->query(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(quoteIdentifier(Database::UserTable)),
                        {}, [&](detail::Row &&) {
                            empty = false;
                            return false;
                        });
    if (empty)
        d->loader = d->db.driver->load(Database::UserTable, columns());
    else
        d->chunk.reserve(ImportChunk);
}

UserImport::~UserImport()
{
    d->loader.reset();   // first: the connection takes no other statement while it loads
    if (d->open) {
        try {
            d->db.exec(QStringLiteral("ROLLBACK"));
        } catch (const Error &) {
            // The connection is gone; nothing was committed.
        }
    }
}

const std::vector<detail::Driver::LoadValue> &UserImport::State::valuesOf(const UserRecord &r)
{
    values[0] = QByteArrayView(r.name);
    values[1] = QByteArrayView(r.number);
    values[2] = qint64(r.level);
    return values;
}

void UserImport::add(UserRecord record)
{
    d->db.requireUninterrupted();
    if (d->loader) {
        if (d->writing) {
            d->streamed.add(record.line);
            atLines(d->streamed, [&] { d->loader->add(d->valuesOf(record)); });
            ++d->outcome.inserted;
        }
        return;
    }
    d->chunk.push_back(std::move(record));
    if (d->chunk.size() >= ImportChunk)
        d->flush();
}

void UserImport::State::load(const QString &table, const std::vector<const UserRecord *> &records)
{
    RowLines lines;
    const std::unique_ptr<detail::Driver::Loader> loader = db.driver->load(table, columns());
    atLines(lines, [&] {
        for (const UserRecord *r : records) {
            lines.add(r->line);
            loader->add(valuesOf(*r));
        }
        loader->finish();
    });
}

void UserImport::State::flush()
{
    if (chunk.empty())
        return;
    std::vector<QByteArrayView> names;
    names.reserve(chunk.size());
    for (const UserRecord &r : chunk)
        names.emplace_back(r.name);
    const std::vector<bool> present = db.driver->valuesPresent(Database::UserTable, Database::NameColumn, names);
    std::vector<const UserRecord *> fresh, existing;
    fresh.reserve(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i)
        (present[i] ? existing : fresh).push_back(&chunk[i]);
    if (!replace && !existing.empty())
        writing = false;

    if (writing) {
        load(Database::UserTable, fresh);
        outcome.inserted += fresh.size();
        if (!existing.empty()) {
            // The records to update go through a staging table of the same column types.
            const QString users = quoteIdentifier(Database::UserTable);
            const QString staged = quoteIdentifier(ImportTable);
            const QString name = quoteIdentifier(Database::NameColumn);
            const QString number = quoteIdentifier(Database::NumberColumn);
            const QString level = quoteIdentifier(Database::LevelColumn);
            db.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 AS SELECT %2, %3, %4 FROM %5 WHERE 1 = 0")
                    .arg(staged, name, number, level, users));
            load(ImportTable, existing);
            db.exec(QStringLiteral("UPDATE %1 SET %3 = s.%3, %4 = s.%4 FROM %5 s WHERE %1.%2 = s.%2")
                    .arg(users, name, number, level, staged));
            db.exec(QStringLiteral("DROP TABLE %1").arg(staged));
            outcome.updated += existing.size();
        }
    }
    for (const UserRecord *r : existing)
        outcome.existing.push_back(*r);
    chunk.clear();
}

void UserImport::stopWriting()
{
    d->writing = false;
}

ImportOutcome UserImport::finish(bool commit)
{
    if (d->loader) {
        const std::unique_ptr<detail::Driver::Loader> loader = std::move(d->loader);
        atLines(d->streamed, [&] { loader->finish(); });
    }
    d->flush();
    bool commitNow = commit && d->writing;
    if (commitNow) {
        // An interrupt that comes once the commit has begun leaves it to finish: the import then
        // ends as the database says, committed or not at all.
        d->db.committing = true;
        commitNow = !d->db.interrupted;
    }
    if (commitNow) {
        d->open = false;
        // Sent and not confirmed (CommitUnknown), the server may have written it all.
        d->db.driver->commit();
        d->outcome.committed = true;
    } else {
        d->db.exec(QStringLiteral("ROLLBACK"));
    }
    d->open = false;
    return std::move(d->outcome);
}

} // namespace engine
