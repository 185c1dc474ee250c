#include "output.h"

#include <QRegularExpression>

#include <cstdio>

namespace admin {

const QString DefaultAlias = QStringLiteral("book");

void out(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void err(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
}

QString printable(const QString &text, qsizetype limit)
{
    QString s;
    for (QChar c : text.left(limit)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            s += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            s += c;
    }
    if (text.size() > limit)
        s += QChar(0x2026);
    return u'"' + s + u'"';
}

QString grant(const QStringList &privileges, const QString &table, const QString &role)
{
    // A name that the server would fold to lower case, or that holds other characters, is quoted.
    static const QRegularExpression plain(QStringLiteral("^[a-z_][a-z0-9_$]*$"));
    const auto name = [](const QString &n) {
        return plain.match(n).hasMatch() ? n : u'"' + QString(n).replace(u'"', QStringLiteral("\"\"")) + u'"';
    };
    return QStringLiteral("as the owner of %1 or a superuser, run: GRANT %2 ON %1 TO %3")
        .arg(name(table), privileges.join(QStringLiteral(", ")), name(role));
}

bool wantsHelp(const QStringList &args)
{
    return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

int usage(const QString &message, const char *help)
{
    err(QStringLiteral("logingate-db: ") + message);
    std::fputs(help, stderr);
    return Usage;
}

} // namespace admin
