// The floor of the start-up benchmark: a bare Qt program showing a 323x150 dialog with the same
// controls and the same font as the login window.

#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed first; being on the stack, it then
    // deletes the child widgets made with new below.
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("登录"));
    dialog.setFixedSize(323, 150);
    dialog.setFont(QFont(QStringLiteral("AR PL UMing CN"), 9));
    auto *group = new QGroupBox(&dialog);
    group->setGeometry(8, 8, 305, 105);
    QPixmap picture(48, 48);
    picture.fill(Qt::yellow);
    // Positions count from the group's corner, itself at 8,8 in the dialog: 8,24 here is 16,32 in
    // the dialog.
    auto *image = new QLabel(group);
    image->setGeometry(8, 24, 48, 48);
    image->setPixmap(picture);
    (new QLabel(QStringLiteral("用户名："), group))->setGeometry(64, 27, 48, 12);
    (new QLabel(QStringLiteral("密  码："), group))->setGeometry(64, 59, 48, 12);
    (new QLineEdit(group))->setGeometry(128, 24, 150, 20);
    auto *password = new QLineEdit(group);
    password->setGeometry(128, 56, 150, 20);
    password->setEchoMode(QLineEdit::Password);
    // One pixmap filled in memory serves both buttons' icons, so no image file is read.
    QPixmap glyph(18, 18);
    glyph.fill(Qt::green);
    auto *ok = new QPushButton(QIcon(glyph), QStringLiteral("登录"), &dialog);
    ok->setGeometry(80, 120, 80, 25);
    ok->setDefault(true);
    // While disabled, the default button does not react to Enter.
    ok->setEnabled(false);
    auto *cancel = new QPushButton(QIcon(glyph), QStringLiteral("取消"), &dialog);
    cancel->setGeometry(184, 120, 80, 25);
    // show() returns at once; exec() then runs the event loop until the last window closes.
    dialog.show();
    return app.exec();
}
