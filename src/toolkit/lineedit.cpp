#include "toolkit/lineedit.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QProxyStyle>

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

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

// Qt tells a screen reader each character typed into a password box as it is inserted or
// removed, although the box shows and reads out only masks: these events go on with one mask
// for each character instead, so a screen reader says "star" and the password stays off the
// accessibility bus.
QAccessible::UpdateHandler nextHandler = nullptr;
QChar passwordMask = u'*';

void forward(QAccessibleEvent *event)
{
    if (nextHandler) {
        nextHandler(event);
    } else if (QPlatformIntegration *platform = QGuiApplicationPrivate::platformIntegration()) {
        if (QPlatformAccessibility *accessibility = platform->accessibility())
            accessibility->notifyAccessibilityUpdate(event);
    }
}

bool isPasswordBox(QAccessibleEvent *event)
{
    QObject *object = event->object();
    if (!object) {
        if (QAccessibleInterface *iface = event->accessibleInterface())
            object = iface->object();
    }
    const auto *box = qobject_cast<const QLineEdit *>(object);
    return box && box->echoMode() != QLineEdit::Normal;
}

void maskPasswordText(QAccessibleEvent *event)
{
    const auto masked = [](const QString &text) { return QString(text.size(), passwordMask); };
    switch (event->type()) {
    case QAccessible::TextInserted:
        if (isPasswordBox(event)) {
            const auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
            QAccessibleTextInsertEvent copy(event->accessibleInterface(), e->changePosition(), masked(e->textInserted()));
            forward(&copy);
            return;
        }
        break;
    case QAccessible::TextRemoved:
        if (isPasswordBox(event)) {
            const auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
            QAccessibleTextRemoveEvent copy(event->accessibleInterface(), e->changePosition(), masked(e->textRemoved()));
            forward(&copy);
            return;
        }
        break;
    case QAccessible::TextUpdated:
        if (isPasswordBox(event)) {
            const auto *e = static_cast<QAccessibleTextUpdateEvent *>(event);
            QAccessibleTextUpdateEvent copy(event->accessibleInterface(), e->changePosition(), masked(e->textRemoved()),
                                            masked(e->textInserted()));
            forward(&copy);
            return;
        }
        break;
    default:
        break;
    }
    forward(event);
}

} // namespace

void setPasswordCharacter(QLineEdit *box, QChar mask, QObject *owner)
{
    auto *style = new MaskStyle(mask);
    style->setParent(owner);
    box->setStyle(style);
    passwordMask = mask;
}

void maskPasswordEvents()
{
    static const bool installed = (nextHandler = QAccessible::installUpdateHandler(maskPasswordText), true);
    Q_UNUSED(installed);
}

} // namespace toolkit
