#include "encodings.h"

namespace admin {

std::optional<QString> encodingNamed(const QString &name)
{
    const QString n = name.toLower();
    if (n == u"utf-8" || n == u"utf8")
        return QStringLiteral("utf-8");
    if (n == u"gb18030")
        return QStringLiteral("gb18030");
    if (n == u"gbk" || n == u"cp936" || n == u"gb2312")
        return QStringLiteral("gbk");
    return std::nullopt;
}

std::optional<QString> takeEncoding(QStringList &args, QString &encoding)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString value;
        if (args[i] == u"--encoding") {
            if (i + 1 >= args.size())
                return QStringLiteral("--encoding needs a value: utf-8 or gb18030");
            value = args.takeAt(i + 1);
        } else if (args[i].startsWith(QStringLiteral("--encoding="))) {
            value = args[i].mid(11);
        } else {
            continue;
        }
        args.removeAt(i);
        const auto named = encodingNamed(value);
        if (!named)
            return QStringLiteral("unknown encoding %1: --encoding takes utf-8 (or utf8) or gb18030 (or gbk, cp936, "
                                  "gb2312, read as gb18030)")
                .arg(value);
        encoding = *named;
        --i;
    }
    return std::nullopt;
}

} // namespace admin
