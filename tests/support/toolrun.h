#pragma once

// logingate-db run as a child of a test, as an administrator runs it.

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

struct ToolRun
{
    int status = -1;   // the exit status, or -1 when the program did not end by itself
    QString out;
    QString err;
    double seconds = 0;   // from its start to its end
    QString all() const { return out + err; }
};

// logingate-db run with the arguments, in this process's environment with `environment`'s
// "NAME=value" entries added or replaced.
inline ToolRun tool(const QStringList &args, const QStringList &environment = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    p.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    p.start(QStringLiteral(LOGINGATE_DB), args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000)) << "logingate-db " << args.join(u' ').toStdString();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError()), timer.elapsed() / 1000.0};
}

// What a command said after its first lines, which name the settings file it reads and those it
// does not.
inline QString afterSettings(const QString &out)
{
    QStringList lines = out.split(u'\n');
    while (!lines.isEmpty() && (lines.front().startsWith(QStringLiteral("settings  ")) || lines.front().startsWith(QStringLiteral("not read  "))))
        lines.removeFirst();
    return lines.join(u'\n');
}
