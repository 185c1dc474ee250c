#pragma once

#include <QLineEdit>

namespace toolkit {

// A single-line edit box that selects its whole text when it receives the focus from the
// keyboard or from the program (not from a mouse click), so a retry can overwrite it at once.
class SelectingLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

    // Empties the box without leaving an undo step: Ctrl+Z cannot bring the text back.
    void clearText() { setText(QString()); }

protected:
    void focusInEvent(QFocusEvent *event) override;
};

// Shows every character of a password box as `mask` (the style's own mask may be a bullet).
// The style that does so belongs to `owner`, which must outlive the box.
void setPasswordCharacter(QLineEdit *box, QChar mask, QObject *owner);

// From now on, what a password box tells the accessibility interface as its text changes is one
// mask for each character, never the characters themselves. Once per program, before its
// windows; an update handler installed earlier gets the masked events.
void maskPasswordEvents();

} // namespace toolkit
