#pragma once

#include "engine/types.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

class TTable;
class Value;

// One column of a TTable. Reads the column of the table's current record; in key-entry state,
// assigning to the first column of the default index sets the key to go to.
class TField
{
public:
    QString FieldName() const { return m_name; }

    // The current record's value as text: null reads as empty text, an integer as its digits.
    // Raises engine::Error when there is no current record or the value is binary.
    QString AsString() const;

    // The current record's value as a 32-bit integer: null reads as 0, text only when it is a
    // plain decimal integer. Raises engine::Error for anything else or without a current record.
    qint32 AsInteger() const;

    // Sets the key buffer. Raises engine::Error unless the table is in key-entry state and this
    // is the first column of its default index.
    void setAsString(const QString &value);

private:
    friend class TTable;
    TField(TTable &table, int index, QString name)
        : m_table(table), m_index(index), m_name(std::move(name))
    {
    }
    const Value &current() const;

    TTable &m_table;
    int m_index;   // -1 until the catalogue shows the column
    QString m_name;
};

// A read-only table of a database reached through an alias of the engine settings, positioned
// on at most one record at a time by key lookups on its default index (its primary key).
// Every operation raises engine::Error on failure; the destructor closes the table.
class TTable
{
public:
    TTable();
    ~TTable();
    TTable(const TTable &) = delete;
    TTable &operator=(const TTable &) = delete;

    QString DatabaseName() const { return m_databaseName; }
    void setDatabaseName(const QString &alias);
    QString TableName() const { return m_tableName; }
    void setTableName(const QString &name);

    // Resolves the alias and connects read-only. Does nothing when the table is already open.
    // The table's columns and primary key are read from the database's catalogue with the
    // first key lookup, in the same request (one round trip on a server); until then the table
    // takes the fields it is asked for on trust, and GotoKey() raises for a table, a key or a
    // field that the catalogue does not show.
    void Open();
    // Disconnects; safe to call at any time and more than once.
    void Close() noexcept;
    bool Active() const { return m_connection != nullptr; }

    // Enters key-entry state with an empty key buffer. Raises when the table is known to have no
    // primary key.
    void SetKey();
    // Leaves key-entry state and positions the table on the first record, in key order, whose
    // key column reads exactly as the key buffer, code unit for code unit. Returns false, and
    // leaves the position as it was, when there is none.
    bool GotoKey();

    // The column of that name (exactly as the catalogue spells it). Raises when there is none;
    // before the catalogue has been read, a field of that name that GotoKey() checks.
    TField &FieldByName(const QString &name);

private:
    friend class TField;
    void requireOpen() const;
    void requireClosed() const;
    // Takes the catalogue's columns; raises for a table that is not there.
    void describe(const std::optional<std::vector<ColumnInfo>> &columns);
    // The catalogue's verdict on a key assigned before it was read.
    void checkKeyField(const TField &field) const;
    // Positions the table on the first of `rows` whose key reads exactly as `key`.
    bool position(std::vector<std::vector<Value>> &rows, const QString &key);

    QString m_databaseName;
    QString m_tableName;
    struct Connection;   // the driver's connection while the table is open
    std::unique_ptr<Connection> m_connection;
    bool m_described = false;                        // the catalogue has been read
    std::vector<std::unique_ptr<TField>> m_fields;   // in column order; before that, as asked for
    std::vector<std::unique_ptr<TField>> m_unknown;  // asked for, and not in the catalogue
    std::vector<int> m_keyColumns;                   // indexes into m_fields, in key order
    // The key-entry state, between SetKey() and GotoKey(): none outside it; in it, the value
    // assigned, if any, and the field it was assigned through.
    struct KeyEntry
    {
        const TField *field = nullptr;
        std::optional<QString> value;
    };
    std::optional<KeyEntry> m_keyEntry;
    std::unique_ptr<std::vector<Value>> m_record;
};

// One lookup as the login gate makes it: a table of its own on `table` of the alias, opened, its
// key-entry state entered, `key` assigned to the column `keyColumn` (the first of the default
// index), gone to, and closed again on every path. While the table stands on the record it found,
// `found` is called with it. Returns whether there was such a record. Raises engine::Error.
bool lookUp(const QString &alias, const QString &table, const QString &keyColumn, const QString &key,
            const std::function<void(TTable &)> &found = {});

} // namespace engine
