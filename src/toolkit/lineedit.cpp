#include "toolkit/lineedit.h"

#include <QFocusEvent>

namespace toolkit {

void SelectingLineEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
}

} // namespace toolkit
