#include "engine/driver.h"

#include "engine/error.h"

namespace engine::detail {

std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access, Bounds bounds)
{
    if (settings.driver == u"sqlite")
        return connectSqlite(settings, access, bounds);
    if (settings.driver == u"postgresql")
        return connectPostgresql(settings, access, bounds);
    throw Error(QStringLiteral("unknown driver \"%1\"").arg(settings.driver));
}

std::optional<std::vector<ColumnInfo>> readColumns(Driver &driver, const QString &table)
{
    std::vector<ColumnInfo> columns;
    const Driver::CatalogueQuery q = driver.columnsQuery(table);
    driver.query(q.sql, q.params, [&](Row &&row) {
        columns.push_back({row.at(q.name).toText(), row.at(q.type).toText(), row.at(q.keyPosition).toInt32()});
        return true;
    });
    if (columns.empty())
        return std::nullopt;
    return columns;
}

QString quoteIdentifier(const QString &name)
{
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
