/*
 * Polls for the active modal message box, records what it shows and closes it with Enter, so a
 * test can call code that blocks in such a box and compare `seen` and `heard` afterwards. The
 * timer fires from the box's own event loop, so a BoxAnswerer has to exist before the box opens.
 * errorBox and infoBox build the SeenBox to compare with, and PrintTo words a mismatch.
 */
#include "boxes.h"

#include "toolkit/messagebox.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <QTest>

namespace {

SeenBox expected(const QString &kind, const QString &caption, const QString &text)
{
    return SeenBox{kind, caption, text, true, {QStringLiteral("确定")}, true};
}

} // namespace

SeenBox errorBox(const QString &text)
{
    return expected(QStringLiteral("error"), QStringLiteral("错误"), text);
}

SeenBox infoBox(const QString &text)
{
    return expected(QStringLiteral("information"), QStringLiteral("提示"), text);
}

// GoogleTest finds this by its name and argument type. Long texts are cut to 200 characters.
void PrintTo(const SeenBox &box, std::ostream *os)
{
    *os << "{" << box.kind.toStdString() << " box \"" << box.caption.toStdString() << "\": \""
        << box.text.left(200).toStdString() << (box.text.size() > 200 ? "…" : "") << "\""
        << (box.standardIcon ? "" : ", wrong icon") << ", buttons ["
        << box.buttons.join(QStringLiteral(", ")).toStdString() << "]"
        << (box.fitsScreen ? "" : ", off screen") << "}";
}

BoxAnswerer::BoxAnswerer()
{
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        auto *box = qobject_cast<toolkit::MessageBox *>(QApplication::activeModalWidget());
        // Another modal widget, or a box not yet on screen, is left for a later tick.
        if (!box || !box->isVisible())
            return;
        SeenBox s;
        const bool error = box->kind() == toolkit::MessageKind::Error;
        s.kind = error ? QStringLiteral("error") : QStringLiteral("information");
        s.caption = box->windowTitle();
        s.text = box->text();
        // Rendered at the size of the box's own icon, since images of different sizes never
        // compare equal.
        const QPixmap want = box->style()
                                 ->standardIcon(error ? QStyle::SP_MessageBoxCritical
                                                      : QStyle::SP_MessageBoxInformation)
                                 .pixmap(box->iconPixmap().size());
        s.standardIcon = !want.isNull() && want.toImage() == box->iconPixmap().toImage();
        for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
            s.buttons << b->text();
        s.fitsScreen = box->screen()->availableGeometry().contains(box->frameGeometry());
        seen.push_back(s);
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(box))
            heard << QStringLiteral("%1|%2|%3").arg(int(iface->role())).arg(iface->text(QAccessible::Name), iface->text(QAccessible::Value));
        // Enter closes the box through its default button.
        QTest::keyClick(box, Qt::Key_Return);
    });
    m_timer.start();
}

BoxAnswerer::~BoxAnswerer() = default;
