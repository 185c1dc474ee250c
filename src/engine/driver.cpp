#include "engine/driver.h"

#include "engine/error.h"

namespace engine::detail {

std::unique_ptr<Driver> connect(const AliasSettings &settings, Access access)
{
    if (settings.driver == u"sqlite")
        return connectSqlite(settings, access);
    if (settings.driver == u"postgresql")
        return connectPostgresql(settings, access);
    throw Error(QStringLiteral("unknown driver \"%1\"").arg(settings.driver));
}

std::optional<std::vector<ColumnInfo>> readColumns(Driver &driver, const QString &table)
{
    std::vector<ColumnInfo> columns;
    driver.query(driver.columnsQuery(), {table}, [&](Row &&row) {
        columns.push_back({row.at(0).toText(), row.at(2).toText(), row.at(1).toInt32()});
        return true;
    });
    if (columns.empty())
        return std::nullopt;
    return columns;
}

QString quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace engine::detail
