#pragma once

// A connection to the database of an alias for the administration tool: the same settings and
// drivers as TTable, with the few statements that set up, fill and inspect the user table.

#include "engine/settings.h"
#include "engine/types.h"
#include "engine/value.h"

#include <QStringList>
#include <atomic>
#include <cstdint>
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

// What an import does with the records of a file.
enum class ImportMode {
    Add,       // adds them; a name already in the table refuses the whole import
    Replace,   // adds the new names and updates the records of those already there
    Sync,      // as Replace, and removes the names that are not among the records
};

// What an import did, or on a dry run would do. A record is compared as the login gate reads
// it: a NULL student number as empty text, a NULL level as 0.
struct ImportOutcome
{
    // A record of the file, by its line and name; never by its student number.
    struct Line
    {
        int line = 0;
        QByteArray name;
    };
    // How many of each kind are named.
    static constexpr size_t Named = 5;

    qint64 added = 0;
    qint64 updated = 0;
    qint64 unchanged = 0;
    qint64 removed = 0;
    // Add: the records whose name is already in the table, which refuse the import.
    qint64 existing = 0;
    // The first few of each kind: the file's records by line, the table's by name.
    std::vector<Line> firstExisting, firstAdded, firstUpdated;
    std::vector<Value> firstRemoved;
};

class Database;

// Loads records into the user table in one transaction. Into an empty table they stream in as
// they come; into one with rows, they are staged in a temporary table and then added, updated
// or removed by one statement each. A file of any length takes little memory. No reader is
// kept waiting by it until its commit: a server's readers see the old rows until then, and
// SQLite holds its changes in memory rather than in the database file, so that its exclusive
// lock lasts only as long as the commit writes. Raises engine::Error; destroyed uncommitted,
// it rolls back.
class UserImport
{
public:
    // With `dryRun`, nothing is written: apply() only works out what would change. `named` is
    // how many records of each kind the outcome names (ImportOutcome::Named, or SIZE_MAX for all).
    UserImport(Database &db, ImportMode mode, bool dryRun = false, size_t named = ImportOutcome::Named);
    ~UserImport();
    UserImport(const UserImport &) = delete;
    UserImport &operator=(const UserImport &) = delete;

    void add(UserRecord record);
    // The file has a bad record: the import will not be committed. Keeps only what is needed
    // to name the names already in the table.
    void stopWriting();
    // Works out what the records change and, unless this is a dry run or the import is
    // refused (stopWriting(), or names already there in Add mode), makes the changes in the
    // transaction. Names the first few records of each kind on a dry run or a refusal.
    ImportOutcome apply();
    // Commits what apply() made. Raises Error::Cause::CommitUnknown when a server took the
    // COMMIT and did not confirm it.
    void commit();

private:
    struct State;
    std::unique_ptr<State> d;
};

// What remove did, or on a dry run would do.
struct RemoveOutcome
{
    std::vector<QByteArray> missing;   // the names that are not in the table: nothing was removed
    qint64 removed = 0;
};

class Database
{
public:
    // Connects; each later wait for a server's answer takes at most `waitSeconds` (connecting, the
    // alias's connect_timeout). `stop`, when given, is a flag that a signal handler may set while
    // this connects: the connecting then ends at once. Raises engine::Error.
    Database(const AliasSettings &settings, Access access, int waitSeconds = DefaultWaitSeconds,
             const std::atomic<bool> *stop = nullptr);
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
    // libpq's service files that the engine reads, in order: the user's ~/.pg_service.conf, then
    // the system's pg_service.conf (PGSERVICEFILE and PGSYSCONFDIR are not read); for settings
    // read from the system file alone (AliasSettings::guarded), the system's only.
    static QStringList serviceFiles(bool guarded = false);
    // The settings with what their service, if they name one, gives where they leave a key out,
    // as the connection reads them. Raises engine::Error for a service that cannot be read, or
    // that no file defines.
    static AliasSettings withService(const AliasSettings &settings);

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
    // Reads a row of the table, as a lookup reads one: it waits, within the bounds, for a lock
    // that another session holds on the table. Raises engine::Error.
    void readRow(const QString &table);
    // Hands the named columns of every row of the table to `visit`, in the order of the first
    // column when `ordered` is set.
    void scan(const QString &table, const QStringList &columns,
              const std::function<void(const std::vector<Value> &)> &visit, bool ordered = false);

    // Those of the named table privileges (SELECT, INSERT, UPDATE, DELETE) that the
    // connection's role lacks; none on a database without privileges of its own (SQLite).
    QStringList missingPrivileges(const QString &table, const QStringList &privileges);
    // The role the connection acts as; empty where there is none (SQLite).
    QString role();

    // What the connection's role may do beyond reading the table: the table privileges other
    // than SELECT that it holds, whether it owns the table (or is a member of its owner), and
    // whether it may create temporary tables in the database, through PUBLIC or otherwise.
    // Nothing on a database without privileges of its own (SQLite).
    struct RoleReach
    {
        QStringList privileges;      // of INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER
        bool owner = false;
        bool temporary = false;      // has_database_privilege(current_database(), 'TEMP')
        bool publicTemporary = false;   // PUBLIC holds TEMPORARY on the database
        QString database;
    };
    std::optional<RoleReach> roleReach(const QString &table);

    // Where a new table goes on a server, and who may put it there; nothing for SQLite.
    struct TableCreation
    {
        QString schema;          // the first schema of the role's search path that exists; empty if none
        QString schemaOwner;     // its owner
        QString databaseOwner;   // the owner of the database
        bool allowed = false;    // whether the connection's role may create tables in it
    };
    std::optional<TableCreation> tableCreation();

    // Removes the user records of these names (UTF-8 text, as the lookup matches them) in one
    // transaction: all of them, or none when any is not in the table. With `dryRun`, removes
    // nothing either way. Raises engine::Error.
    RemoveOutcome removeUsers(const std::vector<QByteArray> &names, bool dryRun);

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
