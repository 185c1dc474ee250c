#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class Tloginfrm;
}

// The login window: a name, a password, three attempts.
class Tloginfrm : public QDialog
{
    Q_OBJECT

public:
    explicit Tloginfrm(QWidget *parent = nullptr);
    ~Tloginfrm() override;

    // Looks the name up in "user_info" of the database "book" and returns the user's level when
    // the password equals the record's student number, or -1. Every refusal and every failure
    // of the database is explained to the user in an error message box; nothing escapes.
    int checkuser(const QString &name, const QString &password);

public Q_SLOTS:
    void BitBtn2Click();
    void BitBtn1Click();
    void FormShow();
    void nameboxChange();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::unique_ptr<Ui::Tloginfrm> ui;
};

// The login module's state, from start-up to shutdown.
extern Tloginfrm *loginfrm;
extern int trycount;        // attempts left
extern QString username;    // the name of the last submitted attempt
extern QString userpwd;     // the password of the last submitted attempt
