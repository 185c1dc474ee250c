#pragma once

#include <QFont>
#include <QPixmap>
#include <QPushButton>
#include <QString>

namespace toolkit {

// Loads a bitmap and makes the colour of its bottom-left pixel transparent.
QPixmap transparentPixmap(const QString &file);

// A push button with a picture strip of two equal images side by side: the first shown while
// the button is enabled, the second while it is disabled. Picture and caption are centred on
// the button together, the picture on the left.
class BitBtn : public QPushButton
{
    Q_OBJECT

public:
    using QPushButton::QPushButton;

    void setGlyph(const QString &file);
};

// Maps the Windows font names the window asks for ("宋体") to an installed font of the same
// style; call once before the first window is created.
void substituteFonts();

// The font itself when its family is installed; otherwise the same font in the first installed
// substitute of its family. Asked for a family that is not installed, Qt searches all fonts for
// a fallback before it can draw, which costs a start-up more than everything else it draws.
QFont installedFont(const QFont &font);

} // namespace toolkit
