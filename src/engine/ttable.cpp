/*
 * Finds one record of a table by its key and gives access to its columns as fields. Open()
 * connects, SetKey() starts an empty key entry, a field's setAsString() fills it, and GotoKey()
 * uses it up, fetches candidate rows and keeps the matching one in m_record, where fields read by
 * column index. Columns and primary key become known only during the first GotoKey(), so a field
 * asked for earlier carries index -1 until describe() matches it to a column. lookUp() runs the
 * whole sequence on a table of its own.
 */
#include "engine/ttable.h"

#include "engine/driver.h"
#include "engine/error.h"

#include <QStringList>

#include <algorithm>

namespace engine {

// Complete only in this file, so the header needs no driver type; the constructor and destructor
// of TTable are defined here because its unique_ptr needs the complete type.
struct TTable::Connection
{
    std::unique_ptr<detail::Driver> driver;
};

const Value &TField::current() const
{
    m_table.requireOpen();
    if (!m_table.m_record)
        throw Error(QStringLiteral("table %1 has no current record").arg(m_table.m_tableName));
    // A field keeps -1 when the catalogue has no column of its name; the check keeps that from
    // becoming a row index.
    if (m_index < 0)
        throw Error(QStringLiteral("table %1 has no field %2").arg(m_table.m_tableName, m_name));
    return (*m_table.m_record)[m_index];
}

QString TField::AsString() const
{
    return current().toText();
}

qint32 TField::AsInteger() const
{
    try {
        return current().toInt32();
    } catch (const Error &e) {
        // Raised again with the field's name, since the conversion in Value knows only the value.
        throw Error(QStringLiteral("field %1: %2").arg(m_name, e.message()));
    }
}

void TField::setAsString(const QString &value)
{
    m_table.requireOpen();
    if (!m_table.m_keyEntry)
        throw Error(QStringLiteral("table %1 is read-only: field %2 can only be assigned as a key")
                        .arg(m_table.m_tableName, m_name));
    // Before the first lookup the key columns are unknown, so the check waits for GotoKey(). A
    // refusal here leaves an earlier assignment in place; a later accepted one replaces it.
    if (m_table.m_described)
        m_table.checkKeyField(*this);
    *m_table.m_keyEntry = {this, value};
}

TTable::TTable() = default;

TTable::~TTable()
{
    Close();
}

void TTable::setDatabaseName(const QString &alias)
{
    requireClosed();
    m_databaseName = alias;
}

void TTable::setTableName(const QString &name)
{
    requireClosed();
    m_tableName = name;
}

void TTable::Open()
{
    if (Active())
        return;
    if (m_tableName.isEmpty())
        throw Error(QStringLiteral("no table name"));
    const AliasSettings settings = resolveAlias(m_databaseName);
    // One deadline, connect_timeout, from here to the answer.
    auto driver = detail::connect(settings, Access::ReadOnly, detail::Bounds::lookup(settings));
    // Set only once connect() has succeeded: Active() tests this pointer, so a failed Open()
    // leaves the table closed.
    m_connection = std::make_unique<Connection>(Connection{std::move(driver)});
}

void TTable::describe(const std::optional<std::vector<ColumnInfo>> &columns)
{
    // Raised before any member changes, so m_described stays false and the next GotoKey() asks for
    // the catalogue again.
    if (!columns)
        throw Error(QStringLiteral("table %1 does not exist in database %2").arg(m_tableName, m_databaseName));
    // The fields asked for so far keep their objects: the caller may hold them.
    std::vector<std::unique_ptr<TField>> asked = std::move(m_fields);
    m_fields.clear();
    std::vector<std::pair<int, int>> key;   // (position in key, column index)
    for (const ColumnInfo &column : *columns) {
        const int index = int(m_fields.size());
        // Entries already moved into m_fields are null here, hence the test of f before its name
        // is read.
        const auto it = std::find_if(asked.begin(), asked.end(),
                                     [&](const std::unique_ptr<TField> &f) { return f && f->m_name == column.name; });
        if (it != asked.end()) {
            (*it)->m_index = index;
            m_fields.push_back(std::move(*it));
        } else {
            m_fields.push_back(std::unique_ptr<TField>(new TField(*this, index, column.name)));
        }
        if (column.keyPosition > 0)
            key.emplace_back(column.keyPosition, index);
    }
    // What is left matched no column. These fields keep index -1 and stay alive until Close(), so
    // a reference held by the caller, or the key entry's pointer, remains valid.
    for (std::unique_ptr<TField> &f : asked) {
        if (f)
            m_unknown.push_back(std::move(f));
    }
    // Pairs sort by key position first. If column 0 is second in the key and column 1 is first,
    // (2,0),(1,1) becomes (1,1),(2,0), and m_keyColumns holds 1, 0.
    std::sort(key.begin(), key.end());
    m_keyColumns.clear();
    for (const auto &[position, index] : key)
        m_keyColumns.push_back(index);
    m_described = true;
}

void TTable::checkKeyField(const TField &field) const
{
    if (m_keyColumns.empty())
        throw Error(QStringLiteral("table %1 has no primary key to look up by").arg(m_tableName));
    if (field.m_index < 0)
        throw Error(QStringLiteral("table %1 has no field %2").arg(m_tableName, field.m_name));
    if (m_keyColumns.front() != field.m_index)
        throw Error(QStringLiteral("field %1 is not the first column of the default index of %2")
                        .arg(field.m_name, m_tableName));
}

// Destroys the TField objects, so references from FieldByName() end here. The database and table
// names stay, and the table can be opened again.
void TTable::Close() noexcept
{
    m_record.reset();
    m_keyEntry.reset();
    m_keyColumns.clear();
    m_fields.clear();
    m_unknown.clear();
    m_described = false;
    m_connection.reset();
}

void TTable::SetKey()
{
    requireOpen();
    if (m_described && m_keyColumns.empty())
        throw Error(QStringLiteral("table %1 has no primary key to look up by").arg(m_tableName));
    // Also discards a key assigned since an earlier SetKey(); the current record is not touched.
    m_keyEntry.emplace();
}

bool TTable::GotoKey()
{
    requireOpen();
    if (!m_keyEntry)
        throw Error(QStringLiteral("table %1 is not in key-entry state").arg(m_tableName));
    // Taken out before anything else can fail, so key-entry state ends even when the lookup
    // raises, and another try needs SetKey() and a new assignment.
    const KeyEntry entry = *std::exchange(m_keyEntry, std::nullopt);
    if (!entry.value)
        throw Error(QStringLiteral("no key value was assigned for table %1").arg(m_tableName));
    const QString &key = *entry.value;
    // The reference survives describe(), which moves the owning pointers and not the TField
    // objects.
    const TField &keyField = *entry.field;
    detail::Driver &driver = *m_connection->driver;

    std::vector<detail::Row> rows;
    if (!m_described) {
        // The catalogue and the rows in one request; what the catalogue shows decides which
        // error a missing table, key or column gives.
        detail::Driver::KeyRows found = driver.keyRows(m_tableName, keyField.m_name, key);
        // Once this returns the table counts as described, even if a later check raises; the next
        // GotoKey() then takes the query below.
        describe(found.columns);
        checkKeyField(keyField);
        if (found.failure)
            throw *found.failure;
        // A key of one column is unique, under the column's own comparison too: at most one row
        // matches, and its order needs no sorting; one of a longer key is read again in key order.
        // (Both statements see one snapshot: the rows have the catalogue's columns.)
        if (m_keyColumns.size() == 1)
            return position(found.rows, key);
    }
    // Selected in the order of m_fields, so that a field's m_index is also its position in the
    // row.
    QStringList columns, order;
    for (const auto &field : m_fields)
        columns << field->FieldName();
    if (m_keyColumns.size() > 1) {
        for (const int index : m_keyColumns)
            order << m_fields[size_t(index)]->FieldName();
    }
    // front() is valid here: checkKeyField() has passed, either just above or in setAsString(),
    // and it refuses an empty key.
    driver.query(detail::keySelect(columns, m_tableName, m_fields[size_t(m_keyColumns.front())]->FieldName(),
                                   driver.placeholder(1), order),
                 {key}, [&](detail::Row &&row) {
                     rows.push_back(std::move(row));
                     return true;
                 });
    return position(rows, key);
}

bool TTable::position(std::vector<std::vector<Value>> &rows, const QString &key)
{
    // The database's comparison may fold case or ignore trailing blanks (its collation); only a
    // row whose key reads exactly as the typed text counts.
    const size_t keyIndex = size_t(m_keyColumns.front());
    for (std::vector<Value> &row : rows) {
        // An integer key compares by its digits: 7 matches "7" but not "07". Without a match
        // m_record keeps the earlier record.
        if (row.at(keyIndex).equalsText(key)) {
            m_record = std::make_unique<std::vector<Value>>(std::move(row));
            return true;
        }
    }
    return false;
}

TField &TTable::FieldByName(const QString &name)
{
    requireOpen();
    for (const auto &field : m_fields) {
        if (field->FieldName() == name)
            return *field;
    }
    if (m_described)
        throw Error(QStringLiteral("table %1 has no field %2").arg(m_tableName, name));
    // Kept in m_fields, so asking for the same name again returns the same object.
    m_fields.push_back(std::unique_ptr<TField>(new TField(*this, -1, name)));
    return *m_fields.back();
}

void TTable::requireOpen() const
{
    if (!Active())
        throw Error(QStringLiteral("table %1 is not open").arg(m_tableName));
}

void TTable::requireClosed() const
{
    if (Active())
        throw Error(QStringLiteral("table %1 is open: close it first").arg(m_tableName));
}

// The table is local, so its destructor disconnects on return and on an exception alike. The
// reference passed to `found`, and fields taken from it, must not be kept after the call. A wrong
// table or column name shows only in GotoKey().
bool lookUp(const QString &alias, const QString &table, const QString &keyColumn, const QString &key,
            const std::function<void(TTable &)> &found)
{
    TTable t;
    t.setDatabaseName(alias);
    t.setTableName(table);
    t.Open();
    t.SetKey();
    t.FieldByName(keyColumn).setAsString(key);
    if (!t.GotoKey())
        return false;
    if (found)
        found(t);
    return true;
}

} // namespace engine
