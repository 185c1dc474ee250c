#pragma once

#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QStringList>

namespace toolkit {

// Loads a bitmap and makes the colour of its bottom-left pixel transparent. For a screen of
// device pixel ratio 2 or more, the picture's drawing at twice the size (NAME@2x.bmp beside
// NAME.bmp) is loaded instead, at device pixel ratio 2, where there is one.
QPixmap transparentPixmap(const QString &file, qreal devicePixelRatio = 1);

// The file of a picture's drawing at twice the size: ":/key.bmp" gives ":/key@2x.bmp".
QString doubleSizeFile(const QString &file);

// An icon of pictures of several sizes, each also at twice its size for screens at 200%.
QIcon transparentIcon(const QStringList &files);

// A push button with a picture strip of two equal images side by side: the first shown while
// the button is enabled, the second while it is disabled, each also drawn at twice the size for
// screens at 200%. Picture and caption are centred on the button together, the picture on the
// left.
class BitBtn : public QPushButton
{
    Q_OBJECT

public:
    using QPushButton::QPushButton;

    void setGlyph(const QString &file);
};

} // namespace toolkit
