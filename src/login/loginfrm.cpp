#include "login/loginfrm.h"

#include "ui_loginfrm.h"

#include "login/lookup.h"
#include "toolkit/bidi.h"
#include "toolkit/fonts.h"
#include "toolkit/lineedit.h"
#include "toolkit/messagebox.h"
#include "toolkit/pictures.h"
#include "toolkit/waitcursor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QScreen>

// The engine's own account of each failed lookup, for the administrator at the desk: silent
// unless Qt's logging rules ask for it (QT_LOGGING_RULES="logingate.engine=true"), and then on
// standard error only. The engine's messages carry no password and no student number.
Q_LOGGING_CATEGORY(engineCause, "logingate.engine", QtInfoMsg)

Tloginfrm *loginfrm = nullptr;
int trycount = 0;
QString username;
QString userpwd;

Tloginfrm::Tloginfrm(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint),
      ui(std::make_unique<Ui::Tloginfrm>())
{
    ui->setupUi(this);
    connect(ui->namebox, &QLineEdit::textChanged, this, &Tloginfrm::nameboxChange);
    connect(ui->BitBtn1, &QPushButton::clicked, this, &Tloginfrm::BitBtn1Click);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &Tloginfrm::BitBtn2Click);

    // Created after the controls, so it is destroyed after them.
    toolkit::setPasswordCharacter(ui->pwdbox, u'*', this);
    ui->Image1->setPixmap(toolkit::transparentPixmap(QStringLiteral(":/key.bmp"), devicePixelRatioF()));
    ui->BitBtn1->setGlyph(QStringLiteral(":/ok.bmp"));
    ui->BitBtn2->setGlyph(QStringLiteral(":/cancel.bmp"));
}

Tloginfrm::~Tloginfrm() = default;

void Tloginfrm::BitBtn2Click()
{
    QApplication::quit();
}

void Tloginfrm::BitBtn1Click()
{
    username = ui->namebox->text();
    userpwd = ui->pwdbox->text();
    if (checkuser(username, userpwd) != -1) {
        toolkit::showMessage(toolkit::MessageKind::Information, QStringLiteral("您是合法用户！"), this);
        close();
    } else if (trycount > 1) {
        ui->pwdbox->clearText();
        // The message box had the focus; take it back for the name box.
        activateWindow();
        ui->namebox->setFocus(Qt::OtherFocusReason);
        --trycount;
    } else {
        toolkit::showMessage(toolkit::MessageKind::Information,
                             QStringLiteral("用户名或密码3次错误,登录窗口将关闭！"), this);
        close();
    }
}

void Tloginfrm::FormShow()
{
    ui->namebox->clearText();
    ui->pwdbox->clearText();
    ui->namebox->setFocus(Qt::OtherFocusReason);
    ui->BitBtn1->setEnabled(false);
    trycount = 3;
}

void Tloginfrm::nameboxChange()
{
    ui->BitBtn1->setEnabled(!ui->namebox->text().isEmpty());
}

void Tloginfrm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    if (const QScreen *s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
    FormShow();
}

void Tloginfrm::changeEvent(QEvent *event)
{
    // The font the form declares ("宋体") becomes an installed one as soon as it is set, before
    // any control measures text with it.
    if (event->type() == QEvent::FontChange) {
        const QFont installed = toolkit::installedFont(font());
        if (installed != font())
            setFont(installed);
    }
    QDialog::changeEvent(event);
}

void Tloginfrm::keyPressEvent(QKeyEvent *event)
{
    // Neither button is a cancel button: Escape leaves the window open.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

int Tloginfrm::checkuser(const QString &name, const QString &password)
{
    verify::Answer answer;
    {
        const toolkit::WaitCursor busy;
        // Through the lookup helper or in this process: closed before the message box either
        // way, so no connection is held while the user reads it.
        answer = login::lookUp(name, password);
    }
    QString refusal;
    switch (answer.kind) {
    case verify::Answer::Kind::Accepted:
        return answer.level;
    case verify::Answer::Kind::Unknown:
        refusal = QStringLiteral("用户名") + toolkit::isolated(name) + QStringLiteral("错误!");
        break;
    case verify::Answer::Kind::Wrong:
        refusal = QStringLiteral("密码错误!");
        break;
    case verify::Answer::Kind::Failed:
        // The engine's own account is for the administrator, not for the user.
        qCDebug(engineCause).noquote() << answer.cause;
        refusal = QStringLiteral("连接数据库出错！");
        break;
    }
    toolkit::showMessage(toolkit::MessageKind::Error, refusal, this);
    return -1;
}
