#pragma once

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

} // namespace toolkit
