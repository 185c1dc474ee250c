/*
 * Loads pictures with their background colour made transparent and builds icons from them in plain
 * and double size. Both icon builders go through transparentPixmap, which at a ratio of 2 or more
 * tries the @2x file first and falls back to the plain one.
 */
#include "toolkit/pictures.h"

#include <QIcon>
#include <QImage>

namespace toolkit {

namespace {

QImage transparentImage(const QString &file)
{
    QImage image(file);
    if (image.isNull())
        return image;
    image = image.convertToFormat(QImage::Format_ARGB32);
    // The bottom-left pixel sets the background; pixels of exactly that value are cleared, even
    // inside the drawing.
    const QRgb background = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] == background)
                line[x] = qRgba(0, 0, 0, 0);
        }
    }
    return image;
}

} // namespace

QString doubleSizeFile(const QString &file)
{
    const qsizetype dot = file.lastIndexOf(u'.');
    return dot < 0 ? file + QStringLiteral("@2x") : file.left(dot) + QStringLiteral("@2x") + file.mid(dot);
}

QPixmap transparentPixmap(const QString &file, qreal devicePixelRatio)
{
    if (devicePixelRatio >= 2) {
        QImage twice = transparentImage(doubleSizeFile(file));
        if (!twice.isNull()) {
            twice.setDevicePixelRatio(2);
            return QPixmap::fromImage(twice);
        }
    }
    return QPixmap::fromImage(transparentImage(file));
}

QIcon transparentIcon(const QStringList &files)
{
    QIcon icon;
    for (const QString &file : files) {
        icon.addPixmap(transparentPixmap(file));
        icon.addPixmap(transparentPixmap(file, 2));
    }
    return icon;
}

void BitBtn::setGlyph(const QString &file)
{
    QIcon icon;
    QSize size;
    for (const qreal ratio : {1, 2}) {
        const QPixmap strip = transparentPixmap(file, ratio);
        // A 40 by 20 strip splits into two 20 by 20 halves: normal on the left, disabled on the
        // right.
        const int width = strip.width() / 2;
        icon.addPixmap(strip.copy(0, 0, width, strip.height()), QIcon::Normal);
        icon.addPixmap(strip.copy(width, 0, width, strip.height()), QIcon::Disabled);
        // Taken from the plain strip, as width() counts device pixels, which an @2x file doubles.
        if (ratio == 1)
            size = QSize(width, strip.height());
    }
    setIcon(icon);
    setIconSize(size);
}

} // namespace toolkit
