#include "login/loginfrm.h"

#include "engine/error.h"
#include "engine/ttable.h"
#include "toolkit/messagebox.h"

Tloginfrm::Tloginfrm(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("loginfrm"));
}

Tloginfrm::~Tloginfrm() = default;

int Tloginfrm::checkuser(const QString &name, const QString &password)
{
    int result = -1;
    QString refusal;
    try {
        engine::TTable table;   // closed on every path: here, or by its destructor
        table.setDatabaseName(QStringLiteral("book"));
        table.setTableName(QStringLiteral("user_info"));
        table.Open();
        table.SetKey();
        table.FieldByName(QStringLiteral("姓名")).setAsString(name);
        if (!table.GotoKey())
            refusal = QStringLiteral("用户名") + name + QStringLiteral("错误!");
        else if (table.FieldByName(QStringLiteral("学生证号")).AsString() != password)
            refusal = QStringLiteral("密码错误!");
        else
            result = table.FieldByName(QStringLiteral("等级")).AsInteger();
        // Close before the message box, so no connection is held while the user reads it.
        table.Close();
    } catch (...) {
        // The error's own text is for the administrator's tool, not for the user.
        result = -1;
        refusal = QStringLiteral("连接数据库出错！");
    }
    if (!refusal.isEmpty())
        toolkit::showMessage(toolkit::MessageKind::Error, refusal, this);
    return result;
}
