// The program's message box, as the user sees it.

#include "boxes.h"
#include "toolkit/messagebox.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>

using toolkit::MessageKind;

namespace {

TEST(MessageBox, KindsCaptionsIconsAndOneButton)
{
    BoxAnswerer answerer;
    toolkit::showMessage(MessageKind::Error, QStringLiteral("密码错误!"));
    toolkit::showMessage(MessageKind::Information, QStringLiteral("您是合法用户！"));
    EXPECT_EQ(answerer.seen, (std::vector<SeenBox>{errorBox(QStringLiteral("密码错误!")),
                                                   infoBox(QStringLiteral("您是合法用户！"))}));
}

TEST(MessageBox, TextIsPlainNeverMarkup)
{
    const QString text = QStringLiteral("用户名<a href=\"http://x\">y</a>&amp;<b>B</b>错误!");
    toolkit::MessageBox box(MessageKind::Error, text);
    EXPECT_EQ(box.text(), text);
    // Nothing in the box renders rich text or opens links.
    for (const QLabel *label : box.findChildren<QLabel *>())
        EXPECT_TRUE(label->text().isEmpty()) << label->text().toStdString();
    const auto *view = box.findChild<QTextEdit *>(QStringLiteral("text"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->document()->toPlainText(), text);
    EXPECT_EQ(view->textInteractionFlags(), Qt::NoTextInteraction);
}

TEST(MessageBox, EnterEscapeAndClickClose)
{
    for (const auto &close : std::vector<std::function<void(toolkit::MessageBox &)>>{
             [](toolkit::MessageBox &b) { QTest::keyClick(&b, Qt::Key_Return); },
             [](toolkit::MessageBox &b) { QTest::keyClick(&b, Qt::Key_Escape); },
             [](toolkit::MessageBox &b) { QTest::mouseClick(b.button(), Qt::LeftButton); },
         }) {
        toolkit::MessageBox box(MessageKind::Information, QStringLiteral("提示"));
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_TRUE(box.button()->isDefault());
        EXPECT_EQ(box.focusWidget(), box.button());
        close(box);
        EXPECT_FALSE(box.isVisible());
    }
}

// However long the text, with or without blanks, the box stays on the screen, centred across
// and down, at most half the screen wide.
TEST(MessageBox, AnyTextFitsOnTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const std::vector<QString> texts = {
        QStringLiteral("短"),
        QStringLiteral("用户名") + QString(300, u'x') + QStringLiteral("错误!"),
        QStringLiteral("用户名") + QStringLiteral("word ").repeated(700) + QStringLiteral("错误!"),
        QStringLiteral("用户名") + QString(3990, u'张') + QStringLiteral("错误!"),
        QStringLiteral("line\n").repeated(500),
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.left(20).toStdString());
        toolkit::MessageBox box(MessageKind::Error, text);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.text(), text);
        EXPECT_TRUE(screen.contains(box.frameGeometry()));
        EXPECT_LE(box.width(), screen.width() / 2 + 1);
        EXPECT_TRUE(box.rect().contains(box.button()->geometry()));
        EXPECT_LE(std::abs(box.frameGeometry().center().x() - screen.center().x()), 1);
        EXPECT_LE(std::abs(box.frameGeometry().center().y() - screen.center().y()), 1);
    }
}

// The text view is as tall as the text wraps to (one line at least as tall as half the icon),
// and as wide: no blank lines below a long name, no line cut at the side.
TEST(MessageBox, TheTextViewFitsItsWrappedText)
{
    for (int n : {10, 40, 150}) {
        SCOPED_TRACE(n);
        toolkit::MessageBox box(MessageKind::Error, QStringLiteral("用户名") + QString(n, u'W') + QStringLiteral("错误!"));
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        const auto *view = box.findChild<QTextEdit *>(QStringLiteral("text"));
        const int iconSize = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
        const QSizeF wrapped = view->document()->size();
        EXPECT_EQ(view->height(), std::max(int(std::ceil(wrapped.height())), iconSize / 2));
        EXPECT_LE(wrapped.width(), view->viewport()->width());
    }
}

