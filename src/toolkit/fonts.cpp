#include "toolkit/fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include <algorithm>

namespace toolkit {

void substituteFonts()
{
    // Song-style Simplified Chinese fonts that Debian packages, the first one installed wins.
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL SungtiL GB"),
                                QStringLiteral("Noto Serif CJK SC"), QStringLiteral("SimSun")});
}

QFont installedFont(const QFont &font)
{
    const QStringList installed = QFontDatabase::families();
    const auto find = [&](const QString &family) {
        return std::find_if(installed.begin(), installed.end(), [&](const QString &name) {
            return name.compare(family, Qt::CaseInsensitive) == 0;
        });
    };
    if (find(font.family()) != installed.end())
        return font;
    // Substitutes are kept in lower case; the family goes in as the font database spells it.
    for (const QString &substitute : QFont::substitutes(font.family())) {
        if (const auto it = find(substitute); it != installed.end()) {
            QFont resolved = font;
            resolved.setFamilies({*it});
            return resolved;
        }
    }
    return font;
}

} // namespace toolkit
