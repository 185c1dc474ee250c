#include "output.h"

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
