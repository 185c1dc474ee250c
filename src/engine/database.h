#pragma once

// A connection to the database of an alias for the administration tool: the same settings and
// drivers as TTable, with the few statements that set up, fill and inspect the user table.

#include "engine/settings.h"
#include "engine/types.h"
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
    void stopWriting();
    // Commits when `commit` is set and nothing kept the import from it; rolls back otherwise.
    ImportOutcome finish(bool commit);

private:
    struct State;
    std::unique_ptr<State> d;
};

class Database
{
public:
    // Connects; each later wait for a server's answer takes at most `waitSeconds` (connecting, the
    // alias's connect_timeout). Raises engine::Error.
    Database(const AliasSettings &settings, Access access, int waitSeconds = DefaultWaitSeconds);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    QString description() const;
    std::optional<bool> encrypted() const;
    // Whether the server is a standby (reads only), for a server that can be one.
    std::optional<bool> standby();
    // The server's connection slots, for a server that has them.
    std::optional<ConnectionSlots> connectionSlots();
    // The databases of the alias's server named as its dbname in another case: what a
    // database that does not exist may have been meant to be. Raises engine::Error.
    static QStringList otherSpellings(const AliasSettings &settings);

    // Ends what the connection waits for or runs now; that, and every later statement of an
    // import on it, fails with engine::Error, and the import is not committed. An import whose
    // commit has begun is left to finish. Only sets flags, which the connection's waits look at
    // (a server's statement is then cancelled from the thread that waits for it, within its
    // bound): safe to call from a signal handler or another thread.
    void interrupt() noexcept;

    // What the files of a SQLite database say of it, looked at without SQLite; nothing for other
    // databases. Call it while this process has no connection to the database open: closing a
    // file drops the locks that the process holds on it.
    static SqliteFiles sqliteFiles(const AliasSettings &settings);

    // Moves a SQLite database out of write-ahead-log mode into a rollback journal, with which
    // readers need no files of their own, folding the log into the file; returns whether it
    // did. Leaves the database as it is when another connection has it open, or on other
    // databases.
    bool leaveWriteAheadLog();

    // The table's columns from the catalogue; nullopt when there is no such table.
    std::optional<std::vector<ColumnInfo>> columns(const QString &table);
    qint64 rowCount(const QString &table);
    // Hands the named columns of every row of the table to `visit`.
    void scan(const QString &table, const QStringList &columns,
              const std::function<void(const std::vector<Value> &)> &visit);

    // Those of the named table privileges (SELECT, INSERT, UPDATE) that the connection's role
    // lacks; none on a database without privileges of its own (SQLite).
    QStringList missingPrivileges(const QString &table, const QStringList &privileges);
    // The role the connection acts as; empty where there is none (SQLite).
    QString role();

    // Creates the user table ("姓名" text, "学生证号" text, "等级" integer, primary key "姓名");
    // returns false, changing nothing, when a table of that name exists.
    bool createUserTable();

    static const QString UserTable;
    static const QString NameColumn;
    static const QString NumberColumn;
    static const QString LevelColumn;

private:
    friend class UserImport;
    struct Connection;   // the driver's connection
    std::unique_ptr<Connection> m_connection;
};

} // namespace engine
