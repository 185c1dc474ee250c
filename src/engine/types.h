#pragma once

#include <QString>

namespace engine {

// How a connection may use its database. Create also makes a missing SQLite file and its folder.
enum class Access { ReadOnly, ReadWrite, Create };

// How long the administration tool waits for each answer of a database server, unless it is
// told otherwise.
inline constexpr int DefaultWaitSeconds = 600;

// The connection slots of a server: how many it has, how many of them only superusers may take,
// and how many are taken.
struct ConnectionSlots
{
    int max = 0;
    int reserved = 0;
    int used = 0;
};

// A column as the database's catalogue describes it.
struct ColumnInfo
{
    QString name;
    QString type;        // the declared type, as the database spells it
    int keyPosition = 0; // 1-based position in the primary key; 0 when not part of it
};

// What the files of a SQLite database say of it, for the admin tool.
struct SqliteFiles
{
    bool writeAheadLog = false;   // the database is in write-ahead-log mode
    // A file that a write cut short left beside the database, which no connection holds: a
    // rollback journal still to be played back, or a write-ahead log. Empty when there is none.
    QString unfinished;
};

} // namespace engine
