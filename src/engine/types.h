#pragma once

#include <QString>

namespace engine {

// How a connection may use its database. Create also makes a missing SQLite file and its folder.
enum class Access { ReadOnly, ReadWrite, Create };

// A column as the database's catalogue describes it.
struct ColumnInfo
{
    QString name;
    QString type;        // the declared type, as the database spells it
    int keyPosition = 0; // 1-based position in the primary key; 0 when not part of it
};

} // namespace engine
