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
    const QStringList columns = {NameColumn, NumberColumn, LevelColumn};
    const auto row = [](const UserRecord &r) {
        return Params{r.name, r.number, QString::number(r.level)};
    };

    ImportOutcome outcome;
    exec(QStringLiteral("BEGIN"));
    try {
        // Into an empty table, as on a first import, no name can be there yet.
        bool empty = true;
        m_driver->query(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(users), {}, [&](detail::Row &&) {
            empty = false;
            return false;
        });
        std::vector<bool> present(records.size(), false);
        if (!empty) {
            std::vector<QString> names;
            names.reserve(records.size());
            for (const UserRecord &r : records)
                names.push_back(r.name);
            present = m_driver->valuesPresent(UserTable, NameColumn, names);
        }

        std::vector<Params> fresh, existing;
        fresh.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            if (present[i]) {
                outcome.existing.push_back(&records[i]);
                existing.push_back(row(records[i]));
            } else {
                fresh.push_back(row(records[i]));
            }
        }
        const bool writes = replace || outcome.existing.empty();
        if (writes) {
            m_driver->copyRows(UserTable, columns, fresh, progress);
            outcome.inserted = fresh.size();
            if (!existing.empty()) {
                // The records to update go through a staging table of the same column types.
                exec(QStringLiteral("CREATE TEMPORARY TABLE %1 AS SELECT %2, %3, %4 FROM %5 WHERE 1 = 0")
                         .arg(staged, name, number, level, users));
                m_driver->copyRows(ImportTable, columns, existing, {});
                exec(QStringLiteral("UPDATE %1 SET %3 = s.%3, %4 = s.%4 FROM %5 s WHERE %1.%2 = s.%2")
                         .arg(users, name, number, level, staged));
                exec(QStringLiteral("DROP TABLE %1").arg(staged));
                outcome.updated = existing.size();
            }
        }
        if (commit && writes) {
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
