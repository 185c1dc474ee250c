#include "engine/database.h"

#include "engine/error.h"

namespace engine {

using detail::quoteIdentifier;

const QString Database::UserTable = QStringLiteral("user_info");
const QString Database::NameColumn = QStringLiteral("姓名");
const QString Database::NumberColumn = QStringLiteral("学生证号");
const QString Database::LevelColumn = QStringLiteral("等级");

namespace {
const QString ImportTable = QStringLiteral("logingate_import");
}

Database::Database(const AliasSettings &settings, Access access)
    : m_driver(detail::connect(settings, access))
{
}

Database::~Database() = default;

QString Database::description() const
{
    return m_driver->description();
}

std::optional<bool> Database::encrypted() const
{
    return m_driver->encrypted();
}

std::optional<std::vector<ColumnInfo>> Database::columns(const QString &table)
{
    return detail::readColumns(*m_driver, table);
}

qint64 Database::rowCount(const QString &table)
{
    qint64 count = 0;
    m_driver->query(QStringLiteral("SELECT count(*) FROM %1").arg(quoteIdentifier(table)), {},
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
    m_driver->query(QStringLiteral("SELECT %1 FROM %2").arg(quoted.join(QStringLiteral(", ")),
                                                            quoteIdentifier(table)),
                    {}, [&](detail::Row &&row) {
                        visit(row);
                        return true;
                    });
}

bool Database::createUserTable()
{
    if (columns(UserTable))
        return false;
    exec(QStringLiteral("CREATE TABLE %1(%2 text, %3 text, %4 integer, PRIMARY KEY(%2))")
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
}

UserImport::UserImport(Database &db, bool replace)
    : m_db(db), m_replace(replace), m_values(3)
{
    m_db.exec(QStringLiteral("BEGIN"));
    m_open = true;
    // Into an empty table, as on a first import, no name can be there yet.
    bool empty = true;
    m_db.m_driver->query(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(quoteIdentifier(Database::UserTable)),
                         {}, [&](detail::Row &&) {
                             empty = false;
                             return false;
                         });
    if (empty)
        m_loader = m_db.m_driver->load(Database::UserTable, columns());
    else
        m_chunk.reserve(ImportChunk);
}

UserImport::~UserImport()
{
    m_loader.reset();   // first: the connection takes no other statement while it loads
    if (m_open) {
        try {
            m_db.exec(QStringLiteral("ROLLBACK"));
        } catch (const Error &) {
            // The connection is gone; nothing was committed.
        }
    }
}

const std::vector<detail::Driver::LoadValue> &UserImport::valuesOf(const UserRecord &r)
{
    m_values[0] = QByteArrayView(r.name);
    m_values[1] = QByteArrayView(r.number);
    m_values[2] = qint64(r.level);
    return m_values;
}

void UserImport::add(UserRecord record)
{
    if (m_loader) {
        if (m_writing) {
            m_loader->add(valuesOf(record));
            ++m_outcome.inserted;
        }
        return;
    }
    m_chunk.push_back(std::move(record));
    if (m_chunk.size() >= ImportChunk)
        flush();
}

void UserImport::load(const QString &table, const std::vector<const UserRecord *> &records)
{
    const std::unique_ptr<detail::Driver::Loader> loader = m_db.m_driver->load(table, columns());
    for (const UserRecord *r : records)
        loader->add(valuesOf(*r));
    loader->finish();
}

void UserImport::flush()
{
    if (m_chunk.empty())
        return;
    std::vector<QByteArrayView> names;
    names.reserve(m_chunk.size());
    for (const UserRecord &r : m_chunk)
        names.emplace_back(r.name);
    const std::vector<bool> present = m_db.m_driver->valuesPresent(Database::UserTable, Database::NameColumn, names);
    std::vector<const UserRecord *> fresh, existing;
    fresh.reserve(m_chunk.size());
    for (size_t i = 0; i < m_chunk.size(); ++i)
        (present[i] ? existing : fresh).push_back(&m_chunk[i]);
    if (!m_replace && !existing.empty())
        m_writing = false;

    if (m_writing) {
        load(Database::UserTable, fresh);
        m_outcome.inserted += fresh.size();
        if (!existing.empty()) {
            // The records to update go through a staging table of the same column types.
            const QString users = quoteIdentifier(Database::UserTable);
            const QString staged = quoteIdentifier(ImportTable);
            const QString name = quoteIdentifier(Database::NameColumn);
            const QString number = quoteIdentifier(Database::NumberColumn);
            const QString level = quoteIdentifier(Database::LevelColumn);
            m_db.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 AS SELECT %2, %3, %4 FROM %5 WHERE 1 = 0")
                          .arg(staged, name, number, level, users));
            load(ImportTable, existing);
            m_db.exec(QStringLiteral("UPDATE %1 SET %3 = s.%3, %4 = s.%4 FROM %5 s WHERE %1.%2 = s.%2")
                          .arg(users, name, number, level, staged));
            m_db.exec(QStringLiteral("DROP TABLE %1").arg(staged));
            m_outcome.updated += existing.size();
        }
    }
    for (const UserRecord *r : existing)
        m_outcome.existing.push_back(*r);
    m_chunk.clear();
}

ImportOutcome UserImport::finish(bool commit)
{
    if (m_loader) {
        const std::unique_ptr<detail::Driver::Loader> loader = std::move(m_loader);
        loader->finish();
    }
    flush();
    if (commit && m_writing) {
        m_db.exec(QStringLiteral("COMMIT"));
        m_outcome.committed = true;
    } else {
        m_db.exec(QStringLiteral("ROLLBACK"));
    }
    m_open = false;
    return std::move(m_outcome);
}

void Database::exec(const QString &sql)
{
    m_driver->query(sql, {}, {});
}

} // namespace engine
