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

ImportOutcome Database::importUsers(const std::vector<UserRecord> &records, bool replace,
                                    bool commit, const std::function<void(size_t)> &progress)
{
    const QString users = quoteIdentifier(UserTable);
    const QString staged = quoteIdentifier(ImportTable);
    const QString name = quoteIdentifier(NameColumn);
    const QString number = quoteIdentifier(NumberColumn);
    const QString level = quoteIdentifier(LevelColumn);

    ImportOutcome outcome;
    exec(QStringLiteral("BEGIN"));
    try {
        exec(QStringLiteral("CREATE TEMPORARY TABLE %1(line integer, %2 text, %3 text, %4 integer)")
                 .arg(staged, name, number, level));
        std::vector<Params> rows;
        rows.reserve(records.size());
        for (const UserRecord &r : records)
            rows.push_back({QString::number(r.line), r.name, r.number, QString::number(r.level)});
        m_driver->copyRows(ImportTable, rows, progress);
        rows.clear();

        std::vector<int> existingLines;
        m_driver->query(QStringLiteral("SELECT i.line FROM %1 i JOIN %2 u ON u.%3 = i.%3 ORDER BY i.line")
                            .arg(staged, users, name),
                        {}, [&](detail::Row &&row) {
                            existingLines.push_back(row.at(0).toInt32());
                            return true;
                        });
        // Records are in file order, so their lines ascend.
        auto it = records.begin();
        for (int line : existingLines) {
            it = std::lower_bound(it, records.end(), line,
                                  [](const UserRecord &r, int l) { return r.line < l; });
            if (it != records.end() && it->line == line)
                outcome.existing.push_back(&*it);
        }

        if (replace && !outcome.existing.empty()) {
            exec(QStringLiteral("UPDATE %1 SET %3 = i.%3, %4 = i.%4 FROM %5 i WHERE %1.%2 = i.%2")
                     .arg(users, name, number, level, staged));
            outcome.updated = outcome.existing.size();
        }
        exec(QStringLiteral("INSERT INTO %1(%2, %3, %4) SELECT %2, %3, %4 FROM %5 i"
                            " WHERE NOT EXISTS (SELECT 1 FROM %1 u WHERE u.%2 = i.%2) ORDER BY line")
                 .arg(users, name, number, level, staged));
        outcome.inserted = records.size() - outcome.existing.size();
        exec(QStringLiteral("DROP TABLE %1").arg(staged));

        if (commit && (replace || outcome.existing.empty())) {
            exec(QStringLiteral("COMMIT"));
            outcome.committed = true;
        } else {
            exec(QStringLiteral("ROLLBACK"));
        }
    } catch (...) {
        try {
            exec(QStringLiteral("ROLLBACK"));
        } catch (const Error &) {
            // The connection is gone or the transaction already ended; nothing was committed.
        }
        throw;
    }
    return outcome;
}

void Database::exec(const QString &sql)
{
    m_driver->query(sql, {}, {});
}

} // namespace engine
