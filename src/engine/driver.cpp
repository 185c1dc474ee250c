/*
 * Turns alias settings into a connected driver and supplies the shared parts built on a driver's
 * virtual methods. connect() settles the time bounds and picks the back end. keyRows() reads the
 * catalogue through readColumns(), then runs the text of keySelect(), whose identifiers all pass
 * through quoteIdentifier().
 */
#include "engine/driver.h"

#include "engine/error.h"
#include "engine/waiter.h"

namespace engine::detail {

Bounds Bounds::lookup(const AliasSettings &settings, Clock &clock)
{
    return lookup(Deadline::after(std::chrono::seconds(settings.connectTimeout()), clock));
}

Waiter &Bounds::waiter() const
{
    return m_waiter ? *m_waiter : Waiter::system();
}

Bounds Bounds::perWait(const AliasSettings &settings, int waitSeconds)
{
    return perWait(Deadline::after(std::chrono::seconds(settings.connectTimeout())), std::chrono::seconds(waitSeconds));
}

std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access)
{
    return connect(settings, access, Bounds::perWait(settings, DefaultWaitSeconds));
}

std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access, const Bounds &bounds)
{
    if (const auto kind = settings.driver.kind()) {
        switch (*kind) {
        case DriverKind::Sqlite:
            return connectSqlite(settings, access, bounds);
        case DriverKind::Postgresql:
            return connectPostgresql(settings, access, bounds);
        }
    }
    // Also reached when kind() gives nothing, so an unrecognised driver ends in an exception, not
    // a null pointer.
    throw Error(QStringLiteral("unknown driver \"%1\"").arg(settings.driver.name()));
}

std::optional<bool> Driver::encrypted()
{
    ServerConnection *s = server();
    // nullopt means there is no server to ask, which differs from false, a server connection
    // without encryption.
    return s ? std::optional<bool>(s->encrypted()) : std::nullopt;
}

std::optional<bool> Driver::standby()
{
    ServerConnection *s = server();
    return s ? std::optional<bool>(s->standby()) : std::nullopt;
}

std::optional<ConnectionSlots> Driver::connectionSlots()
{
    ServerConnection *s = server();
    return s ? std::optional<ConnectionSlots>(s->connectionSlots()) : std::nullopt;
}

std::optional<std::vector<ColumnInfo>> readColumns(Driver &driver, const QString &table)
{
    std::vector<ColumnInfo> columns;
    const Driver::CatalogueQuery q = driver.columnsQuery(table);
    driver.query(q.sql, q.params, [&](Row &&row) {
        // The positions come with the query, so each driver may order its SELECT as it likes.
        columns.push_back({row.at(q.name).toText(), row.at(q.type).toText(), row.at(q.keyPosition).toInt32()});
        return true;
    });
    // No catalogue rows means no such table, so a returned list has at least one column.
    if (columns.empty())
        return std::nullopt;
    return columns;
}

Driver::KeyRows Driver::keyRows(const QString &table, const QString &column, const QString &key)
{
    KeyRows r;
    r.columns = readColumns(*this, table);
    if (!r.columns)
        return r;
    QStringList names;
    names.reserve(qsizetype(r.columns->size()));
    for (const ColumnInfo &c : *r.columns)
        names << c.name;
    // An unknown column returns the columns with no rows and no failure; a missing table leaves
    // columns at nullopt.
    if (!names.contains(column))
        return r;
    try {
        query(keySelect(names, table, column, placeholder(1)), {key}, [&](Row &&row) {
            r.rows.push_back(std::move(row));
            return true;
        });
    } catch (const Error &e) {
        // Kept rather than thrown, so the columns already read still reach the caller, with any
        // rows received before the error.
        r.failure = e;
    }
    return r;
}

QString keySelect(const QStringList &columns, const QString &table, const QString &keyColumn, const QString &placeholder,
                  const QStringList &orderBy)
{
    QString sql;
    sql.reserve(160);
    sql += QStringLiteral("SELECT ");
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i)
            sql += QStringLiteral(", ");
        sql += quoteIdentifier(columns[i]);
    }
    sql += QStringLiteral(" FROM ");
    sql += quoteIdentifier(table);
    sql += QStringLiteral(" WHERE ");
    sql += quoteIdentifier(keyColumn);
    sql += QStringLiteral(" = ");
    sql += placeholder;
    for (qsizetype i = 0; i < orderBy.size(); ++i) {
        // For a and b this adds ORDER BY "a", "b"; an empty list adds nothing.
        sql += i ? QStringLiteral(", ") : QStringLiteral(" ORDER BY ");
        sql += quoteIdentifier(orderBy[i]);
    }
    return sql;
}

QString quoteIdentifier(const QString &name)
{
    // The buffer starts uninitialised, so its size must equal the characters written: a"b needs 3
    // + 1 + 2 = 6, for "a""b".
    QString quoted(name.size() + name.count(u'"') + 2, Qt::Uninitialized);
    QChar *out = quoted.data();
    *out++ = u'"';
    for (const QChar c : name) {
        if (c == u'"')
            *out++ = u'"';
        *out++ = c;
    }
    *out = u'"';
    return quoted;
}

} // namespace engine::detail
