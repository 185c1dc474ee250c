/*
 * Maps the spellings accepted for --encoding to one of three fixed lower-case names and stores it
 * in the parsed arguments, or hands back the error text.
 */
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

std::optional<QString> readEncoding(const QString &value, Arguments &a)
{
    const auto named = encodingNamed(value);
    // Returns before the assignment, so an unknown name leaves a.encoding as it was.
    if (!named)
        return QStringLiteral("unknown encoding %1: --encoding takes utf-8 (or utf8) or gb18030 (or gbk, cp936, "
                              "gb2312, read as gb18030)")
            .arg(value);
    a.encoding = *named;
    return std::nullopt;
}

} // namespace admin
