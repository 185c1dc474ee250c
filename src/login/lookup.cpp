#include "login/lookup.h"

#include "engine/error.h"
#include "engine/settings.h"

#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <signal.h>

namespace login {

namespace {

#ifdef LOGINGATE_VERIFY_PATH
QString helper = QStringLiteral(LOGINGATE_VERIFY_PATH);
#else
QString helper;
#endif
HelperUse helperUse = HelperUse::WithSystemSettings;

// The helper's own bound (its alarm: the alias's connect_timeout, the refusal delay, 2 s), and
// past it the time it may take to start and to end.
constexpr std::chrono::seconds Margin{3};

std::chrono::milliseconds helperOwnBound()
{
    int timeout = 5, delay = 2;
    try {
        delay = engine::systemEngineSettings().refusalDelay;
        timeout = engine::resolveAlias(QStringLiteral("book")).connectTimeout();
    } catch (const engine::Error &) {
        // The helper meets the same fault, and says so within the defaults' bound.
    }
    return std::chrono::seconds(timeout + delay + 2);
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
        {
        const std::chrono::milliseconds own = helperOwnBound();
        return askHelper(helper, name, password, own + Margin, own);
    }
    return verify::lookUp(name, password);
}

// A helper that still runs once the window has given up on it, with the QProcess that started
// it: kept where this process can reach it until the process ends, and never destroyed, since
// a QProcess's end waits for its program.
static void leaveBehind(std::unique_ptr<QProcess> process)
{
    static std::mutex mutex;
    static auto *const left = new std::vector<std::unique_ptr<QProcess>>;
    const std::lock_guard<std::mutex> lock(mutex);
    left->push_back(std::move(process));
}

verify::Answer askHelper(const QString &path, const QString &name, const QString &password,
                         std::chrono::milliseconds bound, std::chrono::milliseconds grace)
{
    auto owned = std::make_unique<QProcess>();
    QProcess &process = *owned;
    process.setProgram(path);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(int(bound.count())))
        return failed(QStringLiteral("cannot start the lookup helper %1: %2").arg(path, process.errorString()));
    process.write(verify::encodeRequest(name, password));
    process.closeWriteChannel();
    if (!process.waitForFinished(int(bound.count()))) {
        // The installed helper runs as a user of its own, whom the window's user may not signal:
        // then it is left to its own alarm. The window closes its pipes and waits no longer than
        // `grace` for it to end; should it still run, it is left behind (with this QProcess,
        // whose end would wait for it).
        const pid_t pid = pid_t(process.processId());
        const bool killed = pid > 0 && ::kill(pid, SIGKILL) == 0;
        const QString notKilled = killed ? QString() : QString::fromLocal8Bit(std::strerror(errno));
        process.closeReadChannel(QProcess::StandardOutput);
        process.closeReadChannel(QProcess::StandardError);
        const bool ended = process.waitForFinished(int(grace.count()));
        const auto secs = [](std::chrono::milliseconds span) {
            return QString::number(std::chrono::duration<double>(span).count(), 'f', 1);
        };
        QString what;
        if (killed && ended)
            what = QStringLiteral("and was ended (SIGKILL)");
        else if (ended)
            what = QStringLiteral("could not be ended (%1), and ended by itself within %2 s more").arg(notKilled, secs(grace));
        else if (killed)
            what = QStringLiteral("and still ran %1 s after SIGKILL; left behind").arg(secs(grace));
        else
            what = QStringLiteral("could not be ended (%1), and still ran %2 s later; left to its own alarm").arg(notKilled, secs(grace));
        if (!ended)
            leaveBehind(std::move(owned));
        return failed(QStringLiteral("the lookup helper %1 did not answer within %2 s, %3").arg(path, secs(bound), what));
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
