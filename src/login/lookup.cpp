#include "login/lookup.h"

#include "engine/error.h"
#include "engine/settings.h"

#include <QFileInfo>
#include <QProcess>

namespace login {

namespace {

#ifdef LOGINGATE_VERIFY_PATH
QString helper = QStringLiteral(LOGINGATE_VERIFY_PATH);
#else
QString helper;
#endif
HelperUse helperUse = HelperUse::WithSystemSettings;

// Past the helper's own bound (the alias's connect_timeout and the refusal delay), the time it
// may take to start and to end.
constexpr std::chrono::seconds Margin{5};

std::chrono::milliseconds helperBound()
{
    int timeout = 5, delay = 2;
    try {
        delay = engine::systemEngineSettings().refusalDelay;
        timeout = engine::resolveAlias(QStringLiteral("book")).connectTimeout();
    } catch (const engine::Error &) {
        // The helper meets the same fault, and says so within the defaults' bound.
    }
    return std::chrono::seconds(timeout + delay) + Margin;
}

verify::Answer failed(const QString &why)
{
    return {verify::Answer::Kind::Failed, -1, why};
}

} // namespace

QString verifyHelper()
{
    return helper;
}

void setVerifyHelper(const QString &path, HelperUse use)
{
    helper = path;
    helperUse = use;
}

bool usesHelper()
{
    if (helper.isEmpty())
        return false;
    const QFileInfo program(helper);
    if (!program.isFile() || !program.isExecutable())
        return false;
    if (helperUse == HelperUse::Always)
        return true;
    try {
        return engine::settingsSources().file == engine::systemSettingsFile();
    } catch (const engine::Error &) {
        // The lookup in the process meets the same fault, and the administrator's tool names it.
        return false;
    }
}

verify::Answer lookUp(const QString &name, const QString &password)
{
    if (usesHelper())
        return askHelper(helper, name, password, helperBound());
    return verify::lookUp(name, password);
}

verify::Answer askHelper(const QString &path, const QString &name, const QString &password,
                         std::chrono::milliseconds bound)
{
    QProcess process;
    process.setProgram(path);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(int(bound.count())))
        return failed(QStringLiteral("cannot start the lookup helper %1: %2").arg(path, process.errorString()));
    process.write(verify::encodeRequest(name, password));
    process.closeWriteChannel();
    if (!process.waitForFinished(int(bound.count()))) {
        process.kill();
        process.waitForFinished(-1);
        return failed(QStringLiteral("the lookup helper %1 did not answer within %2 s, and was ended")
                          .arg(path)
                          .arg(std::chrono::duration<double>(bound).count(), 0, 'f', 1));
    }
    const QByteArray out = process.readAllStandardOutput();
    const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit)
        return failed(QStringLiteral("the lookup helper %1 was ended by a signal%2").arg(path, err.isEmpty() ? QString() : QStringLiteral(": ") + err));
    if (process.exitCode() != 0)
        return failed(QStringLiteral("the lookup helper %1 ended with status %2%3")
                          .arg(path)
                          .arg(process.exitCode())
                          .arg(err.isEmpty() ? QString() : QStringLiteral(": ") + err));
    return verify::decodeAnswer(out);
}

} // namespace login
