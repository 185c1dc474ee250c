#include "toolkit/pictures.h"

#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>

#include <algorithm>

namespace toolkit {

QPixmap transparentPixmap(const QString &file)
{
    QImage image(file);
    if (image.isNull())
        return QPixmap();
    image = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb background = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] == background)
                line[x] = qRgba(0, 0, 0, 0);
        }
    }
    return QPixmap::fromImage(image);
}

void BitBtn::setGlyph(const QString &file)
{
    const QPixmap strip = transparentPixmap(file);
    const int width = strip.width() / 2;
    QIcon icon;
    icon.addPixmap(strip.copy(0, 0, width, strip.height()), QIcon::Normal);
    icon.addPixmap(strip.copy(width, 0, width, strip.height()), QIcon::Disabled);
    setIcon(icon);
    setIconSize(QSize(width, strip.height()));
}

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
