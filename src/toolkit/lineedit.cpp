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

void forward(QAccessibleEvent *event)
{
    if (nextHandler) {
        nextHandler(event);
    } else if (QPlatformIntegration *platform = QGuiApplicationPrivate::platformIntegration()) {
        if (QPlatformAccessibility *accessibility = platform->accessibility())
            accessibility->notifyAccessibilityUpdate(event);
    }
}

// The box the event is about, when it is a box that shows masks.
const QLineEdit *passwordBox(QAccessibleEvent *event)
{
    QObject *object = event->object();
    if (!object) {
        if (QAccessibleInterface *iface = event->accessibleInterface())
            object = iface->object();
    }
    const auto *box = qobject_cast<const QLineEdit *>(object);
    return box && box->echoMode() != QLineEdit::Normal ? box : nullptr;
}

void maskPasswordText(QAccessibleEvent *event)
{
    const auto type = event->type();
    const QLineEdit *box = type == QAccessible::TextInserted || type == QAccessible::TextRemoved
            || type == QAccessible::TextUpdated
        ? passwordBox(event)
        : nullptr;
    if (!box) {
        forward(event);
        return;
    }
    // The mask the box shows, from its style.
    const QChar mask(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, box));
    const auto masked = [&](const QString &text) { return QString(text.size(), mask); };
    QAccessibleInterface *iface = event->accessibleInterface();
    if (type == QAccessible::TextInserted) {
        const auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
        QAccessibleTextInsertEvent copy(iface, e->changePosition(), masked(e->textInserted()));
        forward(&copy);
    } else if (type == QAccessible::TextRemoved) {
        const auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent copy(iface, e->changePosition(), masked(e->textRemoved()));
        forward(&copy);
    } else {
        const auto *e = static_cast<QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent copy(iface, e->changePosition(), masked(e->textRemoved()), masked(e->textInserted()));
        forward(&copy);
    }
}

} // namespace

void setPasswordCharacter(QLineEdit *box, QChar mask, QObject *owner)
{
    auto *style = new MaskStyle(mask);
    style->setParent(owner);
    box->setStyle(style);
}

void maskPasswordEvents()
{
    static const bool installed = (nextHandler = QAccessible::installUpdateHandler(maskPasswordText), true);
    Q_UNUSED(installed);
}

} // namespace toolkit
