#include "toolkit/pictures.h"

#include <QIcon>
#include <QImage>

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

} // namespace toolkit
