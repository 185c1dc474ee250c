#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QTextEdit;

namespace toolkit {

enum class MessageKind { Error, Information };

// The program's modal message box: the system's error or information icon, the caption "错误" or
// "提示", the text as plain text (never markup), word-wrapped within half the screen's width,
// and one button "确定" that Enter, Escape and a click all close. The box is centred on the
// screen and never grows beyond it: a text too tall for the screen scrolls, and one too long
// to lay out in reasonable time is shortened in its middle with an ellipsis.
class MessageBox : public QDialog
{
    Q_OBJECT

public:
    MessageBox(MessageKind kind, const QString &text, QWidget *parent = nullptr);
    ~MessageBox() override;

    MessageKind kind() const { return m_kind; }
    // The text as shown.
    QString text() const;
    QPixmap iconPixmap() const;
    QPushButton *button() const { return m_button; }

    // The longest text shown whole; longer ones keep their beginning and end.
    static constexpr qsizetype MaxShownLength = 4000;

protected:
    void showEvent(QShowEvent *event) override;

private:
    MessageKind m_kind;
    QLabel *m_icon;
    QTextEdit *m_text;
    QPushButton *m_button;
};

// Shows a modal message box and returns once it is closed.
void showMessage(MessageKind kind, const QString &text, QWidget *parent = nullptr);

} // namespace toolkit
