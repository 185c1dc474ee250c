#include "waits.h"

#include "output.h"

#include "engine/types.h"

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

std::optional<QString> takeWait(QStringList &args, int &seconds)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString value;
        if (args[i] == u"--wait") {
            if (i + 1 >= args.size())
                return QStringLiteral("--wait needs a number of seconds");
            value = args.takeAt(i + 1);
        } else if (args[i].startsWith(QStringLiteral("--wait="))) {
            value = args[i].mid(7);
        } else {
            continue;
        }
        args.removeAt(i);
        bool ok = false;
        seconds = value.toInt(&ok);
        if (!ok || seconds < 1 || seconds > 86400 || value.startsWith(u'+'))
            return QStringLiteral("--wait takes a number of seconds from 1 to 86400, not %1").arg(value);
        --i;
    }
    return std::nullopt;
}

WaitAndAlias waitAndAlias(const QStringList &arguments, const char *command, const char *helpFormat)
{
    const QByteArray help = withWaits(helpFormat);
    QStringList args = arguments;
    WaitAndAlias w;
    w.waitSeconds = engine::DefaultWaitSeconds;
    if (const auto bad = takeWait(args, w.waitSeconds)) {
        w.exit = usage(*bad, help.constData());
        return w;
    }
    const AliasArgument a = aliasArgument(args, command, help.constData());
    w.alias = a.alias;
    w.exit = a.exit;
    return w;
}

} // namespace admin
