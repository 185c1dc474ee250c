#pragma once

// A connection to the database of an alias for the administration tool: the same settings and
// drivers as TTable, with the few statements that set up, fill and inspect the user table.

#include "engine/driver.h"
#include "engine/settings.h"
#include "engine/value.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

// One record to import, its texts in UTF-8, with the line of the file it came from.
struct UserRecord
{
    int line = 0;
    QByteArray name;
    QByteArray number;
    qint32 level = 0;
};

struct ImportOutcome
{
    std::vector<UserRecord> existing;   // records whose name is already in the table
    size_t inserted = 0;
    size_t updated = 0;
    bool committed = false;
};

class Database;

// Loads records into the user table in one transaction, as they come into an empty table, a
// chunk at a time into one that has rows, so that a file of any length takes little memory. A
// record whose name is already in the table is updated when `replace` is set; otherwise it is
// reported and nothing is committed. Raises engine::Error; destroyed unfinished, it rolls back.
class UserImport
{
public:
    UserImport(Database &db, bool replace);
    ~UserImport();
    UserImport(const UserImport &) = delete;
    UserImport &operator=(const UserImport &) = delete;

    void add(UserRecord record);
    // Keeps checking the records that follow, but writes none of them: the import will not be
    // committed.
    void stopWriting() { m_writing = false; }
    // Commits when `commit` is set and nothing kept the import from it; rolls back otherwise.
    ImportOutcome finish(bool commit);

private:
    void flush();
    // Loads the records through a loader of its own.
    void load(const QString &table, const std::vector<const UserRecord *> &records);
    const std::vector<detail::Driver::LoadValue> &valuesOf(const UserRecord &r);

    Database &m_db;
    bool m_replace;
    bool m_writing = true;
    bool m_open = false;      // the transaction is open
    // Into an empty table, every record goes in as it comes, through one loader.
    std::unique_ptr<detail::Driver::Loader> m_loader;
    std::vector<UserRecord> m_chunk;
    std::vector<detail::Driver::LoadValue> m_values;
    ImportOutcome m_outcome;
};

class Database
{
public:
    // Connects; raises engine::Error.
    Database(const AliasSettings &settings, Access access);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    QString description() const;
    std::optional<bool> encrypted() const;

    // The table's columns from the catalogue; nullopt when there is no such table.
    std::optional<std::vector<ColumnInfo>> columns(const QString &table);
    qint64 rowCount(const QString &table);
    // Hands the named columns of every row of the table to `visit`.
    void scan(const QString &table, const QStringList &columns,
              const std::function<void(const std::vector<Value> &)> &visit);

    // Creates the user table ("姓名" text, "学生证号" text, "等级" integer, primary key "姓名");
    // returns false, changing nothing, when a table of that name exists.
    bool createUserTable();

    static const QString UserTable;
    static const QString NameColumn;
    static const QString NumberColumn;
    static const QString LevelColumn;

private:
    friend class UserImport;
    void exec(const QString &sql);

    std::unique_ptr<detail::Driver> m_driver;
};

} // namespace engine
