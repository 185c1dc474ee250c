#pragma once

// What the tests of logingate-db share: the program run as a child, and the gate's lookup.

#include "engine/ttable.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

struct ToolRun
{
    int status = -1;   // the exit status, or -1 when the program did not end by itself
    QString out;
    QString err;
    QString all() const { return out + err; }
};

inline ToolRun tool(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LOGINGATE_DB), args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000)) << "logingate-db " << args.join(u' ').toStdString();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// The gate's lookup of the alias "book": the student number of the name, or "(none)".
inline QString lookUp(const QString &name)
{
    engine::TTable table;
    table.setDatabaseName(QStringLiteral("book"));
    table.setTableName(QStringLiteral("user_info"));
    table.Open();
    table.SetKey();
    table.FieldByName(QStringLiteral("姓名")).setAsString(name);
    return table.GotoKey() ? table.FieldByName(QStringLiteral("学生证号")).AsString() : QStringLiteral("(none)");
}
