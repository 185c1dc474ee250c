/*
 * Holds the help text about waiting and checks the value of --wait before it reaches the parsed
 * arguments.
 */
#include "waits.h"

namespace admin {

namespace {

const char *const WaitsHelp =
    "Every wait has a bound: connecting, the alias's connect_timeout (default 5 s) across all\n"
    "the hosts of its list, busy servers tried again within it; then each answer of a\n"
    "PostgreSQL server, and each send to it, --wait SECONDS (default 600); a SQLite database\n"
    "that another program holds locked, connect_timeout. Past a bound the command stops with\n"
    "the reason; a command that writes rolls back what it was writing.\n";

} // namespace

QByteArray withWaits(const char *help)
{
    return QString::fromUtf8(help).arg(QLatin1StringView(WaitsHelp)).toUtf8();
}

std::optional<QString> readWait(const QString &value, Arguments &a)
{
    bool ok = false;
    const int seconds = value.toInt(&ok);
    // 1 and 86400 pass, 0 and 86401 do not. toInt() would read "+5" as 5, so the sign is refused
    // by itself. The arguments stay untouched on a refusal.
    if (!ok || seconds < 1 || seconds > 86400 || value.startsWith(u'+'))
        return QStringLiteral("--wait takes a number of seconds from 1 to 86400, not %1").arg(value);
    a.waitSeconds = seconds;
    return std::nullopt;
}

} // namespace admin
