#pragma once

#include <QFont>

namespace toolkit {

// Maps the Windows font names the window asks for ("宋体") to an installed font of the same
// style; call once before the first window is created.
void substituteFonts();

// The font itself when its family is installed; otherwise the same font in the first installed
// substitute of its family. Asked for a family that is not installed, Qt searches all fonts for
// a fallback before it can draw, which costs a start-up more than everything else it draws.
QFont installedFont(const QFont &font);

} // namespace toolkit
