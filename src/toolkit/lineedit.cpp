#include "toolkit/lineedit.h"

#include <QFocusEvent>
#include <QProxyStyle>

namespace toolkit {

void SelectingLineEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
}

namespace {

class MaskStyle : public QProxyStyle
{
public:
    explicit MaskStyle(QChar mask) : m_mask(mask) {}

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returned) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return m_mask.unicode();
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

private:
    QChar m_mask;
};

} // namespace

void setPasswordCharacter(QLineEdit *box, QChar mask, QObject *owner)
{
    auto *style = new MaskStyle(mask);
    style->setParent(owner);
    box->setStyle(style);
}

} // namespace toolkit
