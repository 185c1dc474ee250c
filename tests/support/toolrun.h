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

// A program run with the arguments, in this process's environment with `environment`'s
// "NAME=value" entries added or replaced.
inline ToolRun run(const QString &program, const QStringList &args, const QStringList &environment = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    p.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    p.start(program, args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString() << " " << args.join(u' ').toStdString();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError()), timer.elapsed() / 1000.0};
}

#ifdef LOGINGATE_DB
// logingate-db run with the arguments, as run() runs a program.
inline ToolRun tool(const QStringList &args, const QStringList &environment = {})
{
    return run(QStringLiteral(LOGINGATE_DB), args, environment);
}
#endif

#ifdef LOGINGATE_SYSTEM_SETTINGS
// A program run as run() runs it, with `folder` as /etc/logingate (in a mount namespace of its
// own: tests/support/systemsettings.sh). Status 77 where no such namespace can be made.
inline ToolRun withSystemSettings(const QString &folder, const QString &program, const QStringList &args,
                                  const QStringList &environment = {})
{
    return run(QStringLiteral("bash"), QStringList{QStringLiteral(LOGINGATE_SYSTEM_SETTINGS), folder, program} + args,
               environment);
}
#endif

// What a command said after its first lines, which name the settings file it reads and those it
// does not.
inline QString afterSettings(const QString &out)
{
    QStringList lines = out.split(u'\n');
    while (!lines.isEmpty() && (lines.front().startsWith(QStringLiteral("settings  ")) || lines.front().startsWith(QStringLiteral("not read  "))))
        lines.removeFirst();
    return lines.join(u'\n');
}
