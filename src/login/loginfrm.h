#pragma once

#include <QDialog>
#include <QString>

// The login window.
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
};
