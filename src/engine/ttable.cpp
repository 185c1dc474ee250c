#include "engine/ttable.h"

#include "engine/driver.h"
#include "engine/error.h"

#include <QStringList>

#include <algorithm>

namespace engine {

using detail::quoteIdentifier;

struct TTable::Connection
{
    std::unique_ptr<detail::Driver> driver;
};

const Value &TField::current() const
{
    m_table.requireOpen();
    if (!m_table.m_record)
        throw Error(QStringLiteral("table %1 has no current record").arg(m_table.m_tableName));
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
        throw Error(QStringLiteral("field %1: %2").arg(m_name, e.message()));
    }
}

void TField::setAsString(const QString &value)
{
    m_table.requireOpen();
    if (!m_table.m_settingKey)
        throw Error(QStringLiteral("table %1 is read-only: field %2 can only be assigned as a key")
                        .arg(m_table.m_tableName, m_name));
    if (m_table.m_keyColumns.front() != m_index)
        throw Error(QStringLiteral("field %1 is not the first column of the default index of %2")
                        .arg(m_name, m_table.m_tableName));
    m_table.m_keyBuffer = value;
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
    const auto columns = detail::readColumns(*driver, m_tableName);
    if (!columns)
        throw Error(QStringLiteral("table %1 does not exist in database %2")
                        .arg(m_tableName, m_databaseName));

    std::vector<std::pair<int, int>> key;   // (position in key, column index)
    m_fields.clear();
    for (const ColumnInfo &column : *columns) {
        const int index = int(m_fields.size());
        m_fields.push_back(std::unique_ptr<TField>(new TField(*this, index, column.name)));
        if (column.keyPosition > 0)
            key.emplace_back(column.keyPosition, index);
    }
    std::sort(key.begin(), key.end());
    m_keyColumns.clear();
    for (const auto &[position, index] : key)
        m_keyColumns.push_back(index);
    m_connection = std::make_unique<Connection>(Connection{std::move(driver)});
}

void TTable::Close() noexcept
{
    m_record.reset();
    m_keyBuffer.reset();
    m_settingKey = false;
    m_keyColumns.clear();
    m_fields.clear();
    m_connection.reset();
}

void TTable::SetKey()
{
    requireOpen();
    if (m_keyColumns.empty())
        throw Error(QStringLiteral("table %1 has no primary key to look up by").arg(m_tableName));
    m_settingKey = true;
    m_keyBuffer.reset();
}

bool TTable::GotoKey()
{
    requireOpen();
    if (!m_settingKey)
        throw Error(QStringLiteral("table %1 is not in key-entry state").arg(m_tableName));
    m_settingKey = false;
    if (!m_keyBuffer)
        throw Error(QStringLiteral("no key value was assigned for table %1").arg(m_tableName));
    const QString key = *std::exchange(m_keyBuffer, std::nullopt);

    const int keyIndex = m_keyColumns.front();
    QString sql;
    sql.reserve(160);
    sql += QStringLiteral("SELECT ");
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i)
            sql += QStringLiteral(", ");
        sql += quoteIdentifier(m_fields[i]->FieldName());
    }
    sql += QStringLiteral(" FROM ");
    sql += quoteIdentifier(m_tableName);
    sql += QStringLiteral(" WHERE ");
    sql += quoteIdentifier(m_fields[keyIndex]->FieldName());
    sql += QStringLiteral(" = ");
    sql += m_connection->driver->placeholder(1);
    // A key of one column is unique, under the column's own comparison too: at most one row
    // matches, and the order needs no sorting.
    if (m_keyColumns.size() > 1) {
        sql += QStringLiteral(" ORDER BY ");
        for (size_t i = 0; i < m_keyColumns.size(); ++i) {
            if (i)
                sql += QStringLiteral(", ");
            sql += quoteIdentifier(m_fields[m_keyColumns[i]]->FieldName());
        }
    }
    // The database's comparison may fold case or ignore trailing blanks (its collation); only a
    // row whose key reads exactly as the typed text counts.
    bool found = false;
    m_connection->driver->query(sql, {key}, [&](detail::Row &&row) {
        if (!row.at(keyIndex).equalsText(key))
            return true;
        m_record = std::make_unique<std::vector<Value>>(std::move(row));
        found = true;
        return false;
    });
    return found;
}

TField &TTable::FieldByName(const QString &name)
{
    requireOpen();
    for (const auto &field : m_fields) {
        if (field->FieldName() == name)
            return *field;
    }
    throw Error(QStringLiteral("table %1 has no field %2").arg(m_tableName, name));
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