// The accessible children of an interface, as (role, name) pairs.
std::vector<std::pair<QAccessible::Role, QString>> children(QAccessibleInterface *iface)
{
    std::vector<std::pair<QAccessible::Role, QString>> all;
    for (int i = 0; i < iface->childCount(); ++i)
        all.emplace_back(iface->child(i)->role(), iface->child(i)->text(QAccessible::Name));
    return all;
}

// A screen reader meets the box as it meets the toolkit's own message box: an alert named by
// its caption, its text in a static text and in the alert's value, then the icon and the button.
TEST(MessageBox, PresentsItselfAsAnAlert)
{
    struct Case
    {
        MessageKind kind;
        QMessageBox::Icon icon;
        QString caption;
        QString text;
    };
    for (const Case &c : {Case{MessageKind::Error, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("密码错误!")},
                          Case{MessageKind::Information, QMessageBox::Information, QStringLiteral("提示"),
                               QStringLiteral("line one\nline <b>two</b>")}}) {
        SCOPED_TRACE(c.text.toStdString());
        toolkit::MessageBox box(c.kind, c.text);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        QMessageBox own(c.icon, c.caption, c.text, QMessageBox::Ok);
        own.setTextFormat(Qt::PlainText);
        own.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&own));

        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
        QAccessibleInterface *ownIface = QAccessible::queryAccessibleInterface(&own);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
        EXPECT_EQ(iface->role(), ownIface->role());
        EXPECT_EQ(iface->text(QAccessible::Name), c.caption);
        EXPECT_EQ(iface->text(QAccessible::Name), ownIface->text(QAccessible::Name));
        EXPECT_EQ(iface->text(QAccessible::Value), c.text);
        EXPECT_EQ(iface->text(QAccessible::Value), ownIface->text(QAccessible::Value));

        const auto seen = children(iface);
        EXPECT_EQ(seen, (std::vector<std::pair<QAccessible::Role, QString>>{
                            {QAccessible::Graphic, QString()},
                            {QAccessible::StaticText, c.text},
                            {QAccessible::PushButton, QStringLiteral("确定")}}));
        const auto ownSeen = children(ownIface);
        EXPECT_NE(std::find(ownSeen.begin(), ownSeen.end(), std::make_pair(QAccessible::StaticText, c.text)),
                  ownSeen.end());
        // The text is read, not entered: it is not editable and takes no focus.
        QAccessibleInterface *text = iface->child(1);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->childCount(), 0);
        EXPECT_FALSE(text->state().editable);
        EXPECT_FALSE(text->state().focusable);
    }
}

TEST(MessageBox, OverlongTextKeepsItsEnds)
{
    const QString name = QString(1000000, u'n');
    const QString text = QStringLiteral("用户名") + name + QStringLiteral("错误!");
    toolkit::MessageBox box(MessageKind::Error, text);
    EXPECT_LE(box.text().size(), toolkit::MessageBox::MaxShownLength + 1);
    EXPECT_TRUE(box.text().startsWith(QStringLiteral("用户名nnn")));
    EXPECT_TRUE(box.text().endsWith(QStringLiteral("nnn错误!")));
    EXPECT_TRUE(box.text().contains(QChar(0x2026)));

    // A surrogate pair at the cut stays whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(3000);
    toolkit::MessageBox pairs(MessageKind::Error, emoji);
    for (qsizetype i = 0; i < pairs.text().size(); ++i) {
        if (pairs.text()[i].isHighSurrogate()) {
            EXPECT_TRUE(i + 1 < pairs.text().size() && pairs.text()[i + 1].isLowSurrogate());
        } else if (pairs.text()[i].isLowSurrogate()) {
            EXPECT_TRUE(i > 0 && pairs.text()[i - 1].isHighSurrogate());
        }
    }
}

} // namespace
