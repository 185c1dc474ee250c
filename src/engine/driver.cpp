#include "engine/driver.h"

#include "engine/error.h"

namespace engine::detail {

std::unique_ptr<Driver> connect(const AliasSettings &settings)
{
    if (settings.driver == u"sqlite")
        return connectSqlite(settings);
    if (settings.driver == u"postgresql")
        return connectPostgresql(settings);
    throw Error(QStringLiteral("unknown driver \"%1\"").arg(settings.driver));
}

QString quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace engine::detail
