#include "toolkit/messagebox.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace toolkit {

namespace {

QString shortened(const QString &text)
{
    if (text.size() <= MessageBox::MaxShownLength)
        return text;
    qsizetype head = MessageBox::MaxShownLength / 2;
    qsizetype tail = text.size() - MessageBox::MaxShownLength / 2;
    // Do not cut a surrogate pair in two.
    if (text[head - 1].isHighSurrogate())
        --head;
    if (text[tail].isLowSurrogate())
        ++tail;
    return text.left(head) + QChar(0x2026) + text.mid(tail);
}

QScreen *screenFor(const QWidget *parent)
{
    if (parent && parent->screen())
        return parent->screen();
    if (const QWidget *active = QApplication::activeWindow())
        return active->screen();
    return QGuiApplication::primaryScreen();
}

// A screen reader meets the box as it meets the toolkit's own message box: an alert named by
// its caption, whose value is the text.
class AccessibleMessageBox : public QAccessibleWidget
{
public:
    explicit AccessibleMessageBox(MessageBox *box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<const MessageBox *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// The box's text view is read, not edited: a static text named by the text, as a label would be,
// without the view's scroll bars and viewport.
class AccessibleMessageText : public QAccessibleWidget
{
public:
    explicit AccessibleMessageText(QTextEdit *view) : QAccessibleWidget(view, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const QTextEdit *>(widget())->toPlainText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.focusable = false;
        return s;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
};

QAccessibleInterface *accessibleFor(const QString &className, QObject *object)
{
    if (className == QLatin1StringView(MessageBox::staticMetaObject.className()))
        return new AccessibleMessageBox(static_cast<MessageBox *>(object));
    if (className == QLatin1StringView("QTextEdit") && qobject_cast<MessageBox *>(object->parent()))
        return new AccessibleMessageText(static_cast<QTextEdit *>(object));
    return nullptr;
}

// A read-only text view rather than a label: it wraps inside words that are wider than the
// box and scrolls when the text is taller than the screen, and it never interprets markup.
void showAsPlainText(QTextEdit *view, const QString &text)
{
    view->setObjectName(QStringLiteral("text"));
    view->setReadOnly(true);
    view->setAcceptRichText(false);
    view->setPlainText(text);
    view->setTextInteractionFlags(Qt::NoTextInteraction);
    view->setFocusPolicy(Qt::NoFocus);
    view->setFrameShape(QFrame::NoFrame);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->viewport()->setAutoFillBackground(false);
    view->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    view->document()->setDocumentMargin(0);
}

// Sizes the text: as wide as its longest line, at most half the screen's width less the icon,
// and as tall as it wraps to, at most what leaves the title, margins and button on screen.
void fitText(QTextEdit *view, const QRect &screen, const QBoxLayout &layout, const QBoxLayout &row, int iconSize,
             const QWidget &button)
{
    const QMargins margins = layout.contentsMargins();
    const int chrome = margins.left() + margins.right() + iconSize + row.spacing();
    const int maxWidth = std::max(120, screen.width() / 2 - chrome);
    const QFontMetrics metrics(view->font());
    int natural = 0;
    for (const QString &line : view->toPlainText().split(u'\n'))
        natural = std::max(natural, metrics.horizontalAdvance(line) + 2);
    const int width = std::clamp(natural, 1, maxWidth);
    // The text wraps at that width, not at the view's: the view would set its own (not yet
    // laid out) width on the document as soon as the height below is asked for.
    view->setLineWrapMode(QTextEdit::FixedPixelWidth);
    view->setLineWrapColumnOrWidth(width);
    const int textHeight = int(std::ceil(view->document()->size().height()));
    const int reserved = 2 * button.sizeHint().height() + margins.top() + margins.bottom()
        + layout.spacing() + 60;   // title bar and frame
    const int maxHeight = std::max(metrics.height(), screen.height() - reserved);
    if (textHeight > maxHeight) {
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view->setFixedSize(width + view->verticalScrollBar()->sizeHint().width(), maxHeight);
    } else {
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setFixedSize(width, std::max(textHeight, iconSize / 2));
    }
}

} // namespace

MessageBox::MessageBox(MessageKind kind, const QString &text, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_kind(kind),
      m_icon(new QLabel(this)),
      m_text(new QTextEdit(this)),
      m_button(new QPushButton(QStringLiteral("确定"), this))
{
    static const bool accessible = (QAccessible::installFactory(accessibleFor), true);
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("messagebox"));
    setModal(true);
    setWindowTitle(kind == MessageKind::Error ? QStringLiteral("错误") : QStringLiteral("提示"));

    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_icon->setPixmap(style()
                          ->standardIcon(kind == MessageKind::Error ? QStyle::SP_MessageBoxCritical
                                                                    : QStyle::SP_MessageBoxInformation,
                                         nullptr, this)
                          .pixmap(iconSize, iconSize));
    m_icon->setAlignment(Qt::AlignTop);

    showAsPlainText(m_text, shortened(text));

    m_button->setDefault(true);
    m_button->setAutoDefault(true);
    connect(m_button, &QPushButton::clicked, this, &QDialog::accept);

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_button);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    fitText(m_text, screenFor(parent)->availableGeometry(), *layout, *row, iconSize, *m_button);
}

MessageBox::~MessageBox() = default;

QString MessageBox::text() const
{
    return m_text->toPlainText();
}

QPixmap MessageBox::iconPixmap() const
{
    return m_icon->pixmap();
}

void MessageBox::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    const QRect screen = screenFor(parentWidget())->availableGeometry();
    QRect frame = frameGeometry();
    frame.moveCenter(screen.center());
    move(frame.topLeft());
    m_button->setFocus(Qt::OtherFocusReason);
    // As the toolkit's own message box does: a screen reader reads the alert out as it opens.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void showMessage(MessageKind kind, const QString &text, QWidget *parent)
{
    MessageBox box(kind, text, parent);
    box.exec();
}

} // namespace toolkit
